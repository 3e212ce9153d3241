// The spawn batch a scheduler step hands the kernel, the child process record of a
// launched or joined child, and the names the workflow records are written with. The
// observation records themselves (runnable trace, spawn info, budget, node outcome) are
// the observation layer's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/workflow.hpp"
#include "orchestration/graph.hpp"
#include "projection/observation.hpp"
#include "types/lifecycle.hpp"
#include "types/loop.hpp"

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

// The spawn batch of a scheduler step: the kernel keeps a copy until the host reports
// the launch outcomes.
struct SpawnBatch {
  std::optional<projection::WorkflowBudget> budget;
  std::vector<projection::WorkflowSpawnInfo> nodes;
  bool operator==(const SpawnBatch&) const = default;
};
// Its stored form (a checkpoint carries the batch that waits for its launch outcomes).
const json::RecordMeta& describe(json::Tag<SpawnBatch>);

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

// None for a task without an agent-process slot.
std::optional<ChildProcessRecord> child_completion_record(ChildTaskFacts task);
// The agent-process-changed observation of a child process record at the given turn.
projection::obs::AgentProcessChanged deliver_child_completion(std::uint32_t turn, ChildProcessRecord record);

}  // namespace kernel::orchestration
