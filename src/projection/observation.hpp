// Kernel observations: what a step noticed while its transition ran (53 kinds, tagged
// by "kind"), with the records nested in them.
//
// Both written forms come from the declarations: `json::write_json` is the text the host
// reads (members in declaration order, "kind" first, f64 1.0 written 1.0, u64 in full);
// `json::to_value` / `json::canonical_bytes` the canonical value the step digest covers
// (keys sorted, integral floats as integers, a u64 above 2^53 - 1 as its decimal string,
// see `SafeU64`). Optional members are left out when absent and the lists marked so when
// empty; the one member written as null when absent is "summary" of "compressed" and of
// "page_out_archived".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "control/command.hpp"
#include "control/memory_kind.hpp"
#include "json/decode.hpp"
#include "types/loop.hpp"
#include "types/message.hpp"

namespace kernel::projection {

// Declares the records a kernel step reports as observations, the smaller records and enums nested
// in them, and KernelObservation, one std::variant that holds exactly one record. Every type is a
// plain aggregate with defaulted member-wise equality, so two observations are equal only when
// they hold the same alternative with equal members in the same order. The types hold no reading
// or writing code; the describe overloads, chosen by the json::Tag of a type, return the metadata
// the json layer uses instead. A new kind needs a record in obs, an alias and a variant
// alternative in KernelObservation, and a describe declaration in obs, and these lists keep one
// order.
enum class CompactionAction : std::uint8_t { None = 0, SnipCompact = 1, MicroCompact = 2, ContextCollapse = 3, AutoCompact = 4 };
// Used here only by ContextBudgetExceeded, whose overflow_kind starts at FixedContext (0).
enum class OverflowKind : std::uint8_t { FixedContext = 0, ProtectedTail = 1 };
// The kinds listed in LocalRunnableTrace; the explicit numbers set each enumerator's integer
// value, so reordering these lines would not renumber them.
enum class LocalRunnableKind : std::uint8_t {
  WorkflowNode = 0,
  NestedTask = 1,
  TimerWaiter = 2,
  MessageWaiter = 3,
  EventWaiter = 4,
};
// Status of a WorkflowNodeOutcome, which starts at Completed (0) when default-constructed.
enum class NodeOutcomeStatus : std::uint8_t { Completed = 0, CompletedPartial = 1, Failed = 2, SkippedUpstreamFailed = 3 };

// The reason a Rollbacked record may carry, written through a TaggedMeta like KernelObservation; a
// default-constructed value holds FatalToolError with two empty strings, because std::variant
// default-constructs its first alternative.
struct RollbackReason {
  struct FatalToolError {
    std::string tool_name;
    std::string error;
    bool operator==(const FatalToolError&) const = default;
  };
  struct GovernanceDenied {
    std::string tool_name;
    std::string reason;
    bool operator==(const GovernanceDenied&) const = default;
  };
  struct ProviderFailure {
    std::string error;
    bool operator==(const ProviderFailure&) const = default;
  };
  // Timeout and UserInterrupt have no members, so any two values of the same one of these
  // alternatives compare equal.
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct UserInterrupt {
    bool operator==(const UserInterrupt&) const = default;
  };
  struct MalformedReplay {
    std::string reason;
    bool operator==(const MalformedReplay&) const = default;
  };
  // Equality checks the active alternative before the members, so a FatalToolError and a
  // GovernanceDenied holding the same two strings are still unequal.
  std::variant<FatalToolError, GovernanceDenied, ProviderFailure, Timeout, UserInterrupt, MalformedReplay> v;
  bool operator==(const RollbackReason&) const = default;
};

// One entry of LocalRunnableTrace.runnable; a default entry is a WorkflowNode with an empty id and
// rank 0.
struct LocalRunnable {
  std::string id;
  LocalRunnableKind kind = LocalRunnableKind::WorkflowNode;
  // A full u64: a rank of 2^53 (9007199254740992) appears as that number in the host text but as
  // the string "9007199254740992" in the canonical value, while 2^53 - 1 stays a number in both.
  std::uint64_t source_rank = 0;
  bool operator==(const LocalRunnable&) const = default;
};

// The optional judge_match of WorkflowSpawnInfo; both sides are plain strings, so an unset side is
// empty rather than absent.
struct JudgeMatch {
  std::string left;
  std::string right;
  bool operator==(const JudgeMatch&) const = default;
};

// One spawned node in WorkflowBatchSpawned.nodes. The plain strings have no absent state, so an
// unset role is an empty string, whereas model_hint, reducer and the limits keep not-set apart
// from set-to-empty or set-to-zero.
struct WorkflowSpawnInfo {
  std::string agent_id;
  std::string goal;
  std::string role;
  std::string isolation;
  std::string context_inheritance;
  std::optional<std::string> model_hint;
  std::string trust = "trusted";  // the trust of a node whose record names none
  // Kept as a whole json::Json tree, so equality compares the full schema value.
  std::optional<json::Json> output_schema;
  std::optional<std::string> reducer;
  std::vector<std::string> input_agent_ids;
  std::optional<JudgeMatch> judge_match;
  std::optional<std::uint64_t> loop_max_iters;
  std::vector<std::string> classify_labels;
  std::optional<std::uint64_t> token_budget;
  // The only limit held as u32 here; a turn limit above 4294967295 cannot be stored, while
  // token_budget and max_wall_ms take any u64.
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint64_t> max_wall_ms;
  bool operator==(const WorkflowSpawnInfo&) const = default;
};

// Budget snapshot that WorkflowBatchSpawned may carry. Each remaining value is stored, not
// computed, so a record with nodes_max 10 and nodes_used 3 carries 7 only if 7 was put there; an
// absent max stays distinct from a max of 0.
struct WorkflowBudget {
  std::uint64_t nodes_used = 0;
  std::optional<std::uint64_t> nodes_max;
  std::optional<std::uint64_t> nodes_remaining;
  std::uint64_t running_subagents = 0;
  std::optional<std::uint64_t> max_concurrent_subagents;
  std::optional<std::uint64_t> concurrency_remaining;
  std::uint64_t tokens_used = 0;
  std::optional<std::uint64_t> tokens_max;
  std::optional<std::uint64_t> tokens_remaining;
  bool operator==(const WorkflowBudget&) const = default;
};

// How one workflow node ended, recorded when the workflow ends.
struct WorkflowNodeOutcome {
  std::string node_id;
  // termination and output are independent optionals, so the type lets a Failed outcome still hold
  // a final message and a Completed one hold none.
  NodeOutcomeStatus status = NodeOutcomeStatus::Completed;
  std::optional<types::TerminationReason> termination;
  std::optional<types::CoreMessage> output;  // the node's final message
  bool operator==(const WorkflowNodeOutcome&) const = default;
};

// Tenant and namespace pair shared by MemoryWritten, MemoryQueried, MemoryQueryFailed and
// MemoryRecalled; both parts are plain strings and may be empty.
struct MemoryScope {
  std::string tenant_id;
  // The trailing underscore is needed because namespace is a C++ keyword.
  std::string namespace_;  // "namespace" on the wire
  bool operator==(const MemoryScope&) const = default;
};

// One entry of MemoryRecalled.recalls; both counters are full u64 values, so the large-value rule
// of the canonical form applies to them.
struct MemoryRecallLifecycle {
  std::string record_id;
  std::uint64_t recall_count = 0;
  std::uint64_t last_recalled_at = 0;
  bool operator==(const MemoryRecallLifecycle&) const = default;
};

// Entry of StepPublishedEffects.effects; kind is a free string rather than an enum, so any name
// given is kept as is.
struct PublishedEffectRef {
  std::string effect_id;
  std::string kind;  // the effect kind's name
  bool operator==(const PublishedEffectRef&) const = default;
};

using Strings = std::vector<std::string>;

// The records of the 53 observation kinds (named `KernelObservation::X` as well).
namespace obs {

struct Compressed {
  std::uint32_t turn = 0;
  CompactionAction action = CompactionAction::None;
  double rho_after = 0;
  std::optional<std::string> summary;
  std::uint32_t archived_count = 0;
  std::optional<std::uint64_t> invalidates_prefix_at;
  bool operator==(const Compressed&) const = default;
};
// Carries a sprint number instead of a turn.
struct Renewed {
  std::uint32_t sprint = 0;
  bool operator==(const Renewed&) const = default;
};
// Token counts here are u32, unlike the u64 tokens of BudgetUsageReported and WorkflowBudget.
struct ContextBudgetExceeded {
  std::uint32_t turn = 0;
  OverflowKind overflow_kind = OverflowKind::FixedContext;
  std::uint32_t required_tokens = 0;
  std::uint32_t max_tokens = 0;
  bool operator==(const ContextBudgetExceeded&) const = default;
};
// removed_keys is compared element by element, so the same keys in another order make two records
// unequal.
struct KnowledgeSwept {
  std::uint32_t turn = 0;
  Strings removed_keys;
  std::uint32_t tokens_freed = 0;
  bool operator==(const KnowledgeSwept&) const = default;
};
struct KnowledgeBudgetExceeded {
  std::uint32_t turn = 0;
  std::uint32_t used = 0;
  std::uint32_t budget = 0;
  bool operator==(const KnowledgeBudgetExceeded&) const = default;
};
// reason is optional, so a rollback can be reported with no RollbackReason; checkpoint_history_len
// is a separate count from CheckpointTaken.history_len.
struct Rollbacked {
  std::uint32_t turn = 0;
  std::uint32_t checkpoint_history_len = 0;
  std::optional<RollbackReason> reason;
  bool operator==(const Rollbacked&) const = default;
};
// subject is optional but reason is a plain string, so a rejection always has a reason member,
// possibly empty.
struct ControlRequestRejected {
  std::uint32_t turn = 0;
  std::string operation;
  std::optional<std::string> subject;
  std::string reason;
  bool operator==(const ControlRequestRejected&) const = default;
};
// An absent expires_at_turn stays distinct from expiry at turn 0.
struct SkillAdmitted {
  std::uint32_t turn = 0;
  std::string name;
  std::optional<std::uint32_t> expires_at_turn;
  bool operator==(const SkillAdmitted&) const = default;
};
// The two lists and the five optional strings are independent, so one record can carry list
// changes, one capability's details, or both.
struct CapabilityChanged {
  std::uint32_t turn = 0;
  Strings added;
  Strings removed;
  std::optional<std::string> change_kind;
  std::optional<std::string> capability_id;
  std::optional<std::string> version;
  std::optional<std::string> mounted_by;
  std::optional<std::string> mount_reason;
  bool operator==(const CapabilityChanged&) const = default;
};
// capabilities_unlocked may be empty; it is an ordinary list compared in order.
struct MilestoneAdvanced {
  std::uint32_t turn = 0;
  std::string phase_id;
  Strings capabilities_unlocked;
  bool operator==(const MilestoneAdvanced&) const = default;
};
struct MilestoneBlocked {
  std::uint32_t turn = 0;
  std::string phase_id;
  std::string reason;
  bool operator==(const MilestoneBlocked&) const = default;
};
struct CheckpointTaken {
  std::uint32_t turn = 0;
  std::uint32_t history_len = 0;
  bool operator==(const CheckpointTaken&) const = default;
};
// count is a u32 and action a free string, not an enum.
struct RepeatFuseTripped {
  std::uint32_t turn = 0;
  std::string signature;
  std::uint32_t count = 0;
  std::string action;
  bool operator==(const RepeatFuseTripped&) const = default;
};
// criteria keeps its given order for equality.
struct CriteriaGateFired {
  std::uint32_t turn = 0;
  Strings criteria;
  bool operator==(const CriteriaGateFired&) const = default;
};
// All four rates are doubles: a score of 2.0 is written 2.0 in the host text and 2 in the
// canonical value. rollbacks_in_window and window_turns are u32 counts.
struct EntropySample {
  std::uint32_t turn = 0;
  double score = 0;
  double rho = 0;
  double repeat_pressure = 0;
  double failure_rate = 0;
  std::uint32_t rollbacks_in_window = 0;
  std::uint32_t window_turns = 0;
  bool operator==(const EntropySample&) const = default;
};
// Both score and threshold are stored; nothing in the type requires score to reach threshold.
struct EntropyAlert {
  std::uint32_t turn = 0;
  double score = 0;
  double threshold = 0;
  bool operator==(const EntropyAlert&) const = default;
};
// state and result_termination are free strings, not enums, so their allowed values are not
// checked by the type.
struct AgentProcessChanged {
  std::uint32_t turn = 0;
  std::string agent_id;
  std::string parent_task_id;
  std::string role;
  std::string isolation;
  std::string context_inheritance;
  std::string state;
  Strings permitted_capability_ids;
  std::optional<std::string> result_termination;
  bool operator==(const AgentProcessChanged&) const = default;
};
// terminal and relaunched are independent flags; the type allows any of the four combinations.
struct ChildSupervised {
  std::uint32_t turn = 0;
  std::string task_id;
  std::uint32_t attempt = 0;
  std::string strategy;
  std::string reason;
  bool terminal = false;
  bool relaunched = false;
  bool operator==(const ChildSupervised&) const = default;
};
// runnable keeps the producer's order, and equality depends on that order.
struct LocalRunnableTrace {
  std::uint32_t turn = 0;
  std::vector<LocalRunnable> runnable;
  bool operator==(const LocalRunnableTrace&) const = default;
};
// budget is optional, so a batch can be reported without a WorkflowBudget snapshot.
struct WorkflowBatchSpawned {
  std::uint32_t turn = 0;
  std::vector<WorkflowSpawnInfo> nodes;
  std::optional<WorkflowBudget> budget;
  bool operator==(const WorkflowBatchSpawned&) const = default;
};
struct WorkflowSpawnFailed {
  std::uint32_t turn = 0;
  std::string error;
  bool operator==(const WorkflowSpawnFailed&) const = default;
};
// node_outcomes holds one WorkflowNodeOutcome per entry, compared in order.
struct WorkflowCompleted {
  std::uint32_t turn = 0;
  std::vector<WorkflowNodeOutcome> node_outcomes;
  bool operator==(const WorkflowCompleted&) const = default;
};
// AgentPreempted and AgentPreemptFailed share agent_ids and reason; only the failed form adds
// error.
struct AgentPreempted {
  std::uint32_t turn = 0;
  Strings agent_ids;
  std::string reason;
  bool operator==(const AgentPreempted&) const = default;
};
struct AgentPreemptFailed {
  std::uint32_t turn = 0;
  Strings agent_ids;
  std::string reason;
  std::string error;
  bool operator==(const AgentPreemptFailed&) const = default;
};
// decision is a types::PaceDecision held by value and compared with its own equality.
struct RoundPaced {
  std::uint32_t turn = 0;
  std::uint32_t round = 0;
  types::PaceDecision decision;
  bool operator==(const RoundPaced&) const = default;
};
// base and count are both u32; submitter is optional.
struct WorkflowNodesSubmitted {
  std::uint32_t turn = 0;
  std::uint32_t base = 0;
  std::uint32_t count = 0;
  std::optional<std::string> submitter;
  bool operator==(const WorkflowNodesSubmitted&) const = default;
};
// dependencies is a list of lists, one Strings per entry; the type itself does not tie its length
// to node_ids, prompt_fingerprints or replay.
struct DynamicWorkflowPlanCommitted {
  std::uint32_t turn = 0;
  std::string run_id;
  std::uint32_t sequence = 0;
  Strings node_ids;
  std::vector<Strings> dependencies;
  Strings prompt_fingerprints;
  Strings replay;
  bool operator==(const DynamicWorkflowPlanCommitted&) const = default;
};
// Every member except termination is a plain string, so an unset result_digest is empty rather
// than absent.
struct DynamicWorkflowReplayRecorded {
  std::uint32_t turn = 0;
  std::string run_id;
  std::uint32_t sequence = 0;
  std::string node_id;
  std::string prompt_fingerprint;
  std::string status;
  std::string replay;
  std::string result_digest;
  std::optional<std::string> termination;
  bool operator==(const DynamicWorkflowReplayRecorded&) const = default;
};
struct NodesRejected {
  std::uint32_t turn = 0;
  std::uint32_t node_index = 0;
  std::string reason;
  bool operator==(const NodesRejected&) const = default;
};
struct ToolGated {
  std::uint32_t turn = 0;
  std::string call_id;
  std::string tool;
  std::string reason;
  bool operator==(const ToolGated&) const = default;
};
// attempt and queue_depth are u32; disposition is a free string.
struct SignalDeliveryDisposed {
  std::uint32_t turn = 0;
  std::string operation_id;
  std::string delivery_id;
  std::uint32_t attempt = 0;
  std::string signal_id;
  std::string disposition;
  std::uint32_t queue_depth = 0;
  bool operator==(const SignalDeliveryDisposed&) const = default;
};
struct SignalDisplaced {
  std::uint32_t turn = 0;
  std::string admitted_signal_id;
  std::string displaced_signal_id;
  std::uint32_t queue_depth = 0;
  bool operator==(const SignalDisplaced&) const = default;
};
struct SignalExpired {
  std::uint32_t turn = 0;
  std::string signal_id;
  std::uint32_t queue_depth = 0;
  bool operator==(const SignalExpired&) const = default;
};
struct SignalsPending {
  std::uint32_t turn = 0;
  std::uint32_t depth = 0;
  bool operator==(const SignalsPending&) const = default;
};
// reservation_id is optional here but a plain string in BudgetUsageReported.
struct BudgetExceeded {
  std::uint32_t turn = 0;
  std::string budget;
  std::string operation_id;
  std::optional<std::string> reservation_id;
  bool operator==(const BudgetExceeded&) const = default;
};
// Unlike most kinds this carries no turn; tokens is a u64 while subagents and rounds are u32.
struct BudgetUsageReported {
  std::string operation_id;
  std::string reservation_id;
  std::uint64_t tokens = 0;
  std::uint32_t subagents = 0;
  std::uint32_t rounds = 0;
  bool operator==(const BudgetUsageReported&) const = default;
};
// revision is a full u64, so a revision above 2^53 - 1 becomes a decimal string in the canonical
// value.
struct LivePolicyChanged {
  std::uint32_t turn = 0;
  std::string policy;
  std::uint64_t revision = 0;
  bool operator==(const LivePolicyChanged&) const = default;
};
struct OperationCancelled {
  std::uint32_t turn = 0;
  std::string operation_id;
  // The braces value-initialize the reason, so two default-constructed records compare equal
  // instead of reading an indeterminate value.
  control::CancelReason reason{};
  Strings pending_call_ids;
  bool operator==(const OperationCancelled&) const = default;
};
// pending_calls keeps its order, and equality depends on it.
struct Suspended {
  std::uint32_t turn = 0;
  std::string reason;
  Strings pending_calls;
  bool operator==(const Suspended&) const = default;
};
// approved and denied are separate lists; the type does not stop one id from appearing in both.
struct Resumed {
  std::uint32_t turn = 0;
  Strings approved;
  Strings denied;
  bool operator==(const Resumed&) const = default;
};
struct ApprovalResolutionFailed {
  std::uint32_t turn = 0;
  std::string error;
  bool operator==(const ApprovalResolutionFailed&) const = default;
};
struct MemoryWritten {
  std::uint32_t turn = 0;
  std::string record_id;
  MemoryScope scope;
  // Value-initialized like OperationCancelled::reason, for the same reason.
  control::MemoryKind memory_kind{};
  std::string name;
  std::uint32_t size_bytes = 0;
  bool operator==(const MemoryWritten&) const = default;
};
struct MemoryValidationFailed {
  std::uint32_t turn = 0;
  std::string record_id;
  std::string error;
  bool operator==(const MemoryValidationFailed&) const = default;
};
struct MemoryWriteFailed {
  std::uint32_t turn = 0;
  std::string record_id;
  std::string error;
  bool operator==(const MemoryWriteFailed&) const = default;
};
// requested_k is a u64; requires_async_response defaults to false.
struct MemoryQueried {
  std::uint32_t turn = 0;
  MemoryScope scope;
  std::string query;
  std::uint64_t requested_k = 0;
  bool requires_async_response = false;
  bool operator==(const MemoryQueried&) const = default;
};
struct MemoryQueryFailed {
  std::uint32_t turn = 0;
  MemoryScope scope;
  std::string query;
  std::string error;
  bool operator==(const MemoryQueryFailed&) const = default;
};
// recalls may be empty; each entry carries its own record_id.
struct MemoryRecalled {
  std::uint32_t turn = 0;
  MemoryScope scope;
  std::vector<MemoryRecallLifecycle> recalls;
  bool operator==(const MemoryRecalled&) const = default;
};
struct PromotionSuggested {
  std::uint32_t turn = 0;
  std::string record_id;
  std::uint64_t recall_count = 0;
  bool operator==(const PromotionSuggested&) const = default;
};
// summary and archive_ref are independent optionals; PageOutArchiveFailed below has neither,
// carrying error instead.
struct PageOutArchived {
  std::uint32_t turn = 0;
  CompactionAction action = CompactionAction::None;
  std::optional<std::string> summary;
  std::string tier;
  std::uint32_t message_count = 0;
  std::optional<std::string> archive_ref;
  bool operator==(const PageOutArchived&) const = default;
};
struct PageOutArchiveFailed {
  std::uint32_t turn = 0;
  CompactionAction action = CompactionAction::None;
  std::string tier;
  std::uint32_t message_count = 0;
  std::string error;
  bool operator==(const PageOutArchiveFailed&) const = default;
};
// from is optional but to is a plain string, so a record always names a destination, possibly
// empty; original_size is a u64.
struct PayloadResidencyChanged {
  std::uint32_t turn = 0;
  std::string handle_id;
  std::optional<std::string> from;
  std::string to;
  std::optional<std::string> payload_ref;
  std::uint64_t original_size = 0;
  bool operator==(const PayloadResidencyChanged&) const = default;
};
struct PayloadLoadFailed {
  std::uint32_t turn = 0;
  std::string handle_id;
  std::string error;
  bool operator==(const PayloadLoadFailed&) const = default;
};
// Carries no turn; effects may be empty.
struct StepPublishedEffects {
  std::vector<PublishedEffectRef> effects;
  bool operator==(const StepPublishedEffects&) const = default;
};

}  // namespace obs

// Wraps the 53 records in one variant; the aliases let each record also be named as
// KernelObservation::X.
struct KernelObservation {
  using Compressed = obs::Compressed;
  using Renewed = obs::Renewed;
  using ContextBudgetExceeded = obs::ContextBudgetExceeded;
  using KnowledgeSwept = obs::KnowledgeSwept;
  using KnowledgeBudgetExceeded = obs::KnowledgeBudgetExceeded;
  using Rollbacked = obs::Rollbacked;
  using ControlRequestRejected = obs::ControlRequestRejected;
  using SkillAdmitted = obs::SkillAdmitted;
  using CapabilityChanged = obs::CapabilityChanged;
  using MilestoneAdvanced = obs::MilestoneAdvanced;
  using MilestoneBlocked = obs::MilestoneBlocked;
  using CheckpointTaken = obs::CheckpointTaken;
  using RepeatFuseTripped = obs::RepeatFuseTripped;
  using CriteriaGateFired = obs::CriteriaGateFired;
  using EntropySample = obs::EntropySample;
  using EntropyAlert = obs::EntropyAlert;
  using AgentProcessChanged = obs::AgentProcessChanged;
  using ChildSupervised = obs::ChildSupervised;
  using LocalRunnableTrace = obs::LocalRunnableTrace;
  using WorkflowBatchSpawned = obs::WorkflowBatchSpawned;
  using WorkflowSpawnFailed = obs::WorkflowSpawnFailed;
  using WorkflowCompleted = obs::WorkflowCompleted;
  using AgentPreempted = obs::AgentPreempted;
  using AgentPreemptFailed = obs::AgentPreemptFailed;
  using RoundPaced = obs::RoundPaced;
  using WorkflowNodesSubmitted = obs::WorkflowNodesSubmitted;
  using DynamicWorkflowPlanCommitted = obs::DynamicWorkflowPlanCommitted;
  using DynamicWorkflowReplayRecorded = obs::DynamicWorkflowReplayRecorded;
  using NodesRejected = obs::NodesRejected;
  using ToolGated = obs::ToolGated;
  using SignalDeliveryDisposed = obs::SignalDeliveryDisposed;
  using SignalDisplaced = obs::SignalDisplaced;
  using SignalExpired = obs::SignalExpired;
  using SignalsPending = obs::SignalsPending;
  using BudgetExceeded = obs::BudgetExceeded;
  using BudgetUsageReported = obs::BudgetUsageReported;
  using LivePolicyChanged = obs::LivePolicyChanged;
  using OperationCancelled = obs::OperationCancelled;
  using Suspended = obs::Suspended;
  using Resumed = obs::Resumed;
  using ApprovalResolutionFailed = obs::ApprovalResolutionFailed;
  using MemoryWritten = obs::MemoryWritten;
  using MemoryValidationFailed = obs::MemoryValidationFailed;
  using MemoryWriteFailed = obs::MemoryWriteFailed;
  using MemoryQueried = obs::MemoryQueried;
  using MemoryQueryFailed = obs::MemoryQueryFailed;
  using MemoryRecalled = obs::MemoryRecalled;
  using PromotionSuggested = obs::PromotionSuggested;
  using PageOutArchived = obs::PageOutArchived;
  using PageOutArchiveFailed = obs::PageOutArchiveFailed;
  using PayloadResidencyChanged = obs::PayloadResidencyChanged;
  using PayloadLoadFailed = obs::PayloadLoadFailed;
  using StepPublishedEffects = obs::StepPublishedEffects;

