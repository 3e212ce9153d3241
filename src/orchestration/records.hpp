// The records the workflow controller reports: the runnable trace, the spawn batch of a
// scheduler step with its budget figures, the outcome of each node when a workflow ends,
// and the child process record of a launched or joined child.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/workflow.hpp"
#include "json/value.hpp"
#include "orchestration/graph.hpp"
#include "types/lifecycle.hpp"
#include "types/loop.hpp"
#include "types/message.hpp"

namespace kernel::orchestration {

// Wire names of the node settings: "explore", "read_only", "system_only", ...
std::string_view agent_role_name(control::AgentRole r);
std::string_view isolation_name(control::Isolation i);
std::string_view context_inheritance_name(control::ContextInheritance c);
// Debug names: "Explore", "ReadOnly", "SystemOnly", ...
std::string_view agent_role_debug(control::AgentRole r);
std::string_view isolation_debug(control::Isolation i);
std::string_view context_inheritance_debug(control::ContextInheritance c);
// "completed", "max_turns", ..., "no_progress".
std::string_view termination_name(types::TerminationReason t);

enum class RunnableKind : std::uint8_t {
  WorkflowNode = 0,
  NestedTask = 1,
  TimerWaiter = 2,
  MessageWaiter = 3,
  EventWaiter = 4,
};

struct LocalRunnable {
  std::string id;
  RunnableKind kind = RunnableKind::WorkflowNode;
  std::uint64_t source_rank = 0;
  bool operator==(const LocalRunnable&) const = default;
};

struct JudgeMatch {
  std::string left;
  std::string right;
  bool operator==(const JudgeMatch&) const = default;
};

// What the host needs to launch one child of a workflow node.
struct WorkflowSpawnInfo {
  std::string agent_id;
  std::string goal;
  control::AgentRole role = control::AgentRole::Custom;
  control::Isolation isolation = control::Isolation::Shared;
  control::ContextInheritance context_inheritance = control::ContextInheritance::None;
  NodeTrust trust = NodeTrust::Trusted;
  std::vector<std::string> input_agent_ids;  // "wf-node{d}" per dependency
  std::optional<std::uint64_t> loop_max_iters;
  std::vector<std::string> classify_labels;
  std::optional<std::string> reducer;
  std::optional<JudgeMatch> judge_match;
  std::optional<std::string> model_hint;
  std::optional<json::Json> output_schema;
  std::optional<std::uint64_t> token_budget;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint64_t> max_wall_ms;
  bool operator==(const WorkflowSpawnInfo&) const = default;
};

struct WorkflowBudget {
  std::uint64_t nodes_used = 0;
  std::optional<std::uint64_t> nodes_max;
  std::optional<std::uint64_t> nodes_remaining;
  std::uint64_t running_subagents = 0;
  std::optional<std::uint32_t> max_concurrent_subagents;
  std::optional<std::uint64_t> concurrency_remaining;
  std::uint64_t tokens_used = 0;
  std::uint64_t tokens_max = 0;
  std::uint64_t tokens_remaining = 0;
  bool operator==(const WorkflowBudget&) const = default;
};

struct SpawnBatch {
  std::optional<WorkflowBudget> budget;
  std::vector<WorkflowSpawnInfo> nodes;
  bool operator==(const SpawnBatch&) const = default;
};

struct WorkflowNodeOutcome {
  std::string node_id;  // "wf-node{i}"
  NodeStatus status = NodeStatus::Completed;
  std::optional<types::TerminationReason> termination;
  std::optional<types::CoreMessage> output;
  bool operator==(const WorkflowNodeOutcome&) const = default;
};

// What a child process record reads of one task record.
struct ChildTaskFacts {
  std::string name;
  std::optional<std::string> parent;
  types::TaskLifecycle lifecycle = types::TaskLifecycle::PendingLaunch;
  bool has_process = false;  // the task was created as a child agent process
  std::optional<types::LoopResult> result;
  std::vector<std::string> capability_ids;
  control::AgentRole role = control::AgentRole::Custom;
  control::Isolation isolation = control::Isolation::Shared;
  control::ContextInheritance context_inheritance = control::ContextInheritance::None;
};

enum class ProcessState : std::uint8_t { Running, Joined, Failed };
std::string_view process_state_name(ProcessState s);

struct ChildProcessRecord {
  std::optional<types::LoopResult> result;
  std::vector<std::string> permitted_capability_ids;
  std::string agent_id;
  std::string parent_task_id;  // empty without a parent
  control::ContextInheritance context_inheritance = control::ContextInheritance::None;
  control::Isolation isolation = control::Isolation::Shared;
  control::AgentRole role = control::AgentRole::Custom;
  ProcessState state = ProcessState::Running;
  bool operator==(const ChildProcessRecord&) const = default;
};

// The fields of an agent-process-changed observation, in wire order.
struct AgentProcessChanged {
  std::uint32_t turn = 0;
  std::string agent_id;
  std::string parent_task_id;
  std::string role;                 // debug names
  std::string isolation;
  std::string context_inheritance;
  std::string state;                // "running", "joined", "failed"
  std::vector<std::string> permitted_capability_ids;
  std::optional<std::string> result_termination;
  bool operator==(const AgentProcessChanged&) const = default;
};

// None for a task without an agent-process slot.
std::optional<ChildProcessRecord> child_completion_record(ChildTaskFacts task);
// The observation of a child process record at the given turn.
AgentProcessChanged agent_process_changed(std::uint32_t turn, ChildProcessRecord record);

}  // namespace kernel::orchestration
