/*
 * Builds the json-layer metadata for each effect payload record and for the records nested in
 * them. Each entry carries the record's wire name, the refusal of unknown members and an ordered
 * field list with per-field rules. Each describe overload keeps its metadata in a function-local
 * static, so it is built on the first call and the same reference is returned afterwards. The
 * field order is the slot order of the positional array form, the order of the written object and
 * the order named in unknown-field refusals, as the tests show.
 */
#include "effects/payload.hpp"

namespace kernel::effects {

using json::field;
using json::Unknown;
using wire::DecU64;

// ---- memory records and causation ----

const json::RecordMeta& describe(json::Tag<ProviderToolCausation>) {
  using C = ProviderToolCausation;
  // All three members are required, and Unknown::Refuse makes an extra member such as attempt_id
  // fail with a message listing exactly these three names.
  static const json::RecordMeta m = json::record<C>(
      "ProviderToolCausation", Unknown::Refuse,
      {field<&C::provider_effect_id>("provider_effect_id"), field<&C::call_id>("call_id"), field<&C::task_id>("task_id")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ChildAttemptCausation>) {
  using C = ChildAttemptCausation;
  // request_seq is a plain u32 number: 4294967295 decodes, while 4294967296, -1 and 1.5 are
  // refused.
  static const json::RecordMeta m = json::record<C>(
      "ChildAttemptCausation", Unknown::Refuse,
      {field<&C::task_id>("task_id"), field<&C::attempt_id>("attempt_id"), field<&C::request_seq>("request_seq")});
  return m;
}

const json::TaggedMeta& describe(json::Tag<SyscallCausation>) {
  // The "kind" member picks the alternative, and this list's order is the variant order, so
  // "kind":0 selects provider_tool and "kind":2 is out of range. In the array form the tag comes
  // first, as in ["provider_tool","e","c","t"]; tag names are case-sensitive.
  static const json::TaggedMeta m =
      json::tagged<&SyscallCausation::v>("SyscallCausation", "kind", {"provider_tool", "child_attempt"});
  return m;
}

const json::RecordMeta& describe(json::Tag<CanonicalMemoryWrite>) {
  using W = CanonicalMemoryWrite;
  // description and evidence_refs may be absent and are left out of written output when empty, but
  // null is still refused for them. accepted_at_ms goes through DecU64, so it travels as a decimal
  // string with no leading zeros and a JSON number is refused. The positional form still needs all
  // seven slots.
  static const json::RecordMeta m = json::record<W>(
      "CanonicalMemoryWrite", Unknown::Refuse,
      {field<&W::name>("name"), field<&W::kind>("kind"), field<&W::content>("content"),
       field<&W::description>("description").defaulted().omit_default(),
       field<&W::evidence_refs>("evidence_refs").defaulted().omit_default(),
       field<&W::accepted_at_ms, DecU64>("accepted_at_ms"), field<&W::causation>("causation")});
  return m;
}

const json::RecordMeta& describe(json::Tag<CanonicalMemoryQuery>) {
  using Q = CanonicalMemoryQuery;
  // text and kinds are both defaulted and omitted when empty, so the smallest written query is
  // {"accepted_at_ms":"0","causation":...}. The array form still counts their slots:
  // ["",[],"0",c].
  static const json::RecordMeta m = json::record<Q>(
      "CanonicalMemoryQuery", Unknown::Refuse,
      {field<&Q::text>("text").defaulted().omit_default(), field<&Q::kinds>("kinds").defaulted().omit_default(),
       field<&Q::accepted_at_ms, DecU64>("accepted_at_ms"), field<&Q::causation>("causation")});
  return m;
}

// ---- task launches, attempt references, budgets, approvals ----

const json::RecordMeta& describe(json::Tag<TaskLaunch>) {
  using L = TaskLaunch;
  // No field is defaulted, so all five are required. spec is decoded through its own metadata.
  static const json::RecordMeta m = json::record<L>(
      "TaskLaunch", Unknown::Refuse,
      {field<&L::task_id>("task_id"), field<&L::attempt_id>("attempt_id"), field<&L::launch_token>("launch_token"),
       field<&L::node_id>("node_id"), field<&L::spec>("spec")});
  return m;
}

const json::RecordMeta& describe(json::Tag<TaskAttemptRef>) {
  using A = TaskAttemptRef;
  static const json::RecordMeta m = json::record<A>(
      "TaskAttemptRef", Unknown::Refuse, {field<&A::task_id>("task_id"), field<&A::attempt_id>("attempt_id")});
  return m;
}

const json::RecordMeta& describe(json::Tag<SpawnBudget>) {
  using B = SpawnBudget;
  // omit_in_canonical leaves an unset limit out of the written form, so [null,null,null] writes as
  // {}. The trailing name is what refusals print, so "budget":5 reports "expected struct
  // WorkflowBudget". Only max_total_tokens uses DecU64; the two u32 limits must be JSON numbers,
  // so "4" is refused.
  static const json::RecordMeta m = json::record<B>(
      "SpawnBudget", Unknown::Refuse,
      {field<&B::max_total_tokens, DecU64>("max_total_tokens").defaulted().omit_in_canonical(),
       field<&B::max_turns>("max_turns").defaulted().omit_in_canonical(),
       field<&B::max_concurrency>("max_concurrency").defaulted().omit_in_canonical()},
      {"struct WorkflowBudget"});
  return m;
}

const json::RecordMeta& describe(json::Tag<ApprovalRequest>) {
  using A = ApprovalRequest;
  // arguments defaults to JSON null and is omitted when null. reason is dropped from output when
  // unset. The positional form accepts two to four entries.
  static const json::RecordMeta m = json::record<A>(
      "ApprovalRequest", Unknown::Refuse,
      {field<&A::call_id>("call_id"), field<&A::tool_name>("tool_name"), field<&A::arguments>("arguments").defaulted().omit_default(),
       field<&A::reason>("reason").defaulted().omit_in_canonical()});
  return m;
}

// ---- nested payload records ----

const json::RecordMeta& describe(json::Tag<MilestoneRequest>) {
  using R = MilestoneRequest;
  // Neither id is defaulted, so both are required, though empty strings are accepted.
  static const json::RecordMeta m = json::record<R>(
      "MilestoneRequest", Unknown::Refuse, {field<&R::contract_id>("contract_id"), field<&R::phase_id>("phase_id")});
  return m;
}

const json::RecordMeta& describe(json::Tag<PageOutPayload>) {
  using P = PageOutPayload;
  // preview is the only defaulted member. original_size is a DecU64 decimal string, so "3" decodes
  // and the number 3 is refused.
  static const json::RecordMeta m = json::record<P>(
      "PageOutPayload", Unknown::Refuse,
      {field<&P::content>("content"), field<&P::digest>("digest"), field<&P::original_size, DecU64>("original_size"),
       field<&P::preview>("preview").defaulted().omit_default()});
  return m;
}

// ---- payloads ----

const json::RecordMeta& describe(json::Tag<ExecuteToolsEffect>) {
  static const json::RecordMeta m = json::record<ExecuteToolsEffect>(
      "ExecuteToolsEffect", Unknown::Refuse, {field<&ExecuteToolsEffect::calls>("calls")});
  return m;
}

const json::RecordMeta& describe(json::Tag<RequestApprovalEffect>) {
  static const json::RecordMeta m = json::record<RequestApprovalEffect>(
      "RequestApprovalEffect", Unknown::Refuse, {field<&RequestApprovalEffect::requests>("requests")});
  return m;
}

const json::RecordMeta& describe(json::Tag<SpawnTasksEffect>) {
  // A missing budget and "budget":null both decode to no budget and are not written. An empty
  // budget object is still written as {}.
  static const json::RecordMeta m = json::record<SpawnTasksEffect>(
      "SpawnTasksEffect", Unknown::Refuse,
      {field<&SpawnTasksEffect::tasks>("tasks"), field<&SpawnTasksEffect::budget>("budget").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<PreemptTasksEffect>) {
  // reason has no default, so it must be present even when it is the empty string.
  static const json::RecordMeta m = json::record<PreemptTasksEffect>(
      "PreemptTasksEffect", Unknown::Refuse,
      {field<&PreemptTasksEffect::attempts>("attempts"), field<&PreemptTasksEffect::reason>("reason")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ArchivePageOutEffect>) {
  static const json::RecordMeta m = json::record<ArchivePageOutEffect>(
      "ArchivePageOutEffect", Unknown::Refuse,
      {field<&ArchivePageOutEffect::handle_id>("handle_id"), field<&ArchivePageOutEffect::payload>("payload")});
  return m;
}

const json::RecordMeta& describe(json::Tag<LoadPayloadEffect>) {
  // Both members are branded values. An empty payload_ref is refused.
  static const json::RecordMeta m = json::record<LoadPayloadEffect>(
      "LoadPayloadEffect", Unknown::Refuse,
      {field<&LoadPayloadEffect::handle_id>("handle_id"), field<&LoadPayloadEffect::payload_ref>("payload_ref")});
  return m;
}

const json::RecordMeta& describe(json::Tag<EvaluateMilestoneEffect>) {
  static const json::RecordMeta m = json::record<EvaluateMilestoneEffect>(
      "EvaluateMilestoneEffect", Unknown::Refuse, {field<&EvaluateMilestoneEffect::request>("request")});
  return m;
}

}  // namespace kernel::effects
