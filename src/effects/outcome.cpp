/*
 * Declares the JSON shape of everything a host sends back to resolve an effect: failures, the ten
 * success payloads, the tool, task and memory records inside them, and the ResolveEffect envelope.
 * Each describe overload builds its metadata once in a function-local static. Records refuse
 * unknown keys. Variants are internally tagged, with their names listed in alternative order.
 * Tagged levels nest: ResolveEffect holds an outcome tagged by "status", a success holds a result
 * tagged by "kind", and that result holds records such as receipts or recalls. Scores use
 * ObservationFloat and byte counts use DecU64.
 */
#include "effects/outcome.hpp"

#include "effects/observation_float.hpp"
#include "wire/numeric.hpp"

namespace kernel::effects {

using json::field;
using json::Unknown;
using wire::DecU64;

// ---- host failure ----

const json::UnitsMeta& describe(json::Tag<HostFailureKind>) {
  // A unit enumeration: each value is written as its name, and the list order must follow the
  // enum's order.
  static const json::UnitsMeta m = json::units<HostFailureKind>(
      "HostFailureKind", {"transport_exhausted", "protocol_error", "storage_unavailable", "permission_denied",
                          "resource_exhausted", "unknown"});
  return m;
}

const json::RecordMeta& describe(json::Tag<HostEffectFailure>) {
  using F = HostEffectFailure;
  // Only kind is required. message and retryable both decode to their defaults when absent;
  // message is dropped from output when it has its default value, while retryable uses the
  // omit_in_canonical rule instead.
  static const json::RecordMeta m = json::record<F>(
      "HostEffectFailure", Unknown::Refuse,
      {field<&F::kind>("kind"), field<&F::message>("message").defaulted().omit_default(),
       field<&F::retryable>("retryable").defaulted().omit_in_canonical()});
  return m;
}

// ---- milestone verdict and loaded payload ----

const json::RecordMeta& describe(json::Tag<MilestoneCheckResult>) {
  using R = MilestoneCheckResult;
  // phase_id and passed are required. score goes through ObservationFloat, so an integral score
  // written as a JSON integer still reads back.
  static const json::RecordMeta m = json::record<R>(
      "MilestoneCheckResult", Unknown::Refuse,
      {field<&R::phase_id>("phase_id"), field<&R::passed>("passed"),
       field<&R::failed_criteria>("failed_criteria").defaulted().omit_default(),
       field<&R::score, ObservationFloat>("score").defaulted().omit_in_canonical(),
       field<&R::notes>("notes").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<InlinePayload>) {
  using P = InlinePayload;
  // original_size is read with DecU64, the quoted decimal form seen in the samples'
  // "original_size":"4".
  static const json::RecordMeta m = json::record<P>(
      "InlinePayload", Unknown::Refuse,
      {field<&P::content>("content"), field<&P::digest>("digest"), field<&P::original_size, DecU64>("original_size")});
  return m;
}

// ---- receipts and recalls ----

const json::RecordMeta& describe(json::Tag<ArchiveReceipt>) {
  using R = ArchiveReceipt;
  static const json::RecordMeta m = json::record<R>(
      "ArchiveReceipt", Unknown::Refuse,
      {field<&R::handle_id>("handle_id"), field<&R::payload_ref>("payload_ref"), field<&R::digest>("digest"),
       field<&R::original_size, DecU64>("original_size")});
  return m;
}

const json::RecordMeta& describe(json::Tag<MemoryPersistReceipt>) {
  using R = MemoryPersistReceipt;
  static const json::RecordMeta m = json::record<R>(
      "MemoryPersistReceipt", Unknown::Refuse,
      {field<&R::binding_id>("binding_id"), field<&R::record_ref>("record_ref"), field<&R::digest>("digest")});
  return m;
}

const json::RecordMeta& describe(json::Tag<MemoryRecall>) {
  using R = MemoryRecall;
  // The four identity fields are required. A recall without score, recall_count or pinned decodes
  // with their defaults.
  static const json::RecordMeta m = json::record<R>(
      "MemoryRecall", Unknown::Refuse,
      {field<&R::record_ref>("record_ref"), field<&R::name>("name"), field<&R::kind>("kind"),
       field<&R::content>("content"), field<&R::score, ObservationFloat>("score").defaulted().omit_in_canonical(),
       field<&R::recall_count, DecU64>("recall_count").defaulted().omit_default(),
       field<&R::pinned>("pinned").defaulted().omit_default()});
  return m;
}

// Reads a JSON array of recalls in order. Any bad element fails the whole list.
json::Res<std::vector<MemoryRecall>> MemoryRecall::list_from_content(const json::Node& n) {
  return json::from_content<std::vector<MemoryRecall>>(n);
}

// ---- child task launch and preemption ----

const json::RecordMeta& describe(json::Tag<TaskLaunchFailure>) {
  using F = TaskLaunchFailure;
  static const json::RecordMeta m = json::record<F>(
      "TaskLaunchFailure", Unknown::Refuse, {field<&F::kind>("kind"), field<&F::message>("message").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskLaunchStarted>) {
  // With no fields and unknown keys refused, a started status carries nothing beyond its "status"
  // tag.
  static const json::RecordMeta m = json::record<TaskLaunchStarted>("TaskLaunchStarted", Unknown::Refuse, {});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskLaunchFailed>) {
  static const json::RecordMeta m =
      json::record<TaskLaunchFailed>("TaskLaunchFailed", Unknown::Refuse, {field<&TaskLaunchFailed::failure>("failure")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<TaskLaunchStatus>) {
  // Uses "status" as its tag key, not "kind", so it cannot clash with keys of the failure payload.
  static const json::TaggedMeta m = json::tagged<&TaskLaunchStatus::v>("TaskLaunchStatus", "status", {"started", "failed"});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskLaunchOutcome>) {
  using O = TaskLaunchOutcome;
  static const json::RecordMeta m = json::record<O>(
      "TaskLaunchOutcome", Unknown::Refuse,
      {field<&O::task_id>("task_id"), field<&O::attempt_id>("attempt_id"), field<&O::outcome>("outcome")});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskPreempted>) {
  static const json::RecordMeta m = json::record<TaskPreempted>("TaskPreempted", Unknown::Refuse, {});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskAlreadyFinished>) {
  static const json::RecordMeta m = json::record<TaskAlreadyFinished>("TaskAlreadyFinished", Unknown::Refuse, {});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskPreemptFailed>) {
  static const json::RecordMeta m = json::record<TaskPreemptFailed>(
      "TaskPreemptFailed", Unknown::Refuse, {field<&TaskPreemptFailed::failure>("failure")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<TaskPreemptStatus>) {
  // Three outcomes for one preemption. already_finished, like preempted, is an empty record.
  static const json::TaggedMeta m = json::tagged<&TaskPreemptStatus::v>(
      "TaskPreemptStatus", "status", {"preempted", "already_finished", "failed"});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskPreemptOutcome>) {
  using O = TaskPreemptOutcome;
  static const json::RecordMeta m = json::record<O>(
      "TaskPreemptOutcome", Unknown::Refuse,
      {field<&O::task_id>("task_id"), field<&O::attempt_id>("attempt_id"), field<&O::outcome>("outcome")});
  return m;
}

// ---- tool execution results ----

const json::UnitsMeta& describe(json::Tag<ToolDisposition>) {
  static const json::UnitsMeta m = json::units<ToolDisposition>("ToolDisposition", {"recoverable", "fatal"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ToolMeasurement>) {
  using T = ToolMeasurement;
  static const json::RecordMeta m =
      json::record<T>("ToolMeasurement", Unknown::Refuse, {field<&T::call_id>("call_id"), field<&T::tokens>("tokens")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ToolResult>) {
  using T = ToolResult;
  // output and disposition are required. is_error falls back to its default and is left out at
  // that value. durable_content may be absent and is left out of canonical output.
  static const json::RecordMeta m = json::record<T>(
      "ToolResult", Unknown::Refuse,
      {field<&T::output>("output"), field<&T::durable_content>("durable_content").defaulted().omit_in_canonical(),
       field<&T::is_error>("is_error").defaulted().omit_default(), field<&T::disposition>("disposition")});
  return m;
}

const json::RecordMeta& describe(json::Tag<InlineToolResult>) {
  using T = InlineToolResult;
  static const json::RecordMeta m =
      json::record<T>("InlineToolResult", Unknown::Refuse, {field<&T::call_id>("call_id"), field<&T::result>("result")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ExternalToolResult>) {
  using T = ExternalToolResult;
  // Describes a result stored outside the message: a reference, digest, byte count and preview
  // stand in for the content.
  static const json::RecordMeta m = json::record<T>(
      "ExternalToolResult", Unknown::Refuse,
      {field<&T::call_id>("call_id"), field<&T::payload_ref>("payload_ref"), field<&T::digest>("digest"),
       field<&T::original_size, DecU64>("original_size"), field<&T::preview>("preview"),
       field<&T::is_error>("is_error").defaulted().omit_default(), field<&T::disposition>("disposition")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<ToolResultPayload>) {
  // Picks between the two result forms by "kind", so an inline result reads as
  // {"kind":"inline","call_id":…,"result":…}.
  static const json::TaggedMeta m = json::tagged<&ToolResultPayload::v>("ToolResultPayload", "kind", {"inline", "external"});
  return m;
}

// ---- the ten successes ----

const json::RecordMeta& describe(json::Tag<ProviderSuccess>) {
  static const json::RecordMeta m =
      json::record<ProviderSuccess>("ProviderSuccess", Unknown::Refuse, {field<&ProviderSuccess::outcome>("outcome")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ToolsSuccess>) {
  static const json::RecordMeta m = json::record<ToolsSuccess>(
      "ToolsSuccess", Unknown::Refuse,
      {field<&ToolsSuccess::results>("results"), field<&ToolsSuccess::measurements>("measurements").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ApprovalSuccess>) {
  static const json::RecordMeta m = json::record<ApprovalSuccess>(
      "ApprovalSuccess", Unknown::Refuse,
      {field<&ApprovalSuccess::approved_call_ids>("approved_call_ids").defaulted().omit_default(),
       field<&ApprovalSuccess::denied_call_ids>("denied_call_ids").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<TasksSpawnedSuccess>) {
  static const json::RecordMeta m = json::record<TasksSpawnedSuccess>(
      "TasksSpawnedSuccess", Unknown::Refuse, {field<&TasksSpawnedSuccess::attempts>("attempts")});
  return m;
}

const json::RecordMeta& describe(json::Tag<TasksPreemptedSuccess>) {
  static const json::RecordMeta m = json::record<TasksPreemptedSuccess>(
      "TasksPreemptedSuccess", Unknown::Refuse, {field<&TasksPreemptedSuccess::attempts>("attempts")});
  return m;
}

const json::RecordMeta& describe(json::Tag<MemoryPersistedSuccess>) {
  static const json::RecordMeta m = json::record<MemoryPersistedSuccess>(
      "MemoryPersistedSuccess", Unknown::Refuse, {field<&MemoryPersistedSuccess::receipt>("receipt")});
  return m;
}

const json::RecordMeta& describe(json::Tag<MemoryQueriedSuccess>) {
  static const json::RecordMeta m = json::record<MemoryQueriedSuccess>(
      "MemoryQueriedSuccess", Unknown::Refuse, {field<&MemoryQueriedSuccess::recalls>("recalls")});
  return m;
}

const json::RecordMeta& describe(json::Tag<PageOutArchivedSuccess>) {
  static const json::RecordMeta m = json::record<PageOutArchivedSuccess>(
      "PageOutArchivedSuccess", Unknown::Refuse, {field<&PageOutArchivedSuccess::receipt>("receipt")});
  return m;
}

const json::RecordMeta& describe(json::Tag<PayloadLoadedSuccess>) {
  static const json::RecordMeta m = json::record<PayloadLoadedSuccess>(
      "PayloadLoadedSuccess", Unknown::Refuse,
      {field<&PayloadLoadedSuccess::handle_id>("handle_id"), field<&PayloadLoadedSuccess::payload>("payload")});
  return m;
}

const json::RecordMeta& describe(json::Tag<MilestoneEvaluatedSuccess>) {
  static const json::RecordMeta m = json::record<MilestoneEvaluatedSuccess>(
      "MilestoneEvaluatedSuccess", Unknown::Refuse, {field<&MilestoneEvaluatedSuccess::result>("result")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<EffectSuccess>) {
  // One success per effect kind, listed in the same order as the effect kinds' tags.
  static const json::TaggedMeta m = json::tagged<&EffectSuccess::v>(
      "EffectSuccess", "kind",
      {"provider", "tools", "approval", "tasks_spawned", "tasks_preempted", "memory_persisted", "memory_queried",
       "page_out_archived", "payload_loaded", "milestone_evaluated"});
  return m;
}

const json::RecordMeta& describe(json::Tag<EffectSucceeded>) {
  static const json::RecordMeta m =
      json::record<EffectSucceeded>("EffectSucceeded", Unknown::Refuse, {field<&EffectSucceeded::result>("result")});
  return m;
}

const json::RecordMeta& describe(json::Tag<EffectFailed>) {
  static const json::RecordMeta m =
      json::record<EffectFailed>("EffectFailed", Unknown::Refuse, {field<&EffectFailed::failure>("failure")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<EffectOutcome>) {
  // The top tag of an outcome. A success or failure payload sits under "result" or "failure"
  // beside it.
  static const json::TaggedMeta m = json::tagged<&EffectOutcome::v>("EffectOutcome", "status", {"succeeded", "failed"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolveEffect>) {
  // A full example:
  // {"effect_id":"e1","outcome":{"status":"succeeded","result":{"kind":"memory_queried","recalls":[]}}}.
  static const json::RecordMeta m = json::record<ResolveEffect>(
      "ResolveEffect", Unknown::Refuse,
      {field<&ResolveEffect::effect_id>("effect_id"), field<&ResolveEffect::outcome>("outcome")});
  return m;
}

// Only a buffered-content reader exists for resolutions.
json::Res<ResolveEffect> ResolveEffect::from_content(const json::Node& n) { return json::from_content<ResolveEffect>(n); }

}  // namespace kernel::effects