  // A default-constructed KernelObservation holds a Compressed with zero and None members, because
  // the variant builds its first alternative.
  std::variant<Compressed, Renewed, ContextBudgetExceeded, KnowledgeSwept, KnowledgeBudgetExceeded, Rollbacked,
               ControlRequestRejected, SkillAdmitted, CapabilityChanged, MilestoneAdvanced, MilestoneBlocked,
               CheckpointTaken, RepeatFuseTripped, CriteriaGateFired, EntropySample, EntropyAlert, AgentProcessChanged,
               ChildSupervised, LocalRunnableTrace, WorkflowBatchSpawned, WorkflowSpawnFailed, WorkflowCompleted,
               AgentPreempted, AgentPreemptFailed, RoundPaced, WorkflowNodesSubmitted, DynamicWorkflowPlanCommitted,
               DynamicWorkflowReplayRecorded, NodesRejected, ToolGated, SignalDeliveryDisposed, SignalDisplaced,
               SignalExpired, SignalsPending, BudgetExceeded, BudgetUsageReported, LivePolicyChanged,
               OperationCancelled, Suspended, Resumed, ApprovalResolutionFailed, MemoryWritten, MemoryValidationFailed,
               MemoryWriteFailed, MemoryQueried, MemoryQueryFailed, MemoryRecalled, PromotionSuggested, PageOutArchived,
               PageOutArchiveFailed, PayloadResidencyChanged, PayloadLoadFailed, StepPublishedEffects>
      v;
  // Compares the alternative index first, so two kinds with identical member values are never
  // equal.
  bool operator==(const KernelObservation&) const = default;

