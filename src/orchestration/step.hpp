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

#include "orchestration/records.hpp"
#include "orchestration/run.hpp"
#include "types/capability.hpp"
#include "types/lifecycle.hpp"

namespace kernel::orchestration {

// Spawn admission in deferring mode, as the step sees it.
enum class AdmissionVerdict : std::uint8_t {
  Allowed,
  Deferred,  // the concurrency cap is reached: stop launching for now
  Refused,   // denied, awaiting approval or rate limited: the node fails silently
};

// The authority's answer to a growth of the workflow.
struct GrowthVerdict {
  enum class Kind : std::uint8_t { Allowed, Denied, Other } kind = Kind::Allowed;
  std::string message;  // the denial's message
};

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

// What the kernel tells the step for the budget figures of a spawn batch.
struct BudgetFacts {
  bool has_quota = false;
  bool has_grant = false;
  std::optional<std::uint64_t> max_workflow_nodes;        // the quota's
  std::optional<std::uint32_t> max_concurrent_subagents;  // the quota's
  std::optional<std::uint64_t> grant_tokens;              // the budget grant's tokens
  std::uint64_t tokens_used = 0;
  std::uint64_t max_total_tokens = 0;
};

class WorkflowKernel {
 public:
  virtual ~WorkflowKernel() = default;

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
  virtual BudgetFacts budget_facts() const = 0;

  // ---- task table ----
  virtual std::optional<types::TaskLifecycle> task_lifecycle(std::string_view name) const = 0;
  virtual void set_task_lifecycle(std::string_view name, types::TaskLifecycle lifecycle) = 0;
  // The first task in table order without a parent.
  virtual std::optional<std::string> first_parentless_task() const = 0;
  // Ready tasks that carry an agent process record, ordered by name, with their
  // runnable cause (0 nested task, 1 timer, 2 message, 3 event waiter).
  virtual std::vector<std::pair<std::string, std::uint8_t>> ready_process_tasks() const = 0;
  // Tasks with an agent process record in pending_launch, starting or running.
  virtual std::uint64_t running_subagents() const = 0;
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
  virtual AdmissionVerdict admit_spawn(const std::optional<std::string>& caller, const NodeRunState& node,
                                       const std::string& child_id) = 0;
  // Undoes the reservation of an admission that allowed `child_id` when the child is not
  // created after all: the reserved budget goes back to the parent's pool and the pending
  // grant is cleared. Nothing happens when the pending grant is not for this child.
  virtual void give_back_reservation(const std::string& child_id) = 0;

  // ---- notices and notes ----
  virtual bool system_notice_style() const = 0;
  // Pushes a notice into the context manager's signals and advances its generation.
  virtual void push_notice(std::string text) = 0;
  virtual std::uint32_t turn() const = 0;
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

struct WorkflowScheduler {
  static StepAction advance(WorkflowKernel& k, std::optional<std::string> settled_id,
                            std::optional<std::string> caller_name);
};

// The ready tasks with a process record, each with source rank 0.
std::vector<projection::LocalRunnable> collect_local_runnables(const WorkflowKernel& k);

// Appends a batch (batch-relative indexes) to the running workflow. `verdict` is the
// authority's answer to the growth by this batch (the kernel asks with its node-submission
// or start-workflow action counting the batch, or the caller's own action; the check only
// reads). True when accepted (or when no workflow runs), false when refused or rejected.
bool append_dynamic_workflow_nodes(WorkflowKernel& k, std::vector<NodeRunState> batch,
                                   std::optional<std::string> submitter, const GrowthVerdict& verdict,
                                   std::string_view operation);

// The host's append command: appends with no submitter and runs the step when accepted.
StepAction handle_submit_workflow_nodes(WorkflowKernel& k, std::vector<NodeRunState> batch,
                                        const GrowthVerdict& verdict);

// The host's launch outcomes for the last spawn batch.
StepAction apply_spawn_outcome(WorkflowKernel& k, std::vector<std::string> started_ids,
                               std::vector<std::string> failed_ids);

}  // namespace kernel::orchestration
