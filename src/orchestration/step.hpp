// The moves of the workflow controller: the scheduler step that launches ready nodes,
// the append of a node batch to a running workflow, and the host's launch outcomes.
//
// They act on the semantic kernel, which sits above this room; they reach it through
// `WorkflowKernel`, the narrow view of the kernel state they read and write. The kernel
// implements it over its own task table, fields, notes and authority checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "governance/authority.hpp"
#include "orchestration/records.hpp"
#include "orchestration/run.hpp"
#include "types/capability.hpp"
#include "types/lifecycle.hpp"

namespace kernel::orchestration {

// The child task record the step creates for a launched node; the kernel fills the rest
// (lifecycle pending_launch, the operation's run limits, an empty mailbox of 64, an agent
// process in its initial state, no budget grant).
struct ChildTaskSpec {
  std::string name;
  std::string parent;
  control::AgentRole role = control::AgentRole::Custom;
  control::Isolation isolation = control::Isolation::Shared;
  control::ContextInheritance context_inheritance = control::ContextInheritance::None;
  std::vector<types::Capability> capabilities;
};

// The kernel view of the workflow moves: the authority view (spawn admission and workflow
// growth run through the authority checks) and what the moves read and write besides.
class WorkflowKernel : public governance::AuthorityKernel {
 public:

  // ---- kernel fields ----
  virtual std::optional<WorkflowRun>& workflow() = 0;
  // The ids the workflow waits for, when `pending_children` is in its awaiting state.
  virtual std::vector<std::string>* awaiting_children() = 0;
  // Sets `pending_children` to its awaiting state with these ids, dropping what it held.
  virtual void await_children(std::vector<std::string> ids) = 0;
  // Sets `pending_children` to its clear state, dropping what it held.
  virtual void clear_pending_children() = 0;
  virtual std::optional<SpawnBatch>& pending_spawn() = 0;
  virtual bool root_is_workflow() const = 0;
  virtual bool dynamic_workflow_open() const = 0;
  virtual std::uint64_t tokens_used() const = 0;
  virtual std::uint64_t max_total_tokens() const = 0;  // of the execution limits

  // ---- task table ----
  virtual std::optional<types::TaskLifecycle> task_lifecycle(std::string_view name) const = 0;
  virtual void set_task_lifecycle(std::string_view name, types::TaskLifecycle lifecycle) = 0;
  // Ready tasks that carry an agent process record, ordered by name, with their
  // runnable cause (0 nested task, 1 timer, 2 message, 3 event waiter).
  virtual std::vector<std::pair<std::string, std::uint8_t>> ready_process_tasks() const = 0;
  // Inserts the child record, then moves the pending budget grant into it when the grant
  // is for this child.
  virtual void create_child_task(ChildTaskSpec spec) = 0;
  // The facts a child process record reads; none when no task has the name.
  virtual std::optional<ChildTaskFacts> task_facts(std::string_view name) const = 0;
  // Returns a finished child's unconsumed grant to its parent.
  virtual void refund_child_grant(std::string_view name) = 0;
  // Creates the root task when missing, sets its lifecycle and installs the wait set
  // (none clears it).
  virtual void set_root_lifecycle(types::TaskLifecycle lifecycle, std::optional<std::vector<std::string>> wait) = 0;

  // ---- authority ----
  // The pending budget grant that spawn admission left, as its reservation; none when
  // there is none.
  virtual std::optional<governance::SpawnReservation> pending_reservation() const = 0;

  // ---- notices and notes ----
  virtual bool system_notice_style() const = 0;
  // Pushes a notice into the context manager's signals and advances its generation.
  virtual void push_notice(std::string text) = 0;
  // Appends an observation to the kernel's notes of this transition.
  virtual void note(projection::KernelObservation observation) = 0;
};

// The step's answer. `Continue`: the workflow an agent submitted has ended; the kernel
// resumes that agent (continue-or-terminate, with its rule for withheld tool calls).
struct StepAction {
  struct Spawn {
    SpawnBatch batch;
    bool operator==(const Spawn&) const = default;
  };
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Continue {
    bool operator==(const Continue&) const = default;
  };
  std::variant<Idle, Spawn, Continue> v;
  bool operator==(const StepAction&) const = default;
};

// "[SYSTEM] Control request rejected: {subject}: {reason}" with the system style, else
// "Action `{subject}` was not allowed ({reason}). Please choose a different approach."
std::string control_notice(bool system_style, std::string_view subject, std::string_view reason);

// The launch record of node `i` whose child task is `child`.
projection::WorkflowSpawnInfo workflow_spawn_info(const WorkflowRun& wf, NodeIndex i, const std::string& child);

// The budget figures of a spawn batch, present when the operation has a quota or a grant.
std::optional<projection::WorkflowBudget> workflow_spawn_budget(const WorkflowKernel& k, std::uint64_t nodes_used);

struct WorkflowScheduler {
  static StepAction advance(WorkflowKernel& k, std::optional<std::string> settled_id,
                            std::optional<std::string> caller_name);
};

// The ready tasks with a process record, each with source rank 0.
std::vector<projection::LocalRunnable> collect_local_runnables(const WorkflowKernel& k);

// Appends a batch (batch-relative indexes) to the running workflow. The authority is
// asked with `action`, whose count becomes the batch size when it is a node submission or
// a workflow start. True when accepted (or when no workflow runs), false when refused or
// rejected.
bool append_dynamic_workflow_nodes(WorkflowKernel& k, std::vector<NodeRunState> batch,
                                   std::optional<std::string> submitter, governance::AuthorityAction action,
                                   std::string_view operation);

// The host's append command: appends with no submitter and runs the step when accepted.
StepAction handle_submit_workflow_nodes(WorkflowKernel& k, std::vector<NodeRunState> batch);

// The host's launch outcomes for the last spawn batch.
StepAction apply_spawn_outcome(WorkflowKernel& k, std::vector<std::string> started_ids,
                               std::vector<std::string> failed_ids);

}  // namespace kernel::orchestration
