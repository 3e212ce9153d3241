// The kernel's entry into the workflow machinery: loading a run from a node list (or
// telling the controller why it was refused) and advancing it after a controller's turn.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control/workflow.hpp"
#include "orchestration/step.hpp"
#include "scheduler/action.hpp"
#include "scheduler/semantic_kernel.hpp"

namespace kernel::scheduler {

// The kernel's eight scheduler weights as a run's score weights (each capped at the i64
// maximum).
orchestration::Weights configured_weights(const SemanticKernel& k);

// Builds and installs a run from `nodes` with the operation's scheduler weights and
// advances it for `controller`; a refused list is answered to the controller and its
// turn continues (a running workflow stays installed).
KernelAction load_workflow(SemanticKernel& k, const std::vector<control::WorkflowNode>& nodes,
                           const std::string& controller);

// Builds and installs a run from `nodes` with the operation's scheduler weights, or
// returns the refusal text of a node list the run builder refuses (nothing installed).
std::optional<std::string> install_workflow(SemanticKernel& k, const std::vector<control::WorkflowNode>& nodes);

// One scheduler advance with no finished child, for `task`.
KernelAction advance_workflow_after_turn(SemanticKernel& k, const std::string& task);

// The kernel action of a workflow scheduler step: the spawn batch, the resumed agent
// whose submitted workflow ended, or awaiting_resume.
KernelAction workflow_step_action(SemanticKernel& k, orchestration::StepAction step);

// Resumes an agent whose turn was held (its submitted workflow ended, or its calls were
// withheld): the latest message's calls with neither a result nor a denial waiting
// become the batch, whose results the waiting denials join; with none left to run the
// denials alone are the turn's results; otherwise the turn continues. Calls held for
// approval keep the turn waiting for that answer.
KernelAction resume_withheld_calls(SemanticKernel& k);

// The outcome of every node of `wf` that carries a result, in node order: what a run taken
// out reports.
std::vector<projection::WorkflowNodeOutcome> node_results(const orchestration::WorkflowRun& wf);

// Takes an agent's open run out (a preemption stopped a child of it, or a critical signal
// found none of its children out to stop): its end is noted with the results its nodes
// carry, and its children still running are no longer joined (they are stragglers; a join
// left waiting for nothing goes). A launch of it still out stays pending, holding the turn
// until its answer.
void take_out_nested_run(SemanticKernel& k);

// The turn goes on past a preemption: its deferred action is discarded, but for a provider
// call a page-out still out holds, which waits for that page-out's answer as every call
// the turn makes waits for what holds it.
void discard_deferred_action(SemanticKernel& k);

// What follows a preemption's outcome: a workflow root keeps waiting (the driver ends
// it when its run was taken out); an agent with an outstanding tool batch or approval, or
// whose workflow still runs, keeps waiting; one whose submitted workflow was taken out
// resumes its withheld calls; any other continues.
KernelAction after_preemption(SemanticKernel& k, bool run_taken_out);

// A walk over the nodes of a task graph, from `position` up to `end` (both set by the
// caller); indexes past the last node are skipped.
struct WorkflowNodeResults {
  const orchestration::TaskGraph* graph = nullptr;
  std::uint64_t position = 0;
  std::uint64_t end = 0;
  std::uint64_t ordinal = 1;  // the run's ordinal, which names its children
};
// The next node's outcome, or none at the end: its child name as label, a copy of its
// result message, and the outcome its status gives. Pending and skipped nodes count as
// skipped, with no termination; ready, running and failed nodes as failed, with their
// result's termination or else user_abort; finished nodes keep their result's.
std::optional<projection::WorkflowNodeOutcome> next_workflow_node_result(WorkflowNodeResults& it);

}  // namespace kernel::scheduler
