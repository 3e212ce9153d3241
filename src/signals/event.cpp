/*
 * JSON shapes for signals and external events. Each `describe` builds its record, tagged-union or
 * unit-name description once, in a function-local static, and returns that same object on later
 * calls. The `from_content` functions parse a JSON node into the matching type through these
 * descriptions. Fields marked defaulted may be absent on input; fields omitted in canonical are
 * left out of the canonical form.
 */
#include "signals/event.hpp"

#include "effects/observation_float.hpp"

namespace kernel::signals {

using json::field;
using json::Unknown;
using wire::DecU64;

const json::RecordMeta& describe(json::Tag<OperationTarget>) {
  // `OperationTarget` declares no fields.
  static const json::RecordMeta m = json::record<OperationTarget>("OperationTarget", Unknown::Refuse, {});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskTarget>) {
  static const json::RecordMeta m =
      json::record<TaskTarget>("TaskTarget", Unknown::Refuse, {field<&TaskTarget::task_id>("task_id")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<SignalTarget>) {
  // The "kind" field chooses between the "operation" and "task" alternatives held in `v`.
  static const json::TaggedMeta m = json::tagged<&SignalTarget::v>("SignalTarget", "kind", {"operation", "task"});
  return m;
}

const json::RecordMeta& describe(json::Tag<LogicalSignal>) {
  using S = LogicalSignal;
  // Only `signal_id` is required. `target` and `payload` stay in the canonical form, with
  // `payload` dropped when it is the default. Timestamps and escalation delays are read as
  // `DecU64`.
  static const json::RecordMeta m = json::record<S>(
      "LogicalSignal", Unknown::Refuse,
      {field<&S::signal_id>("signal_id"), field<&S::source>("source").defaulted().omit_in_canonical(),
       field<&S::target>("target").defaulted(), field<&S::urgency>("urgency").defaulted().omit_in_canonical(),
       field<&S::payload>("payload").defaulted().omit_default(),
       field<&S::source_timestamp_ms, DecU64>("source_timestamp_ms").defaulted().omit_in_canonical(),
       field<&S::dedupe_key>("dedupe_key").defaulted().omit_in_canonical(),
       field<&S::escalate_after_ms, DecU64>("escalate_after_ms").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<DeliverSignal>) {
  using D = DeliverSignal;
  // All three fields are required: a delivery with no id, attempt or signal is refused.
  static const json::RecordMeta m = json::record<D>(
      "DeliverSignal", Unknown::Refuse,
      {field<&D::delivery_id>("delivery_id"), field<&D::attempt>("attempt"), field<&D::signal>("signal")});
  return m;
}

const json::UnitsMeta& describe(json::Tag<ChildStatus>) {
  // `ChildStatus` is named by one of three strings: completed, failed or cancelled.
  static const json::UnitsMeta m = json::units<ChildStatus>("ChildStatus", {"completed", "failed", "cancelled"});
  return m;
}

// Looks up a `ChildStatus` by one of the unit names declared above.
json::Res<ChildStatus> child_status_from_str(std::string_view name) { return json::unit_from_str<ChildStatus>(name); }

const json::RecordMeta& describe(json::Tag<UsageFacts>) {
  using U = UsageFacts;
  // All four counters are defaulted and left out of the canonical form, so usage never changes a
  // canonical encoding.
  static const json::RecordMeta m = json::record<U>(
      "UsageFacts", Unknown::Refuse,
      {field<&U::input_tokens, DecU64>("input_tokens").defaulted().omit_in_canonical(),
       field<&U::output_tokens, DecU64>("output_tokens").defaulted().omit_in_canonical(),
       field<&U::total_tokens, DecU64>("total_tokens").defaulted().omit_in_canonical(),
       field<&U::turns>("turns").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ChildResult>) {
  using R = ChildResult;
  // Of these fields only `status` stays in the canonical form; `score` is read and written through
  // `ObservationFloat`.
  static const json::RecordMeta m = json::record<R>(
      "ChildResult", Unknown::Refuse,
      {field<&R::status>("status").defaulted(), field<&R::output>("output").defaulted().omit_in_canonical(),
       field<&R::error>("error").defaulted().omit_in_canonical(),
       field<&R::usage>("usage").defaulted().omit_in_canonical(),
       field<&R::score, effects::ObservationFloat>("score").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ChildCompleted>) {
  using C = ChildCompleted;
  // `parent_requests` may be absent, and is omitted when it holds the default.
  static const json::RecordMeta m = json::record<C>(
      "ChildCompleted", Unknown::Refuse,
      {field<&C::task_id>("task_id"), field<&C::attempt_id>("attempt_id"), field<&C::result>("result"),
       field<&C::parent_requests>("parent_requests").defaulted().omit_default()});
  return m;
}

const json::TaggedMeta& describe(json::Tag<ExternalEvent>) {
  // An external event's "kind" field chooses between a signal delivery and a child completion.
  static const json::TaggedMeta m =
      json::tagged<&ExternalEvent::v>("ExternalEvent", "kind", {"deliver_signal", "child_completed"});
  return m;
}

const json::RecordMeta& describe(json::Tag<DeliverExternalEvent>) {
  static const json::RecordMeta m = json::record<DeliverExternalEvent>(
      "DeliverExternalEvent", Unknown::Refuse, {field<&DeliverExternalEvent::event>("event")});
  return m;
}

json::Res<std::vector<control::SyscallRequest>> parent_requests_from_content(const json::Node& n) {
  // Parses a JSON node as a list of syscall requests.
  return json::from_content<std::vector<control::SyscallRequest>>(n);
}

json::Res<ExternalEvent> ExternalEvent::from_content(const json::Node& n) { return json::from_content<ExternalEvent>(n); }

json::Res<DeliverExternalEvent> DeliverExternalEvent::from_content(const json::Node& n) {
  return json::from_content<DeliverExternalEvent>(n);
}

}  // namespace kernel::signals
