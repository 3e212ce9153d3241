// What a model provider answered: the outcome of a `call_provider` effect, the provider
// message with its wire tool calls, and the stop reason. The same message and tool-call
// records are read wherever the system carries provider messages (the frozen context
// turns of a provider call, the tool calls of an `execute_tools` effect).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/decode.hpp"
#include "types/message.hpp"
#include "wire/branded.hpp"
#include "wire/numeric.hpp"

namespace kernel::effects {

enum class StopReason : std::uint8_t { EndTurn = 0, ToolUse = 1, MaxTokens = 2, StopSequence = 3, ContentFilter = 4, Other = 5 };

// One tool call as the provider sent it. Refusals name it "struct ToolCall".
struct WireToolCall {
  wire::CallId call_id;
  std::string name;
  wire::BoundedJson arguments;  // JSON null when absent
  bool operator==(const WireToolCall&) const = default;

  // A JSON array of tool calls, in order.
  static json::Res<std::vector<WireToolCall>> from_content(const json::Node& n);
};

struct ProviderMessage {
  types::MessageRole role = types::MessageRole::Assistant;
  std::string content;  // text only
  std::vector<WireToolCall> tool_calls;
  std::optional<wire::CallId> tool_call_id;
  bool is_error = false;
  std::optional<std::uint32_t> tokens;
  bool operator==(const ProviderMessage&) const = default;

  static json::Res<ProviderMessage> from_content(const json::Node& n);
};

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
const json::RecordMeta& describe(json::Tag<WireToolCall>);
const json::RecordMeta& describe(json::Tag<ProviderMessage>);
const json::RecordMeta& describe(json::Tag<ProviderCompleted>);
const json::RecordMeta& describe(json::Tag<ProviderContextOverflow>);
const json::TaggedMeta& describe(json::Tag<ProviderOutcome>);

}  // namespace kernel::effects
