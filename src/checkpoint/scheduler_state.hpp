// The scheduler's part of a checkpoint's logical state: the run's agent spec
// and counters, the task control states with their wait sets, supervision, budget
// grants and mailboxes, task attempts, the workflow graph, queued signals, milestone and
// entropy state, local channels and object descriptors. Members that name an enumeration
// value (task lifecycles, wait modes, child roles, node kinds and statuses, signal names)
// keep a name this kernel does not know; the rebuild refuses it.
//
// The task table's own IPC, supervision and object records are read here as they are
// (declared in the scheduler room); the checkpoint road's reading of them, and of the
// enumerations named above that declare no names of their own, is declared below in
// their namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "checkpoint/runtime_records.hpp"
#include "control/workflow.hpp"
#include "orchestration/records.hpp"
#include "json/decode.hpp"
#include "scheduler/tasks.hpp"
#include "signals/event.hpp"
#include "types/budget.hpp"
#include "types/capability.hpp"
#include "types/loop.hpp"
#include "types/message.hpp"
#include "wire/branded.hpp"
#include "wire/numeric.hpp"

namespace kernel::scheduler {
const json::UnitsMeta& describe(json::Tag<RunnableCause>);
const json::UnitsMeta& describe(json::Tag<WaitMode>);
const json::RecordMeta& describe(json::Tag<MailboxMessage>);
const json::RecordMeta& describe(json::Tag<Mailbox>);
const json::RecordMeta& describe(json::Tag<Channel>);
const json::RecordMeta& describe(json::Tag<ObjectDescriptor>);
const json::RecordMeta& describe(json::Tag<SupervisionPolicy>);
const json::RecordMeta& describe(json::Tag<SupervisionEvent>);
const json::RecordMeta& describe(json::Tag<ChildBudgetGrant>);
}  // namespace kernel::scheduler

namespace kernel::orchestration {
const json::UnitsMeta& describe(json::Tag<NodeStatus>);
const json::UnitsMeta& describe(json::Tag<NodeKindTag>);
}  // namespace kernel::orchestration

