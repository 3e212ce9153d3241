// The provider message with its wire tool calls: what a model provider answers, and read
// wherever the system carries provider messages (the frozen context turns of a provider
// call, the tool calls of an `execute_tools` effect).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/decode.hpp"
#include "types/message.hpp"
#include "wire/branded.hpp"
#include "wire/numeric.hpp"

namespace kernel::effects {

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

const json::RecordMeta& describe(json::Tag<WireToolCall>);
const json::RecordMeta& describe(json::Tag<ProviderMessage>);

}  // namespace kernel::effects
