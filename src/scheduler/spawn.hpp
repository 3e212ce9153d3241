// Child spawn planning: a spawn description becomes a launch with its task id, attempt
// id and launch token, the attempt is recorded, and the child's agent spec carries the
// spawn's limits and the outputs of the agents it depends on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "effects/payload.hpp"
#include "projection/observation.hpp"
#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "wire/branded.hpp"

namespace kernel::scheduler {

// Plans one child launch (`attempt` 1 for a first launch). The drive state's attempt
// map (task id -> current attempt id) is written before the later checks; the node ids
// come from its workflow node-id list. A refusal is the failing rule's text.
base::Result<effects::TaskLaunch, std::string> plan_child_spawns(const SemanticKernel& k, DriveState& state,
                                                                 std::string_view operation_id, std::uint64_t step_seq,
                                                                 const projection::WorkflowSpawnInfo& spawn,
                                                                 std::uint32_t attempt);

// The node id of a task: the workflow node id that a child name ("wf-node{n}…" or
// "wf{r}-node{n}…") names when n indexes the list, else the task id itself.
wire::NodeId internal_agent_id(const base::CowList<std::string>& workflow_node_ids, std::string_view task_id);

// The (agent id, output text) pairs of the input agents that have a joined, plain-text
// final message, ordered by agent id (a repeated id once).
std::map<std::string, std::string> dependency_outputs(const SemanticKernel& k, const std::vector<std::string>& agent_ids);

}  // namespace kernel::scheduler