namespace kernel::checkpoint {

// A task's lifecycle as a checkpoint names it: each live state, and every finished one as
// done (its termination reason rides beside it).
enum class TaskPhase : std::uint8_t { PendingLaunch = 0, Starting = 1, Ready = 2, Running = 3, Suspended = 4, Done = 5 };

// The phase of a live lifecycle, and the live lifecycle of a phase other than done.
TaskPhase phase_of(types::TaskLifecycle l);
std::optional<types::TaskLifecycle> live_lifecycle(TaskPhase p);

// One condition of a wait set, tag "kind"; each variant carries one field.
struct TaskWaitConditionState {
  struct Effect {
    wire::EffectId effect_id;
    bool operator==(const Effect&) const = default;
  };
  struct Child {
    wire::TaskId task_id;
    bool operator==(const Child&) const = default;
  };
  struct Children {
    std::vector<wire::TaskId> task_ids;
    bool operator==(const Children&) const = default;
  };
  struct Approval {
    std::string approval_id;
    bool operator==(const Approval&) const = default;
  };
  struct Signal {
    std::string filter;
    bool operator==(const Signal&) const = default;
  };
  struct Timer {
    std::uint64_t deadline_ms = 0;
    bool operator==(const Timer&) const = default;
  };
  struct Channel {
    std::string channel_id;
    bool operator==(const Channel&) const = default;
  };
  struct Resource {
    std::string resource_key;
    bool operator==(const Resource&) const = default;
  };
  struct External {
    std::string subscription_id;
    bool operator==(const External&) const = default;
  };
  std::variant<Effect, Child, Children, Approval, Signal, Timer, Channel, Resource, External> v;
  bool operator==(const TaskWaitConditionState&) const = default;
};

struct TaskWaitSetState {
  json::Named<scheduler::WaitMode> mode;
  std::vector<TaskWaitConditionState> conditions;
  std::vector<std::uint32_t> satisfied;
  bool operator==(const TaskWaitSetState&) const = default;
};

struct ChildProcessState {
  json::Named<control::AgentRole> role;
  json::Named<control::Isolation> isolation;
  json::Named<control::ContextInheritance> context_inheritance;
  std::optional<wire::BoundedJson> join_result;
  bool operator==(const ChildProcessState&) const = default;
};

struct TaskControlState {
  wire::TaskId task_id;
  std::optional<wire::TaskId> parent_task_id;
  json::Named<TaskPhase> lifecycle;
  scheduler::RunnableCause runnable_cause = scheduler::RunnableCause::NestedTask;
  std::optional<json::Named<types::TerminationReason>> termination;
  std::optional<TaskWaitSetState> wait_set;
  std::vector<std::string> capability_ids;
  std::vector<types::Capability> capabilities;
  std::optional<ChildProcessState> process;
  scheduler::SupervisionPolicy supervision;
  std::vector<scheduler::SupervisionEvent> supervision_events;
  std::uint64_t tokens_used = 0;
  std::uint32_t turns_used = 0;
  std::optional<types::ResourceBudget> child_budget_remaining;
  std::optional<scheduler::ChildBudgetGrant> budget_grant;
  scheduler::Mailbox mailbox;
  bool operator==(const TaskControlState&) const = default;
};

struct TaskAttemptState {
  wire::TaskId task_id;
  wire::AttemptId attempt_id;
  bool operator==(const TaskAttemptState&) const = default;
};

struct WorkflowNodeState {
  wire::NodeId node_id;
  control::LogicalTask task;
  std::vector<wire::NodeId> depends_on;
  std::optional<control::LogicalAgentSpec> run_spec;
  json::Named<orchestration::NodeKindTag> kind;
  json::Named<orchestration::NodeStatus> status;
  std::optional<std::string> active_agent_id;
  std::uint32_t iterations_completed = 0;
  // The node's place in the ready queue: when it became ready (on the graph's ready clock)
  // and, while ready, the sequence of its queue entry. Written only while non-zero.
  std::uint64_t ready_stamp = 0;
  std::uint64_t ready_sequence = 0;
  bool operator==(const WorkflowNodeState&) const = default;
};

struct WorkflowGraphState {
  wire::WorkflowId workflow_id;
  std::vector<WorkflowNodeState> nodes;
  // The graph's push sequence and ready clock, written only while non-zero. A graph
  // state without them rebuilds its ready queue from nothing.
  std::uint64_t push_sequence = 0;
  std::uint64_t ready_clock = 0;
  bool operator==(const WorkflowGraphState&) const = default;
};

struct MilestoneState {
  std::string contract_id;
  std::optional<std::string> phase_id;
  bool complete = false;
  std::uint32_t blocked_count = 0;
  bool operator==(const MilestoneState&) const = default;
};

struct EntropyTurnState {
  std::uint32_t errored_results = 0;
  std::uint32_t total_results = 0;
  std::uint32_t rollbacks = 0;
  bool operator==(const EntropyTurnState&) const = default;
};

// Its default (empty window, nothing pending, armed, no alert) is the state a checkpoint
// without an `entropy` member restores.
struct EntropyState {
  std::vector<EntropyTurnState> window;
  std::uint32_t rollbacks_pending = 0;
  bool disarmed = false;
  std::optional<std::uint32_t> last_alert_turn;
  bool operator==(const EntropyState&) const = default;
};

struct QueuedSignalState {
  wire::SignalId signal_id;
  json::Named<signals::SignalSource> source;
  json::Named<signals::SignalType> signal_type;
  json::Named<signals::SignalUrgency> urgency;
  std::string summary;
  wire::BoundedJson payload;
  std::optional<std::string> dedupe_key;
  std::optional<std::uint64_t> deadline_ms;
  std::optional<std::string> coalesce_key;
  std::uint32_t coalesced_count = 0;
  std::optional<std::string> recipient;
  std::uint64_t timestamp_ms = 0;
  bool deadline_escalated = false;
  std::vector<std::string> dedupe_keys;
  // The step number of the input that brought the signal (the order of signals of one
  // arrival time), written only when not 0.
  std::uint64_t arrival_seq = 0;
  bool operator==(const QueuedSignalState&) const = default;
};

struct LocalChannelState {
  std::string channel_id;
  scheduler::Channel channel;
  bool operator==(const LocalChannelState&) const = default;
};

struct SchedulerState {
  std::optional<control::LogicalAgentSpec> run_spec;
  std::optional<std::vector<std::string>> advertised_tool_ids;
  std::uint32_t turn = 0;
  std::uint64_t total_tokens = 0;
  std::uint32_t rounds_completed = 0;
  std::uint32_t subagents_spawned = 0;
  std::optional<std::uint64_t> started_at_ms;
  std::optional<std::uint64_t> wall_budget_ms;
  std::vector<TaskControlState> tasks;
  std::vector<TaskAttemptState> attempts;
  std::optional<WorkflowGraphState> workflow;
  std::vector<QueuedSignalState> queued_signals;
  std::vector<std::string> signal_dedupe_keys;
  std::optional<MilestoneState> milestone;
  EntropyState entropy;
  std::vector<LocalChannelState> channels;
  std::vector<scheduler::ObjectDescriptor> objects;