  // The kind's name, e.g. "entropy_alert".
  std::string_view kind_name() const;
};

// Each describe overload is chosen by the empty json::Tag argument alone; the four enums return
// UnitsMeta.
const json::UnitsMeta& describe(json::Tag<CompactionAction>);
const json::UnitsMeta& describe(json::Tag<OverflowKind>);
const json::UnitsMeta& describe(json::Tag<LocalRunnableKind>);
const json::UnitsMeta& describe(json::Tag<NodeOutcomeStatus>);
// Records return RecordMeta; FatalToolError, GovernanceDenied, ProviderFailure and MalformedReplay
// have overloads here, as does each other nested record.
const json::RecordMeta& describe(json::Tag<RollbackReason::FatalToolError>);
const json::RecordMeta& describe(json::Tag<RollbackReason::GovernanceDenied>);
const json::RecordMeta& describe(json::Tag<RollbackReason::ProviderFailure>);
const json::RecordMeta& describe(json::Tag<RollbackReason::MalformedReplay>);
// The two variant-holding types, RollbackReason and KernelObservation, return TaggedMeta.
const json::TaggedMeta& describe(json::Tag<RollbackReason>);
const json::RecordMeta& describe(json::Tag<LocalRunnable>);
const json::RecordMeta& describe(json::Tag<JudgeMatch>);
const json::RecordMeta& describe(json::Tag<WorkflowSpawnInfo>);
const json::RecordMeta& describe(json::Tag<WorkflowBudget>);
const json::RecordMeta& describe(json::Tag<WorkflowNodeOutcome>);
const json::RecordMeta& describe(json::Tag<MemoryScope>);
const json::RecordMeta& describe(json::Tag<MemoryRecallLifecycle>);
const json::RecordMeta& describe(json::Tag<PublishedEffectRef>);
const json::TaggedMeta& describe(json::Tag<KernelObservation>);

// Declared beside the records, where the framework finds them.
namespace obs {
// An unqualified call such as describe(json::Tag<obs::Compressed>{}) looks in namespace obs
// through argument-dependent lookup, because obs is associated with the template argument; the
// macro expands to one such declaration per record.
#define KERNEL_OBSERVATION_DESCRIBE(T) const json::RecordMeta& describe(json::Tag<T>);
// One line per alternative of KernelObservation::v, in the variant's order; the macro is undefined
// after the last line so its name does not leak past this list.
KERNEL_OBSERVATION_DESCRIBE(Compressed)
KERNEL_OBSERVATION_DESCRIBE(Renewed)
KERNEL_OBSERVATION_DESCRIBE(ContextBudgetExceeded)
KERNEL_OBSERVATION_DESCRIBE(KnowledgeSwept)
KERNEL_OBSERVATION_DESCRIBE(KnowledgeBudgetExceeded)
KERNEL_OBSERVATION_DESCRIBE(Rollbacked)
KERNEL_OBSERVATION_DESCRIBE(ControlRequestRejected)
KERNEL_OBSERVATION_DESCRIBE(SkillAdmitted)
KERNEL_OBSERVATION_DESCRIBE(CapabilityChanged)
KERNEL_OBSERVATION_DESCRIBE(MilestoneAdvanced)
KERNEL_OBSERVATION_DESCRIBE(MilestoneBlocked)
KERNEL_OBSERVATION_DESCRIBE(CheckpointTaken)
KERNEL_OBSERVATION_DESCRIBE(RepeatFuseTripped)
KERNEL_OBSERVATION_DESCRIBE(CriteriaGateFired)
KERNEL_OBSERVATION_DESCRIBE(EntropySample)
KERNEL_OBSERVATION_DESCRIBE(EntropyAlert)
KERNEL_OBSERVATION_DESCRIBE(AgentProcessChanged)
KERNEL_OBSERVATION_DESCRIBE(ChildSupervised)
KERNEL_OBSERVATION_DESCRIBE(LocalRunnableTrace)
KERNEL_OBSERVATION_DESCRIBE(WorkflowBatchSpawned)
KERNEL_OBSERVATION_DESCRIBE(WorkflowSpawnFailed)
KERNEL_OBSERVATION_DESCRIBE(WorkflowCompleted)
KERNEL_OBSERVATION_DESCRIBE(AgentPreempted)
KERNEL_OBSERVATION_DESCRIBE(AgentPreemptFailed)
KERNEL_OBSERVATION_DESCRIBE(RoundPaced)
KERNEL_OBSERVATION_DESCRIBE(WorkflowNodesSubmitted)
KERNEL_OBSERVATION_DESCRIBE(DynamicWorkflowPlanCommitted)
KERNEL_OBSERVATION_DESCRIBE(DynamicWorkflowReplayRecorded)
KERNEL_OBSERVATION_DESCRIBE(NodesRejected)
KERNEL_OBSERVATION_DESCRIBE(ToolGated)
KERNEL_OBSERVATION_DESCRIBE(SignalDeliveryDisposed)
KERNEL_OBSERVATION_DESCRIBE(SignalDisplaced)
KERNEL_OBSERVATION_DESCRIBE(SignalExpired)
KERNEL_OBSERVATION_DESCRIBE(SignalsPending)
KERNEL_OBSERVATION_DESCRIBE(BudgetExceeded)
KERNEL_OBSERVATION_DESCRIBE(BudgetUsageReported)
KERNEL_OBSERVATION_DESCRIBE(LivePolicyChanged)
KERNEL_OBSERVATION_DESCRIBE(OperationCancelled)
KERNEL_OBSERVATION_DESCRIBE(Suspended)
KERNEL_OBSERVATION_DESCRIBE(Resumed)
KERNEL_OBSERVATION_DESCRIBE(ApprovalResolutionFailed)
KERNEL_OBSERVATION_DESCRIBE(MemoryWritten)
KERNEL_OBSERVATION_DESCRIBE(MemoryValidationFailed)
KERNEL_OBSERVATION_DESCRIBE(MemoryWriteFailed)
KERNEL_OBSERVATION_DESCRIBE(MemoryQueried)
KERNEL_OBSERVATION_DESCRIBE(MemoryQueryFailed)
KERNEL_OBSERVATION_DESCRIBE(MemoryRecalled)
KERNEL_OBSERVATION_DESCRIBE(PromotionSuggested)
KERNEL_OBSERVATION_DESCRIBE(PageOutArchived)
KERNEL_OBSERVATION_DESCRIBE(PageOutArchiveFailed)
KERNEL_OBSERVATION_DESCRIBE(PayloadResidencyChanged)
KERNEL_OBSERVATION_DESCRIBE(PayloadLoadFailed)
KERNEL_OBSERVATION_DESCRIBE(StepPublishedEffects)
#undef KERNEL_OBSERVATION_DESCRIBE
}  // namespace obs

}  // namespace kernel::projection
