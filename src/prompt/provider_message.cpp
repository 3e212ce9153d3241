/*
 * Declares the JSON shape of provider messages and their tool calls for the decode framework, and
 * gives from_content entry points that decode a parsed node into them. Both records refuse unknown
 * members; members marked defaulted may be missing on input, and omit_default or omit_in_canonical
 * decide when each is left out of the output.
 */
#include "prompt/provider_message.hpp"

namespace kernel::effects {

using json::field;
using json::Unknown;

const json::RecordMeta& describe(json::Tag<WireToolCall>) {
  static const json::RecordMeta m = json::record<WireToolCall>(
      "ToolCall", Unknown::Refuse,
      {field<&WireToolCall::call_id>("call_id"), field<&WireToolCall::name>("name"),
       field<&WireToolCall::arguments>("arguments").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ProviderMessage>) {
  using M = ProviderMessage;
  static const json::RecordMeta m = json::record<M>(
      "ProviderMessage", Unknown::Refuse,
      {field<&M::role>("role"), field<&M::content>("content"), field<&M::tool_calls>("tool_calls").defaulted().omit_default(),
       field<&M::tool_call_id>("tool_call_id").defaulted().omit_in_canonical(),
       field<&M::is_error>("is_error").defaulted().omit_default(),
       field<&M::tokens>("tokens").defaulted().omit_in_canonical()});
  return m;
}

// Decodes a JSON array of tool calls, not a single call.
json::Res<std::vector<WireToolCall>> WireToolCall::from_content(const json::Node& n) {
  return json::from_content<std::vector<WireToolCall>>(n);
}

json::Res<ProviderMessage> ProviderMessage::from_content(const json::Node& n) {
  return json::from_content<ProviderMessage>(n);
}

}  // namespace kernel::effects
