// The compaction strategies, their shared routines and the structured summary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/manager.hpp"

namespace kernel::context {

class SnipCompact final : public CompressionStrategy {
 public:
  explicit SnipCompact(double ratio = 0.05) : ratio_(ratio) {}
  CompressionResult compress(ContextManager& manager, std::uint32_t target, std::uint32_t budget,
                             std::uint64_t protected_count, const tokenizer::TokenCounter& counter) const override;
  double ratio() const { return ratio_; }

 private:
  double ratio_;
};

class MicroCompact final : public CompressionStrategy {
 public:
  CompressionResult compress(ContextManager& manager, std::uint32_t target, std::uint32_t budget,
                             std::uint64_t protected_count, const tokenizer::TokenCounter& counter) const override;
};

class ContextCollapse final : public CompressionStrategy {
 public:
  CompressionResult compress(ContextManager& manager, std::uint32_t target, std::uint32_t budget,
                             std::uint64_t protected_count, const tokenizer::TokenCounter& counter) const override;
};

class AutoCompact final : public CompressionStrategy {
 public:
  CompressionResult compress(ContextManager& manager, std::uint32_t target, std::uint32_t budget,
                             std::uint64_t protected_count, const tokenizer::TokenCounter& counter) const override;
};

// The head (a tokens), "… [… {} tokens omitted …] …" and the tail (b tokens) of a text
// whose count is c; the text itself when c ≤ a + b.
std::string excerpt_head_tail(std::string_view text, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                              const tokenizer::TokenCounter& counter);
// The short form of a tool output: an excerpt, or an outline of a large JSON document.
std::string tool_output_digest(std::string_view output, std::uint32_t tokens, const tokenizer::TokenCounter& counter);

// ---- structured summary ----

struct KnowledgeItems {
  std::vector<std::string> constraints;
  std::vector<std::string> decisions;
  std::vector<std::string> artifacts;
  std::vector<std::string> open_questions;
  std::vector<std::string> failures;
  std::vector<std::string> next_actions;
  bool operator==(const KnowledgeItems&) const = default;
};

void extract_knowledge_items(std::string_view text, KnowledgeItems& items);
std::string clip_summary_text(std::string_view text);
bool append_line_within_budget(std::string& summary, std::string_view line, std::uint32_t budget,
                               const tokenizer::TokenCounter& counter);
void push_unique_item(std::vector<std::string>& list, std::string text);
// The summary of archived messages within `budget` tokens of `counter`.
std::string build_structured_summary(std::uint8_t max_kind, const std::vector<CoreMessage>& archived,
                                     const std::vector<TokenMeasurement>& archived_measurements, std::uint32_t budget,
                                     const tokenizer::TokenCounter& counter);

}  // namespace kernel::context
