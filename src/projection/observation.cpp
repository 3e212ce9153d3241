/*
 * Declares the JSON shape of each kernel observation and of the records and enums they hold. Each
 * describe builds its meta once, in a function-local static, on first call, listing member names,
 * which members may be missing on decode and which the canonical form leaves out. The tagged metas
 * for RollbackReason and KernelObservation select an alternative by a "kind" member, and their
 * name lists pair with the variant's alternatives by position, as kind_name relies on. The opt,
 * present and nonempty helpers and the SafeU64, SafeCount and ObservedPace number forms decide how
 * absent, empty and large values appear in canonical bytes.
 */
#include "projection/observation.hpp"

#include "json/write.hpp"
#include "projection/number.hpp"

namespace kernel::projection {

using json::field;
using json::FieldMeta;
using json::Unknown;

namespace {

// Left out of both forms while absent.
FieldMeta opt(FieldMeta f) { return f.defaulted().omit_in_canonical(); }
// Left out of both forms while absent; may be missing from the object form but holds its
// place in the array form.
FieldMeta present(FieldMeta f) { return f.optional().omit_in_canonical(); }
// Left out of both forms while empty.
FieldMeta nonempty(FieldMeta f) { return f.defaulted().omit_default(); }

// The pace decision of a "round_paced" observation: "delay_ms" a plain integer, in the
// canonical value by the rule of `SafeU64`.
struct ObservedPace {
  static constexpr bool kCanonicalWrite = true;  // members in byte order when sorted
  // Decoding is the plain PaceDecision decoder; only writing differs.
  static json::Res<void> decode(json::Src& s, types::PaceDecision& v) { return json::decode(s, v); }
  static void write(const types::PaceDecision& v, json::Writer& w) {
    // Example: action a, delay 5, reason "r", coerced_from "c" is written by a sorted writer as
    // action, "coerced_from":"c", "delay_ms":5, "reason":"r", and otherwise with coerced_from
    // last. In canonical output a delay above 2^53 - 1 becomes its decimal string through
    // SafeU64::write.
    write_pace_decision(v, w, [](std::uint64_t delay, json::Writer& w) { SafeU64::write(delay, w); });
  }
};

}  // namespace

// The strings the JSON forms use for each CompactionAction, as held by Compressed and
// PageOutArchived observations.
const json::UnitsMeta& describe(json::Tag<CompactionAction>) {
  static const json::UnitsMeta m = json::units<CompactionAction>(
      "CompactionAction", {"none", "snip_compact", "micro_compact", "context_collapse", "auto_compact"});
  return m;
}

// The strings for OverflowKind, held by ContextBudgetExceeded's overflow_kind.
const json::UnitsMeta& describe(json::Tag<OverflowKind>) {
  static const json::UnitsMeta m = json::units<OverflowKind>("OverflowKind", {"fixed_context", "protected_tail"});
  return m;
}

// The strings for LocalRunnableKind, the kind member of LocalRunnable below.
const json::UnitsMeta& describe(json::Tag<LocalRunnableKind>) {
  static const json::UnitsMeta m = json::units<LocalRunnableKind>(
      "LocalRunnableKind", {"workflow_node", "nested_task", "timer_waiter", "message_waiter", "event_waiter"});
  return m;
}

// The strings for NodeOutcomeStatus, the status member of WorkflowNodeOutcome.
const json::UnitsMeta& describe(json::Tag<NodeOutcomeStatus>) {
  static const json::UnitsMeta m = json::units<NodeOutcomeStatus>(
      "NodeOutcomeStatus", {"completed", "completed_partial", "failed", "skipped_upstream_failed"});
  return m;
}

// The fatal_tool_error payload of RollbackReason: tool_name and error carry no optional or
// defaulted marking, and undeclared members are skipped under Unknown::Skip.
const json::RecordMeta& describe(json::Tag<RollbackReason::FatalToolError>) {
  using R = RollbackReason::FatalToolError;
  static const json::RecordMeta m = json::record<R>(
      "FatalToolError", Unknown::Skip, {field<&R::tool_name>("tool_name"), field<&R::error>("error")},
      {"struct variant RollbackReason::FatalToolError"});
  return m;
}

// The governance_denied payload: tool_name and reason, with unknown members skipped.
const json::RecordMeta& describe(json::Tag<RollbackReason::GovernanceDenied>) {
  using R = RollbackReason::GovernanceDenied;
  static const json::RecordMeta m = json::record<R>(
      "GovernanceDenied", Unknown::Skip, {field<&R::tool_name>("tool_name"), field<&R::reason>("reason")},
      {"struct variant RollbackReason::GovernanceDenied"});
  return m;
}

// The provider_failure payload carries only error.
const json::RecordMeta& describe(json::Tag<RollbackReason::ProviderFailure>) {
  using R = RollbackReason::ProviderFailure;
  static const json::RecordMeta m = json::record<R>("ProviderFailure", Unknown::Skip, {field<&R::error>("error")},
                                                    {"struct variant RollbackReason::ProviderFailure"});
  return m;
}

// The malformed_replay payload carries only reason.
const json::RecordMeta& describe(json::Tag<RollbackReason::MalformedReplay>) {
  using R = RollbackReason::MalformedReplay;
  static const json::RecordMeta m = json::record<R>("MalformedReplay", Unknown::Skip, {field<&R::reason>("reason")},
                                                    {"struct variant RollbackReason::MalformedReplay"});
  return m;
}

// Tagged on "kind". The six names pair with RollbackReason::v's alternatives by position, the same
// pairing kind_name shows for KernelObservation.
const json::TaggedMeta& describe(json::Tag<RollbackReason>) {
  static const json::TaggedMeta m = json::tagged<&RollbackReason::v>(
      "RollbackReason", "kind",
      {"fatal_tool_error", "governance_denied", "provider_failure", "timeout", "user_interrupt", "malformed_replay"});
  return m;
}

// source_rank goes through SafeU64, so a rank above 2^53 - 1 is a decimal string in canonical
// bytes while it stays an integer in the text form.
const json::RecordMeta& describe(json::Tag<LocalRunnable>) {
  using R = LocalRunnable;
  static const json::RecordMeta m = json::record<R>(
      "LocalRunnable", Unknown::Skip,
      {field<&R::id>("id"), field<&R::kind>("kind"), field<&R::source_rank, SafeU64>("source_rank")});
  return m;
}

// The left and right members of a judge match, both plain fields with no omission rule.
const json::RecordMeta& describe(json::Tag<JudgeMatch>) {
  static const json::RecordMeta m = json::record<JudgeMatch>(
      "JudgeMatch", Unknown::Skip, {field<&JudgeMatch::left>("left"), field<&JudgeMatch::right>("right")});
  return m;
}

// The first five members are always written. trust may be missing on decode yet is still written.
// The opt members vanish while absent, and input_agent_ids and classify_labels vanish while empty.
// loop_max_iters uses SafeCount, and token_budget and max_wall_ms use SafeU64.
const json::RecordMeta& describe(json::Tag<WorkflowSpawnInfo>) {
  using R = WorkflowSpawnInfo;
  static const json::RecordMeta m = json::record<R>(
      "WorkflowSpawnInfo", Unknown::Skip,
      {field<&R::agent_id>("agent_id"), field<&R::goal>("goal"), field<&R::role>("role"),
       field<&R::isolation>("isolation"), field<&R::context_inheritance>("context_inheritance"),
       opt(field<&R::model_hint>("model_hint")), field<&R::trust>("trust").defaulted(),
       opt(field<&R::output_schema>("output_schema")), opt(field<&R::reducer>("reducer")),
       nonempty(field<&R::input_agent_ids>("input_agent_ids")), opt(field<&R::judge_match>("judge_match")),
       opt(field<&R::loop_max_iters, SafeCount>("loop_max_iters")),
       nonempty(field<&R::classify_labels>("classify_labels")), opt(field<&R::token_budget, SafeU64>("token_budget")),
       opt(field<&R::max_turns>("max_turns")), opt(field<&R::max_wall_ms, SafeU64>("max_wall_ms"))});
  return m;
}

// Only nodes_used and running_subagents must be present. tokens_used defaults when missing but is
// still written, and each max and remaining member is left out while absent. All counts use
// SafeCount or SafeU64, so large values stay writable in canonical bytes.
const json::RecordMeta& describe(json::Tag<WorkflowBudget>) {
  using R = WorkflowBudget;
  static const json::RecordMeta m = json::record<R>(
      "WorkflowBudget", Unknown::Skip,
      {field<&R::nodes_used, SafeCount>("nodes_used"), opt(field<&R::nodes_max, SafeCount>("nodes_max")),
       opt(field<&R::nodes_remaining, SafeCount>("nodes_remaining")),
       field<&R::running_subagents, SafeCount>("running_subagents"),
       opt(field<&R::max_concurrent_subagents, SafeCount>("max_concurrent_subagents")),
       opt(field<&R::concurrency_remaining, SafeCount>("concurrency_remaining")),
       field<&R::tokens_used, SafeU64>("tokens_used").defaulted(), opt(field<&R::tokens_max, SafeU64>("tokens_max")),
       opt(field<&R::tokens_remaining, SafeU64>("tokens_remaining"))});
  return m;
}

// termination and output use present(): they may be missing from the object form but keep their
// place in the array form, and they are left out of both forms while absent.
const json::RecordMeta& describe(json::Tag<WorkflowNodeOutcome>) {
  using R = WorkflowNodeOutcome;
  static const json::RecordMeta m = json::record<R>(
      "WorkflowNodeOutcome", Unknown::Skip,
      {field<&R::node_id>("node_id"), field<&R::status>("status"), present(field<&R::termination>("termination")),
       present(field<&R::output>("output"))});
  return m;
}

// Unknown::Refuse, where the records above use Skip. The C++ member namespace_ is written as
// "namespace", since namespace is a keyword.
const json::RecordMeta& describe(json::Tag<MemoryScope>) {
  static const json::RecordMeta m = json::record<MemoryScope>(
      "MemoryScope", Unknown::Refuse,
      {field<&MemoryScope::tenant_id>("tenant_id"), field<&MemoryScope::namespace_>("namespace")});
  return m;
}

// Also Unknown::Refuse; all three members are plain fields, and the two counters use the SafeU64
// form.
const json::RecordMeta& describe(json::Tag<MemoryRecallLifecycle>) {
  using R = MemoryRecallLifecycle;
  static const json::RecordMeta m = json::record<R>(
      "MemoryRecallLifecycle", Unknown::Refuse,
      {field<&R::record_id>("record_id"), field<&R::recall_count, SafeU64>("recall_count"),
       field<&R::last_recalled_at, SafeU64>("last_recalled_at")});
  return m;
}

// A published effect's id and kind under Unknown::Refuse, listed by StepPublishedEffects.
const json::RecordMeta& describe(json::Tag<PublishedEffectRef>) {
  static const json::RecordMeta m = json::record<PublishedEffectRef>(
      "PublishedEffectRef", Unknown::Refuse,
      {field<&PublishedEffectRef::effect_id>("effect_id"), field<&PublishedEffectRef::kind>("kind")});
  return m;
}

// One observation kind: its fields in declaration order, "kind" written before them by
// the tagged writer.
#define KERNEL_OBSERVATION(T, ...)                                                                        \
  const json::RecordMeta& describe(json::Tag<T>) {                                                        \
    using R = T;                                                                                          \
    static const json::RecordMeta m =                                                                     \
        json::record<R>(#T, Unknown::Skip, {__VA_ARGS__}, {"struct variant KernelObservation::" #T});     \
    return m;                                                                                             \
  }

namespace obs {

// The turn member most observations carry. Compressed marks it defaulted, and Renewed,
// BudgetUsageReported and StepPublishedEffects do not use it.
#define TURN field<&R::turn>("turn")

// Each line defines describe for one observation, taking the record name from the type through #T.
// opt members drop while absent, nonempty lists drop while empty, and the rest always appear. The
// summary of Compressed and PageOutArchived uses optional().null_when_absent() without
// omit_in_canonical, unlike opt. The SafeU64 members (tokens, revision, recall_count,
// original_size) and SafeCount members (invalidates_prefix_at, requested_k) write canonical values
// above 2^53 - 1 as decimal strings. RoundPaced's decision goes through ObservedPace.
KERNEL_OBSERVATION(Compressed, TURN.defaulted(), field<&R::action>("action"), field<&R::rho_after>("rho_after"),
                   field<&R::summary>("summary").optional().null_when_absent(),
                   field<&R::archived_count>("archived_count"),
                   opt(field<&R::invalidates_prefix_at, SafeCount>("invalidates_prefix_at")))
KERNEL_OBSERVATION(Renewed, field<&R::sprint>("sprint"))
KERNEL_OBSERVATION(ContextBudgetExceeded, TURN, field<&R::overflow_kind>("overflow_kind"),
                   field<&R::required_tokens>("required_tokens"), field<&R::max_tokens>("max_tokens"))
KERNEL_OBSERVATION(KnowledgeSwept, TURN, nonempty(field<&R::removed_keys>("removed_keys")),
                   field<&R::tokens_freed>("tokens_freed"))
KERNEL_OBSERVATION(KnowledgeBudgetExceeded, TURN, field<&R::used>("used"), field<&R::budget>("budget"))
KERNEL_OBSERVATION(Rollbacked, TURN, field<&R::checkpoint_history_len>("checkpoint_history_len"),
                   opt(field<&R::reason>("reason")))
KERNEL_OBSERVATION(ControlRequestRejected, TURN, field<&R::operation>("operation"), opt(field<&R::subject>("subject")),
                   field<&R::reason>("reason"))
KERNEL_OBSERVATION(SkillAdmitted, TURN, field<&R::name>("name"), opt(field<&R::expires_at_turn>("expires_at_turn")))
KERNEL_OBSERVATION(CapabilityChanged, TURN, nonempty(field<&R::added>("added")),
                   nonempty(field<&R::removed>("removed")), opt(field<&R::change_kind>("change_kind")),
                   opt(field<&R::capability_id>("capability_id")), opt(field<&R::version>("version")),
                   opt(field<&R::mounted_by>("mounted_by")), opt(field<&R::mount_reason>("mount_reason")))
KERNEL_OBSERVATION(MilestoneAdvanced, TURN, field<&R::phase_id>("phase_id"),
                   field<&R::capabilities_unlocked>("capabilities_unlocked"))
KERNEL_OBSERVATION(MilestoneBlocked, TURN, field<&R::phase_id>("phase_id"), field<&R::reason>("reason"))
KERNEL_OBSERVATION(CheckpointTaken, TURN, field<&R::history_len>("history_len"))
KERNEL_OBSERVATION(RepeatFuseTripped, TURN, field<&R::signature>("signature"), field<&R::count>("count"),
                   field<&R::action>("action"))
KERNEL_OBSERVATION(CriteriaGateFired, TURN, field<&R::criteria>("criteria"))
KERNEL_OBSERVATION(EntropySample, TURN, field<&R::score>("score"), field<&R::rho>("rho"),
                   field<&R::repeat_pressure>("repeat_pressure"), field<&R::failure_rate>("failure_rate"),
                   field<&R::rollbacks_in_window>("rollbacks_in_window"), field<&R::window_turns>("window_turns"))
KERNEL_OBSERVATION(EntropyAlert, TURN, field<&R::score>("score"), field<&R::threshold>("threshold"))
KERNEL_OBSERVATION(AgentProcessChanged, TURN, field<&R::agent_id>("agent_id"),
                   field<&R::parent_task_id>("parent_task_id"), field<&R::role>("role"),
                   field<&R::isolation>("isolation"), field<&R::context_inheritance>("context_inheritance"),
                   field<&R::state>("state"), nonempty(field<&R::permitted_capability_ids>("permitted_capability_ids")),
                   opt(field<&R::result_termination>("result_termination")))
KERNEL_OBSERVATION(ChildSupervised, TURN, field<&R::task_id>("task_id"), field<&R::attempt>("attempt"),
                   field<&R::strategy>("strategy"), field<&R::reason>("reason"), field<&R::terminal>("terminal"),
                   field<&R::relaunched>("relaunched"))
KERNEL_OBSERVATION(LocalRunnableTrace, TURN, field<&R::runnable>("runnable"))
KERNEL_OBSERVATION(WorkflowBatchSpawned, TURN, field<&R::nodes>("nodes"), opt(field<&R::budget>("budget")))
KERNEL_OBSERVATION(WorkflowSpawnFailed, TURN, field<&R::error>("error"))
KERNEL_OBSERVATION(WorkflowCompleted, TURN, field<&R::node_outcomes>("node_outcomes"))
KERNEL_OBSERVATION(AgentPreempted, TURN, nonempty(field<&R::agent_ids>("agent_ids")), field<&R::reason>("reason"))
KERNEL_OBSERVATION(AgentPreemptFailed, TURN, field<&R::agent_ids>("agent_ids"), field<&R::reason>("reason"),
                   field<&R::error>("error"))
KERNEL_OBSERVATION(RoundPaced, TURN, field<&R::round>("round"), field<&R::decision, ObservedPace>("decision"))
KERNEL_OBSERVATION(WorkflowNodesSubmitted, TURN, field<&R::base>("base"), field<&R::count>("count"),
                   opt(field<&R::submitter>("submitter")))
KERNEL_OBSERVATION(DynamicWorkflowPlanCommitted, TURN, field<&R::run_id>("run_id"), field<&R::sequence>("sequence"),
                   field<&R::node_ids>("node_ids"), field<&R::dependencies>("dependencies"),
                   field<&R::prompt_fingerprints>("prompt_fingerprints"), field<&R::replay>("replay"))
KERNEL_OBSERVATION(DynamicWorkflowReplayRecorded, TURN, field<&R::run_id>("run_id"), field<&R::sequence>("sequence"),
                   field<&R::node_id>("node_id"), field<&R::prompt_fingerprint>("prompt_fingerprint"),
                   field<&R::status>("status"), field<&R::replay>("replay"),
                   field<&R::result_digest>("result_digest"), opt(field<&R::termination>("termination")))
KERNEL_OBSERVATION(NodesRejected, TURN, field<&R::node_index>("node_index"), field<&R::reason>("reason"))
KERNEL_OBSERVATION(ToolGated, TURN, field<&R::call_id>("call_id"), field<&R::tool>("tool"),
                   field<&R::reason>("reason"))
KERNEL_OBSERVATION(SignalDeliveryDisposed, TURN, field<&R::operation_id>("operation_id"),
                   field<&R::delivery_id>("delivery_id"), field<&R::attempt>("attempt"),
                   field<&R::signal_id>("signal_id"), field<&R::disposition>("disposition"),
                   field<&R::queue_depth>("queue_depth"))
KERNEL_OBSERVATION(SignalDisplaced, TURN, field<&R::admitted_signal_id>("admitted_signal_id"),
                   field<&R::displaced_signal_id>("displaced_signal_id"), field<&R::queue_depth>("queue_depth"))
KERNEL_OBSERVATION(SignalExpired, TURN, field<&R::signal_id>("signal_id"), field<&R::queue_depth>("queue_depth"))
KERNEL_OBSERVATION(SignalsPending, TURN, field<&R::depth>("depth"))
KERNEL_OBSERVATION(BudgetExceeded, TURN, field<&R::budget>("budget"), field<&R::operation_id>("operation_id"),
                   opt(field<&R::reservation_id>("reservation_id")))
KERNEL_OBSERVATION(BudgetUsageReported, field<&R::operation_id>("operation_id"),
                   field<&R::reservation_id>("reservation_id"), field<&R::tokens, SafeU64>("tokens"),
                   field<&R::subagents>("subagents"), field<&R::rounds>("rounds"))
KERNEL_OBSERVATION(LivePolicyChanged, TURN, field<&R::policy>("policy"), field<&R::revision, SafeU64>("revision"))
KERNEL_OBSERVATION(OperationCancelled, TURN, field<&R::operation_id>("operation_id"), field<&R::reason>("reason"),
                   nonempty(field<&R::pending_call_ids>("pending_call_ids")))
KERNEL_OBSERVATION(Suspended, TURN, field<&R::reason>("reason"), nonempty(field<&R::pending_calls>("pending_calls")))
KERNEL_OBSERVATION(Resumed, TURN, nonempty(field<&R::approved>("approved")), nonempty(field<&R::denied>("denied")))
KERNEL_OBSERVATION(ApprovalResolutionFailed, TURN, field<&R::error>("error"))
KERNEL_OBSERVATION(MemoryWritten, TURN, field<&R::record_id>("record_id"), field<&R::scope>("scope"),
                   field<&R::memory_kind>("memory_kind"), field<&R::name>("name"), field<&R::size_bytes>("size_bytes"))
KERNEL_OBSERVATION(MemoryValidationFailed, TURN, field<&R::record_id>("record_id"), field<&R::error>("error"))
KERNEL_OBSERVATION(MemoryWriteFailed, TURN, field<&R::record_id>("record_id"), field<&R::error>("error"))
KERNEL_OBSERVATION(MemoryQueried, TURN, field<&R::scope>("scope"), field<&R::query>("query"),
                   field<&R::requested_k, SafeCount>("requested_k"),
                   field<&R::requires_async_response>("requires_async_response"))
KERNEL_OBSERVATION(MemoryQueryFailed, TURN, field<&R::scope>("scope"), field<&R::query>("query"),
                   field<&R::error>("error"))
KERNEL_OBSERVATION(MemoryRecalled, TURN, field<&R::scope>("scope"), field<&R::recalls>("recalls"))
KERNEL_OBSERVATION(PromotionSuggested, TURN, field<&R::record_id>("record_id"),
                   field<&R::recall_count, SafeU64>("recall_count"))
KERNEL_OBSERVATION(PageOutArchived, TURN, field<&R::action>("action"),
                   field<&R::summary>("summary").optional().null_when_absent(), field<&R::tier>("tier"),
                   field<&R::message_count>("message_count"), opt(field<&R::archive_ref>("archive_ref")))
KERNEL_OBSERVATION(PageOutArchiveFailed, TURN, field<&R::action>("action"), field<&R::tier>("tier"),
                   field<&R::message_count>("message_count"), field<&R::error>("error"))
KERNEL_OBSERVATION(PayloadResidencyChanged, TURN, field<&R::handle_id>("handle_id"), opt(field<&R::from>("from")),
                   field<&R::to>("to"), opt(field<&R::payload_ref>("payload_ref")),
                   field<&R::original_size, SafeU64>("original_size"))
KERNEL_OBSERVATION(PayloadLoadFailed, TURN, field<&R::handle_id>("handle_id"), field<&R::error>("error"))
KERNEL_OBSERVATION(StepPublishedEffects, field<&R::effects>("effects"))

#undef TURN
#undef KERNEL_OBSERVATION

}  // namespace obs

const json::TaggedMeta& describe(json::Tag<KernelObservation>) {
  // Names in the order of the definitions above, which must match KernelObservation::v's
  // alternatives because kind_name indexes this list by v.index(). A new observation needs its
  // name at the matching position.
  static const json::TaggedMeta m = json::tagged<&KernelObservation::v>(
      "KernelObservation", "kind",
      {"compressed",
       "renewed",
       "context_budget_exceeded",
       "knowledge_swept",
       "knowledge_budget_exceeded",
       "rollbacked",
       "control_request_rejected",
       "skill_admitted",
       "capability_changed",
       "milestone_advanced",
       "milestone_blocked",
       "checkpoint_taken",
       "repeat_fuse_tripped",
       "criteria_gate_fired",
       "entropy_sample",
       "entropy_alert",
       "agent_process_changed",
       "child_supervised",
       "local_runnable_trace",
       "workflow_batch_spawned",
       "workflow_spawn_failed",
       "workflow_completed",
       "agent_preempted",
       "agent_preempt_failed",
       "round_paced",
       "workflow_nodes_submitted",
       "dynamic_workflow_plan_committed",
       "dynamic_workflow_replay_recorded",
       "nodes_rejected",
       "tool_gated",
       "signal_delivery_disposed",
       "signal_displaced",
       "signal_expired",
       "signals_pending",
       "budget_exceeded",
       "budget_usage_reported",
       "live_policy_changed",
       "operation_cancelled",
       "suspended",
       "resumed",
       "approval_resolution_failed",
       "memory_written",
       "memory_validation_failed",
       "memory_write_failed",
       "memory_queried",
       "memory_query_failed",
       "memory_recalled",
       "promotion_suggested",
       "page_out_archived",
       "page_out_archive_failed",
       "payload_residency_changed",
       "payload_load_failed",
       "step_published_effects"});
  return m;
}

// Example: a v holding its alternative at index 24 yields "round_paced".
std::string_view KernelObservation::kind_name() const { return describe(json::Tag<KernelObservation>{}).names[v.index()]; }

}  // namespace kernel::projection
