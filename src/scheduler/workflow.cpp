#include "scheduler/workflow.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/saturating.hpp"
#include "orchestration/step.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/authority_view.hpp"
#include "scheduler/tool_round.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;

std::optional<effects::SpawnBudget> spawn_budget(const std::optional<projection::WorkflowBudget>& b) {
  if (!b) return std::nullopt;
  effects::SpawnBudget out;
  out.max_total_tokens = b->tokens_max;
  if (b->max_concurrent_subagents)
    out.max_concurrency = base::saturate_cast<std::uint32_t>(*b->max_concurrent_subagents);
  return out;
}

}  // namespace

orchestration::Weights configured_weights(const SemanticKernel& k) {
  const auto& w = k.scheduler_weights;
  auto v = [&](std::size_t i) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(w[i], std::numeric_limits<std::int64_t>::max()));
  };
  orchestration::Weights out;
  out.critical_path = v(0);
  out.fanout = v(1);
  out.age = v(2);
  out.token_cost = v(3);
  out.deadline = v(4);
  out.process_priority = v(5);
  out.resource_pressure = v(6);
  out.budget_pressure = v(7);
  return out;
}

KernelAction workflow_step_action(SemanticKernel& k, orchestration::StepAction step) {
  if (auto* spawn = std::get_if<orchestration::StepAction::Spawn>(&step.v))
    return KernelAction{KernelAction::SpawnTasks{std::move(spawn->batch.nodes), spawn_budget(spawn->batch.budget)}};
  if (std::holds_alternative<orchestration::StepAction::Continue>(step.v)) return resume_withheld_calls(k);
  return KernelAction{KernelAction::AwaitingResume{}};
}

std::optional<std::string> install_workflow(SemanticKernel& k, const std::vector<control::WorkflowNode>& nodes) {
  auto states = orchestration::WorkflowRun::from_spec(nodes);
  if (!states.ok()) return states.error().message;  // already the display text of the graph refusals
  auto built = orchestration::WorkflowRun::create(std::move(states).value());
  if (!built.ok()) {
    std::string text;
    built.error().fmt(text);
    return text;
  }
  orchestration::WorkflowRun run = std::move(built).value();
  run.weights = configured_weights(k);
  run.graph.recompute_priorities(run.node_states, run.weights);
  k.workflow_runs = base::sat_inc(k.workflow_runs);
  run.ordinal = k.workflow_runs;
  k.workflow = std::move(run);
  return std::nullopt;
}

KernelAction load_workflow(SemanticKernel& k, const std::vector<control::WorkflowNode>& nodes,
                           const std::string& controller) {
  if (auto refusal = install_workflow(k, nodes)) {
    k.context.push_pending_prompt("Action `load_workflow` was not allowed (" + *refusal +
                                  "). Please choose a different approach.");
    k.note(obs::ControlRequestRejected{k.turn, "load_workflow", std::nullopt, *refusal});
    k.tool_batch.reset();
    return continue_or_terminate(k);
  }
  AuthorityView view(k);
  return workflow_step_action(k, orchestration::WorkflowScheduler::advance(view, std::nullopt, controller));
}

KernelAction advance_workflow_after_turn(SemanticKernel& k, const std::string& task) {
  AuthorityView view(k);
  return workflow_step_action(k, orchestration::WorkflowScheduler::advance(view, std::nullopt, task));
}

