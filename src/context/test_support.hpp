// Message builders and a counting counter shared by the context manager tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/manager.hpp"
#include "json/reader.hpp"
#include "tokenizer/token_counter.hpp"

namespace kernel::context::testing {

using types::ContentPart;
using types::CoreMessage;
using types::MessageRole;

// The tokenizer is loaded on the first call only, and later calls return that same shared
// instance, so every helper here and CountingCounter count with one counter.
inline std::shared_ptr<const tokenizer::TokenCounter> counter() {
  static const auto c = tokenizer::load_shared_tokenizer();
  return c;
}

// Puts the text in the plain-string variant of content and leaves tool_calls empty.
inline CoreMessage text_msg(MessageRole role, std::string text) {
  CoreMessage m;
  m.role = role;
  m.content.v = std::move(text);
  return m;
}
inline CoreMessage user(std::string text) { return text_msg(MessageRole::User, std::move(text)); }
inline CoreMessage system(std::string text) { return text_msg(MessageRole::System, std::move(text)); }
inline CoreMessage assistant(std::string text) { return text_msg(MessageRole::Assistant, std::move(text)); }

// If the text fails to parse, the result is a default Json rather than an error, so a malformed
// args string in a test quietly becomes that default value.
inline json::Json json_of(std::string_view text) {
  auto r = json::parse_json(text);
  if (!r.ok()) return json::Json();
  return std::move(r).value();
}

// Arguments default to the empty JSON object "{}".
inline types::ToolCall call(std::string id, std::string name, std::string_view args = "{}") {
  return types::ToolCall{std::move(id), std::move(name), json_of(args)};
}

inline CoreMessage assistant_calls(std::string text, std::vector<types::ToolCall> calls) {
  // The text stays in the plain-string variant of content, alongside the attached calls.
  CoreMessage m = assistant(std::move(text));
  m.tool_calls = std::move(calls);
  return m;
}

inline ContentPart text_part(std::string text) { return ContentPart{ContentPart::Text{std::move(text)}}; }

// The fourth field of the tool result is left as std::nullopt.
inline ContentPart result_part(std::string call_id, std::string output, bool is_error = false) {
  return ContentPart{ContentPart::ToolResult{std::move(call_id), std::move(output), is_error, std::nullopt}};
}

inline CoreMessage parts_msg(MessageRole role, std::vector<ContentPart> parts) {
  CoreMessage m;
  m.role = role;
  m.content.v = std::move(parts);
  return m;
}

// Wraps one tool-result part in a Tool-role message, so its content is the parts variant, not a
// plain string.
inline CoreMessage tool(std::string call_id, std::string output, bool is_error = false) {
  return parts_msg(MessageRole::Tool, {result_part(std::move(call_id), std::move(output), is_error)});
}

// A counter that counts its calls and delegates to the real one.
class CountingCounter final : public tokenizer::TokenCounter {
 public:
  std::uint32_t count(std::string_view text) const override {
    // The counter goes up before delegating, so a test can check how many times the manager
    // measured text.
    ++counts;
    return counter()->count(text);
  }
  std::string_view truncate(std::string_view text, std::uint32_t max_tokens) const override {
    ++truncates;
    return counter()->truncate(text, max_tokens);
  }
  // Both fields are mutable because count and truncate are const overrides, and they are plain
  // size_t, not atomic.
  mutable std::size_t counts = 0;
  mutable std::size_t truncates = 0;
};

// Only max_context_tokens is set, so every other ContextSettings field keeps its default, and the
// shared counter() instance is passed in.
inline ContextManager manager(std::uint32_t max_context_tokens = 128000) {
  ContextSettings s;
  s.max_context_tokens = max_context_tokens;
  return ContextManager(s, counter());
}

// A text of exactly n tokens ("the" and " the" are one token each).
inline std::string tokens_text(std::size_t n) {
  // For example, n = 3 gives "the the the" and n = 0 gives the empty string.
  std::string text = n > 0 ? "the" : "";
  for (std::size_t i = 1; i < n; ++i) text += " the";
  return text;
}

}  // namespace kernel::context::testing
