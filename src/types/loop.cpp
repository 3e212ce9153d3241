/*
 * Declares how the loop types are read from and written to JSON, and gives them named decoders.
 * TerminationReason and PaceAction are unit enums read from their lowercase names. PaceDecision,
 * LoopResult and SubAgentResult are records that skip unknown keys, so extra fields in the input
 * do not break decoding. Each table is built once in a function-local static.
 */
#include "types/loop.hpp"

namespace kernel::types {

using json::field;
using json::Unknown;

const json::UnitsMeta& describe(json::Tag<TerminationReason>) {
  // The names follow the enum values, completed = 0 through no_progress = 8. Only these exact
  // spellings decode, so Completed is refused.
  static const json::UnitsMeta m = json::units<TerminationReason>(
      "TerminationReason", {"completed", "max_turns", "token_budget", "timeout", "user_abort", "error",
                            "milestone_exceeded", "context_overflow", "no_progress"});
  return m;
}

json::Res<TerminationReason> termination_reason_from_str(std::string_view name) {
  return json::unit_from_str<TerminationReason>(name);
}

const json::UnitsMeta& describe(json::Tag<PaceAction>) {
  static const json::UnitsMeta m = json::units<PaceAction>("PaceAction", {"continue", "sleep", "stop"});
  return m;
}

// Optional members are written only when present; a loop result always writes its
// final message, null when there is none.
const json::RecordMeta& describe(json::Tag<PaceDecision>) {
  using P = PaceDecision;
  // action and reason are required, while delay_ms and coerced_from may be missing or null.
  static const json::RecordMeta m = json::record<P>(
      "PaceDecision", Unknown::Skip,
      {field<&P::action>("action"), field<&P::delay_ms>("delay_ms").defaulted().omit_in_canonical(),
       field<&P::reason>("reason"), field<&P::coerced_from>("coerced_from").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<LoopResult>) {
  using L = LoopResult;
  // termination, turns_used and total_tokens_used are required. final_message may be left out of
  // the input but is always written, as null when absent. The last four fields are written only
  // when present.
  static const json::RecordMeta m = json::record<L>(
      "LoopResult", Unknown::Skip,
      {field<&L::termination>("termination"), field<&L::final_message>("final_message").optional().null_when_absent(),
       field<&L::turns_used>("turns_used"), field<&L::total_tokens_used>("total_tokens_used"),
       field<&L::loop_continue>("loop_continue").defaulted().omit_in_canonical(),
       field<&L::classify_branch>("classify_branch").defaulted().omit_in_canonical(),
       field<&L::pace_decision>("pace_decision").defaulted().omit_in_canonical(),
       field<&L::tournament_winner>("tournament_winner").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<SubAgentResult>) {
  static const json::RecordMeta m = json::record<SubAgentResult>(
      "SubAgentResult", Unknown::Skip, {field<&SubAgentResult::agent_id>("agent_id"), field<&SubAgentResult::result>("result")});
  return m;
}

// A null node gives an empty optional, not an error.
json::Res<std::optional<PaceDecision>> PaceDecision::from_value(const json::Node& n) {
  return json::from_value<std::optional<PaceDecision>>(n);
}

json::Res<LoopResult> LoopResult::from_value(const json::Node& n) { return json::from_value<LoopResult>(n); }

}  // namespace kernel::types