KernelAction resume_withheld_calls(SemanticKernel& k) {
  // Calls held for the user's approval wait for that answer, which continues the turn.
  if (k.pending_approval) return KernelAction{KernelAction::AwaitingResume{}};
  // A call with a denial or refusal of its own waiting in the deferred results is not
  // withheld: those results join the history with the batch's, or alone when no call
  // is left to run, so every call of the turn has its result before the model is asked.
  std::set<std::string> settled;
  for (const auto& r : k.deferred_tool_results) settled.insert(r.call_id);
  std::vector<types::ToolCall> calls = unanswered_latest_calls(k);
  std::erase_if(calls, [&](const types::ToolCall& c) { return settled.count(c.id) != 0; });
  if (!calls.empty()) {
    k.tool_batch = calls;
    k.set_root_lifecycle(TaskLifecycle::Running);
    return KernelAction{KernelAction::ExecuteTools{std::move(calls)}};
  }
  if (!k.deferred_tool_results.empty()) {
    k.set_root_lifecycle(TaskLifecycle::Running);
    return step_with_deferred_results(k, std::exchange(k.deferred_tool_results, {}));
  }
  k.tool_batch.reset();
  return continue_or_terminate(k);
}

std::vector<projection::WorkflowNodeOutcome> node_results(const orchestration::WorkflowRun& wf) {
  std::vector<projection::WorkflowNodeOutcome> out;
  WorkflowNodeResults it{&wf.graph, 0, wf.graph.size(), wf.ordinal};
  while (auto o = next_workflow_node_result(it))
    if (wf.graph.node(it.position - 1).result) out.push_back(std::move(*o));
  return out;
}

void take_out_nested_run(SemanticKernel& k) {
  if (k.pending_join) {
    std::erase_if(*k.pending_join, [&](const std::string& id) { return k.workflow->in_flight.count(id) != 0; });
    if (k.pending_join->empty()) k.pending_join.reset();
  }
  k.note(obs::WorkflowCompleted{k.turn, node_results(*k.workflow)});
  k.workflow.reset();
}

void discard_deferred_action(SemanticKernel& k) {
  if (!k.page_out_holds_provider_call()) k.host_effect_continuation.reset();
}

KernelAction after_preemption(SemanticKernel& k, bool run_taken_out) {
  // The root of a workflow operation never runs a model turn: its run taken out ends as
  // the driver's record of that end says, an open run keeps the root waiting.
  if (k.workflow_root) return KernelAction{KernelAction::AwaitingResume{}};
  // An agent whose end waits for what is still out runs no more turns.
  if (k.agent_end) return KernelAction{KernelAction::AwaitingResume{}};
  // An outstanding tool batch or approval keeps the turn: its answer continues it.
  if (k.tool_batch || k.pending_approval || (!run_taken_out && k.workflow))
    return KernelAction{KernelAction::AwaitingResume{}};
  if (run_taken_out) return resume_withheld_calls(k);
  return continue_or_terminate(k);
}

std::optional<projection::WorkflowNodeOutcome> next_workflow_node_result(WorkflowNodeResults& it) {
  using orchestration::NodeStatus;
  using S = projection::NodeOutcomeStatus;
  const std::uint64_t size = it.graph == nullptr ? 0 : it.graph->size();
  if (it.position >= it.end || it.position >= size) {
    it.position = std::max(it.position, it.end);
    return std::nullopt;
  }
  const std::uint64_t index = it.position++;
  const orchestration::GraphNode& node = it.graph->node(index);
  projection::WorkflowNodeOutcome out;
  out.node_id = orchestration::node_child_name(index, it.ordinal);
  std::optional<types::TerminationReason> reported;
  if (node.result) {
    out.output = node.result->final_message;
    reported = node.result->termination;
  }
  switch (node.status) {
    case NodeStatus::Completed:
      out.status = S::Completed;
      out.termination = reported;
      break;
    case NodeStatus::CompletedPartial:
      out.status = S::CompletedPartial;
      out.termination = reported;
      break;
    case NodeStatus::Pending:
    case NodeStatus::SkippedUpstreamFailed:
      out.status = S::SkippedUpstreamFailed;
      break;
    case NodeStatus::Ready:
    case NodeStatus::Running:
    case NodeStatus::Failed:
      out.status = S::Failed;
      out.termination = reported.value_or(types::TerminationReason::UserAbort);
      break;
  }
  return out;
}

}  // namespace kernel::scheduler
