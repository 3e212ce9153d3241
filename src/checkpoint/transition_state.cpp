/*
 * Registers the JSON record metadata through which a checkpoint's transaction state is read and
 * written. It covers the ledger's accepted-input and accepted-cancellation records, resolved
 * effects, minted launch tokens, and the TransitionState that holds them. The ledger overloads sit
 * in kernel::txn because describe is found by argument-dependent lookup on the type inside
 * json::Tag, so each overload must share its type's namespace. Digests go through
 * wire::WrittenDigestCodec, and step numbers and times go through wire::DecU64.
 */
#include "checkpoint/transition_state.hpp"

#include "wire/numeric.hpp"
#include "wire/written_digest.hpp"

namespace kernel::txn {

using json::field;
using json::Unknown;

// input_digest is the only field of this record marked defaulted, and it also carries omit_default
// and by_name_only. The other three fields carry no such mark.
const json::RecordMeta& describe(json::Tag<AcceptedInput>) {
  static const json::RecordMeta m = json::record<AcceptedInput>(
      "AcceptedInputState", Unknown::Refuse,
      {field<&AcceptedInput::input_id>("input_id"), field<&AcceptedInput::step_seq, wire::DecU64>("step_seq"),
       field<&AcceptedInput::record_digest, wire::WrittenDigestCodec>("record_digest"),
       field<&AcceptedInput::input_digest, wire::WrittenDigestCodec>("input_digest").defaulted().omit_default().by_name_only()});
  return m;
}

// All three fields lack defaulted. The command digest uses the same written-digest codec as the
// input record.
const json::RecordMeta& describe(json::Tag<AcceptedCancellation>) {
  static const json::RecordMeta m = json::record<AcceptedCancellation>(
      "AcceptedCancellationState", Unknown::Refuse,
      {field<&AcceptedCancellation::command_digest, wire::WrittenDigestCodec>("command_digest"),
       field<&AcceptedCancellation::input_id>("input_id"),
       field<&AcceptedCancellation::step_seq, wire::DecU64>("step_seq")});
  return m;
}

}  // namespace kernel::txn

namespace kernel::checkpoint {

using json::field;
using json::Unknown;

// None of the four fields is marked defaulted. outcome_digest goes through WrittenDigestCodec and
// step_seq through DecU64, like the ledger records above.
const json::RecordMeta& describe(json::Tag<ResolvedEffectState>) {
  using R = ResolvedEffectState;
  static const json::RecordMeta m = json::record<R>(
      "ResolvedEffectState", Unknown::Refuse,
      {field<&R::effect_id>("effect_id"), field<&R::outcome_digest, wire::WrittenDigestCodec>("outcome_digest"),
       field<&R::input_id>("input_id"), field<&R::step_seq, wire::DecU64>("step_seq")});
  return m;
}

// Both fields lack defaulted, so a launch token is always stored with the step that minted it.
const json::RecordMeta& describe(json::Tag<LaunchTokenState>) {
  using R = LaunchTokenState;
  static const json::RecordMeta m = json::record<R>(
      "LaunchTokenState", Unknown::Refuse,
      {field<&R::launch_token>("launch_token"), field<&R::step_seq, wire::DecU64>("step_seq")});
  return m;
}

// Only lifecycle, resolved_config and last_observed_at_ms lack defaulted. The optionals
// (root_kind, focus, accepted_cancellation, terminal) and the four lists are all defaulted. Nested
// entries decode through their own describe overloads, including the kernel::txn ones above.
const json::RecordMeta& describe(json::Tag<TransitionState>) {
  using R = TransitionState;
  static const json::RecordMeta m = json::record<R>(
      "TransitionState", Unknown::Refuse,
      {field<&R::lifecycle>("lifecycle"),
       field<&R::resolved_config>("resolved_config"),
       field<&R::root_kind>("root_kind").defaulted(),
       field<&R::focus>("focus").defaulted(),
       field<&R::last_observed_at_ms, wire::DecU64>("last_observed_at_ms"),
       field<&R::pending_effects>("pending_effects").defaulted(),
       field<&R::resolved_effects>("resolved_effects").defaulted(),
       field<&R::launch_tokens>("launch_tokens").defaulted(),
       field<&R::accepted_inputs>("accepted_inputs").defaulted(),
       field<&R::accepted_cancellation>("accepted_cancellation").defaulted(),
       field<&R::terminal>("terminal").defaulted()});
  return m;
}

// Forwards to json::from_value with the TransitionState record and returns its result or error as
// is.
json::Res<TransitionState> TransitionState::from_value(const json::Node& n) {
  return json::from_value<TransitionState>(n);
}

}  // namespace kernel::checkpoint
