/*
 * Describes the provider outcome types to the generic JSON layer. Each describe overload, chosen
 * by its json::Tag argument, builds its metadata once in a function-local static and returns a
 * reference to it. StopReason maps to six snake_case names. Both record types refuse unknown
 * fields, and their optional members are defaulted and left out of canonical output.
 * ProviderOutcome picks its variant from the "kind" member, and from_content hands decoding to
 * json::from_content, which reads these descriptions.
 */
#include "effects/provider.hpp"

namespace kernel::effects {

using json::field;
using json::Unknown;

const json::UnitsMeta& describe(json::Tag<StopReason>) {
  static const json::UnitsMeta m = json::units<StopReason>(
      "StopReason", {"end_turn", "tool_use", "max_tokens", "stop_sequence", "content_filter", "other"});
  return m;
}

json::Res<StopReason> stop_reason_from_str(std::string_view name) { return json::unit_from_str<StopReason>(name); }

const json::RecordMeta& describe(json::Tag<ProviderCompleted>) {
  using C = ProviderCompleted;
  static const json::RecordMeta m = json::record<C>(
      "ProviderCompleted", Unknown::Refuse,
      {field<&C::message>("message"), field<&C::observed_input_tokens>("observed_input_tokens").defaulted().omit_in_canonical(),
       field<&C::observed_output_tokens>("observed_output_tokens").defaulted().omit_in_canonical(),
       field<&C::stop_reason>("stop_reason").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ProviderContextOverflow>) {
  using C = ProviderContextOverflow;
  static const json::RecordMeta m = json::record<C>(
      "ProviderContextOverflow", Unknown::Refuse, {field<&C::observed_input_tokens>("observed_input_tokens").defaulted().omit_in_canonical()});
  return m;
}

const json::TaggedMeta& describe(json::Tag<ProviderOutcome>) {
  static const json::TaggedMeta m =
      json::tagged<&ProviderOutcome::v>("ProviderOutcome", "kind", {"completed", "context_overflow"});
  return m;
}

json::Res<ProviderOutcome> ProviderOutcome::from_content(const json::Node& n) {
  return json::from_content<ProviderOutcome>(n);
}

}  // namespace kernel::effects