  // Semantic-kernel state that lives between two inputs and that nothing above carries.
  // Each member is written only while it differs from its default, so a state without
  // any of them keeps exactly the bytes of the members above.
  std::uint32_t repeat_streak = 0;
  std::optional<std::string> repeat_signature;
  std::optional<types::PaceDecision> pace_decision;
  std::optional<types::TerminationReason> pending_termination;
  bool criteria_gate_fired = false;
  bool output_limit_hit = false;
  std::uint64_t delivered_prompt_count = 0;
  std::uint32_t provider_recovery_used = 0;
  std::uint32_t output_recovery_used = 0;
  std::optional<std::vector<types::ToolCall>> tool_batch;
  std::vector<scheduler::ToolOutcome> deferred_tool_results;
  std::optional<scheduler::HeldToolResults> held_tool_results;
  std::optional<scheduler::HeldAnswers> held_answers;
  std::map<std::string, std::uint32_t> call_tokens;
  std::optional<scheduler::PendingApproval> pending_approval;
  std::optional<scheduler::PendingPreemption> pending_preemption;
  std::optional<std::vector<std::string>> pending_join;
  std::vector<scheduler::CompressionLogEntry> compression_log;
  std::optional<scheduler::CompressionLogEntry> active_page_out;
  std::optional<scheduler::KernelAction> host_effect_continuation;
  std::optional<governance::SpawnReservation> pending_budget_grant;
  bool dynamic_workflow_root = false;
  // The spawn batch that waits for its launch outcomes, its launches in their order and
  // its admission figures as computed; without it the rebuild derives one.
  std::optional<orchestration::SpawnBatch> pending_spawn;
  // The number of workflow runs the operation loaded, written only when it differs from
  // what the rebuild derives (1 with a running workflow, else 0).
  std::uint64_t workflow_runs = 0;
  // A workflow root's run that is over while its terminal waits.
  std::optional<scheduler::WorkflowEnd> workflow_end;
  // An agent root's end that waits for the effects still out.
  std::optional<scheduler::AgentEnd> agent_end;
  // The signal queue's heap storage order (which expiry and its tie rules read), as indexes
  // into queued_signals; written only when it differs from their release order.
  std::vector<std::uint32_t> signal_heap_order;
  // The order among queued signals of one arrival, arrival_seq and id that a restored
  // checkpoint gave them (each one's place among them, 1 the first), one per queued signal;
  // written only when their list no longer gives it.
  std::vector<std::uint32_t> signal_restored_places;

  bool operator==(const SchedulerState&) const = default;

  static json::Res<SchedulerState> from_value(const json::Node& n);
};

const json::UnitsMeta& describe(json::Tag<TaskPhase>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::Effect>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::Child>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::Children>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::Approval>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::Signal>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::Timer>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::Channel>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::Resource>);
const json::RecordMeta& describe(json::Tag<TaskWaitConditionState::External>);
const json::TaggedMeta& describe(json::Tag<TaskWaitConditionState>);
const json::RecordMeta& describe(json::Tag<TaskWaitSetState>);
const json::RecordMeta& describe(json::Tag<ChildProcessState>);
const json::RecordMeta& describe(json::Tag<TaskControlState>);
const json::RecordMeta& describe(json::Tag<TaskAttemptState>);
const json::RecordMeta& describe(json::Tag<WorkflowNodeState>);
const json::RecordMeta& describe(json::Tag<WorkflowGraphState>);
const json::RecordMeta& describe(json::Tag<MilestoneState>);
const json::RecordMeta& describe(json::Tag<EntropyTurnState>);
const json::RecordMeta& describe(json::Tag<EntropyState>);
const json::RecordMeta& describe(json::Tag<QueuedSignalState>);
const json::RecordMeta& describe(json::Tag<LocalChannelState>);
const json::RecordMeta& describe(json::Tag<SchedulerState>);

}  // namespace kernel::checkpoint
