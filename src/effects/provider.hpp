// What a model provider answered: the outcome of a `call_provider` effect, the provider
// message with its wire tool calls (`prompt/provider_message.hpp`), and the stop reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/decode.hpp"
#include "prompt/provider_message.hpp"

namespace kernel::effects {

enum class StopReason : std::uint8_t { EndTurn = 0, ToolUse = 1, MaxTokens = 2, StopSequence = 3, ContentFilter = 4, Other = 5 };

struct ProviderCompleted {
  ProviderMessage message;
  std::optional<std::uint32_t> observed_input_tokens;
  std::optional<std::uint32_t> observed_output_tokens;
  std::optional<StopReason> stop_reason;
  bool operator==(const ProviderCompleted&) const = default;
};

struct ProviderContextOverflow {
  std::optional<std::uint32_t> observed_input_tokens;
  bool operator==(const ProviderContextOverflow&) const = default;
};

// Tag "kind": "completed" | "context_overflow".
struct ProviderOutcome {
  std::variant<ProviderCompleted, ProviderContextOverflow> v;
  bool operator==(const ProviderOutcome&) const = default;

  static json::Res<ProviderOutcome> from_content(const json::Node& n);
};

const json::UnitsMeta& describe(json::Tag<StopReason>);
json::Res<StopReason> stop_reason_from_str(std::string_view name);
const json::RecordMeta& describe(json::Tag<ProviderCompleted>);
const json::RecordMeta& describe(json::Tag<ProviderContextOverflow>);
const json::TaggedMeta& describe(json::Tag<ProviderOutcome>);

}  // namespace kernel::effects
