// The join of a finished child into its parent: the child's block is closed, its usage
// settled and its answer shown to the root agent; then the root resumes (a plain
// sub-agent) or the running workflow advances (a workflow node's child).
#pragma once

#include <string>

#include "orchestration/records.hpp"
#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"
#include "types/loop.hpp"

namespace kernel::scheduler {

// A finished child's result, as the driver forms it from the completion event.
struct SubAgentJoin {
  types::LoopResult result;
  std::string task_id;
  // A provider call of the root is outstanding: its answer continues the turn, and the
  // child's announcement waits for the prompt after it.
  bool provider_call_outstanding = false;
  bool operator==(const SubAgentJoin&) const = default;
};

// What a child process record reads of a task's control block.
orchestration::ChildTaskFacts child_task_facts(const TaskControlBlock& t);

// A child of an agent root that outlived its run (its preemption failed and a preemption
// took the run out, or the run finished around it): no open run joins it and no join
// waits for it. Its report is recorded against it and never moves the agent's turn.
bool outlived_its_run(const SemanticKernel& k, const std::string& task_id);

// Folds one child's result into the kernel and returns the step's action.
KernelAction join_sub_agent(SemanticKernel& k, SubAgentJoin join);

// Joins a child a workflow root's ended run still waits for (the run itself is gone): its
// block is closed as any joined child's, and its node outcome is returned as it ended
// (completed, or failed with its termination).
projection::WorkflowNodeOutcome join_held_child(SemanticKernel& k, SubAgentJoin join);

// Adds a node outcome to an ended run's outcomes in node order.
void add_node_outcome(WorkflowEnd& end, projection::WorkflowNodeOutcome outcome);

}  // namespace kernel::scheduler
