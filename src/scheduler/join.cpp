#include "scheduler/join.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/saturating.hpp"
#include "orchestration/records.hpp"
#include "orchestration/step.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/authority_view.hpp"
#include "scheduler/workflow.hpp"
#include "types/convert.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;

// u64 figures the checkpoint writes as plain JSON numbers saturate at 2^53-1.
using base::saturate_safe_integer;

std::uint64_t add_json_safe(std::optional<std::uint64_t> a, std::uint64_t b) {
  return saturate_safe_integer(saturate_safe_integer(a.value_or(0)) + saturate_safe_integer(b));
}

std::uint32_t add_u32(std::optional<std::uint32_t> a, std::uint32_t b) { return base::sat_add(a.value_or(0), b); }

std::string message_text(const std::optional<types::CoreMessage>& m) {
  if (!m) return {};
  if (const auto* text = std::get_if<std::string>(&m->content.v)) return *text;
  if (auto body = types::InlineMessageBody::from_content(m->content)) return std::move(body->text);
  return {};
}

bool waits_on_children(const SemanticKernel& k) {
  const TaskControlBlock* root = k.tasks.find("root");
  if (root == nullptr || root->lifecycle != TaskLifecycle::Suspended || !root->wait_set || !k.pending_join) return false;
  return std::any_of(root->wait_set->conditions.begin(), root->wait_set->conditions.end(),
                     [](const WaitCondition& c) { return c.kind == WaitCondition::Kind::Child; });
}

// Records a member node's own result, then moves its tournament on when the member was
// the last one of its phase.
void join_tournament_member(orchestration::WorkflowRun& run, orchestration::NodeIndex n, orchestration::NodeIndex t,
                            const types::LoopResult& result) {
  if (result.termination == types::TerminationReason::Completed)
    run.graph.complete_node(n, result);
  else
    run.graph.finish_node(n, result, run.node_states);
  auto found = run.tournaments.find(t);
  if (found == run.tournaments.end()) return;
  orchestration::TournamentState& ts = found->second;
  if (!ts.tournament) {
    const std::uint64_t was = ts.pending_entrants;
    if (ts.pending_entrants > 0) --ts.pending_entrants;
    if (was >= 2) return;
    if (ts.entrants.empty()) {
      run.complete_in_flight(t, std::nullopt);
      return;
    }
    orchestration::Tournament tournament;
    for (auto e : ts.entrants) tournament.entrants.push_back(orchestration::node_child_name(e, run.ordinal));
    orchestration::TournamentStep step = tournament.next_round();
    ts.tournament = std::move(tournament);
    run.apply_node_outcome(t, step);
    return;
  }
  for (std::size_t j = 0; j < ts.judges.size(); ++j)
    if (ts.judges[j] == n && j < ts.winners.size()) ts.winners[j] = result.tournament_winner;
  const std::uint64_t was = ts.pending_judges;
  if (ts.pending_judges > 0) --ts.pending_judges;
  if (was >= 2) return;
  std::vector<std::string> winners;
  for (const auto& w : ts.winners)
    if (w) winners.push_back(*w);
  auto next = ts.tournament->record_round(std::move(winners));
  if (next.ok())
    run.apply_node_outcome(t, next.value());
  else
    run.complete_in_flight(t, std::nullopt);
}

void join_workflow_node(orchestration::WorkflowRun& run, orchestration::NodeIndex n, const types::LoopResult& result) {
  using Tag = orchestration::NodeKindTag;
  if (auto member = run.tournament_members.find(n); member != run.tournament_members.end()) {
    join_tournament_member(run, n, member->second, result);
    return;
  }
  if (n >= run.node_states.size()) return;
  const orchestration::NodeKind& kind = run.node_states[static_cast<std::size_t>(n)].kind;
  const bool completed = result.termination == types::TerminationReason::Completed;
  if (kind.tag == Tag::Loop && completed) {
    std::uint64_t& count = run.iterations[n];
    count = base::sat_inc(count);
    if (count >= kind.max_iters || (result.loop_continue && !*result.loop_continue))
      run.graph.finish_node(n, result, run.node_states);
    else
      run.graph.mark_ready(n);
    return;
  }
  if (kind.tag == Tag::Classify) {
    for (const auto& branch : kind.branches) {
      if (result.classify_branch && branch.name == *result.classify_branch) continue;
      for (auto target : branch.targets) {
        if (target >= run.graph.size()) continue;
        const auto status = run.graph.status(target);
        if (!orchestration::is_finished(status)) run.graph.set_status(target, orchestration::NodeStatus::Failed);
      }
    }
  }
  run.graph.finish_node(n, result, run.node_states);
}

// Records a joined child's result in its block (its lifecycle set to `lifecycle`) and
// counts its usage against its budget grant.
void record_join(SemanticKernel& k, const std::string& name, const types::LoopResult& result,
                 TaskLifecycle lifecycle) {
  TaskControlBlock* t = k.tasks.find(name);
  if (t == nullptr || !t->live()) return;
  t->lifecycle = lifecycle;
  if (t->process) t->process->join_result = JoinResult{result, name};
  if (t->budget_grant) {
    auto& consumed = t->budget_grant->consumed;
    consumed.tokens = add_json_safe(consumed.tokens, result.total_tokens_used);
    consumed.turns = add_u32(consumed.turns, result.turns_used);
  }
}

// Gives a finished child's unconsumed grant back and notes its completion record.
void close_joined_child(SemanticKernel& k, const std::string& name) {
  k.tasks.refund_child_grant(name);
  if (const TaskControlBlock* t = k.tasks.find(name); t != nullptr && t->process)
    if (auto record = orchestration::child_completion_record(child_task_facts(*t)))
      k.note(orchestration::deliver_child_completion(k.turn, std::move(*record)));
}

// The node child name of a child task id: a loop node's child carries its iteration
// after the node's name ("wf-node3-i2").
std::string node_name_of_child(const std::string& task_id) {
  if (orchestration::parse_node_child_name(task_id)) return task_id;
  const std::size_t cut = task_id.rfind("-i");
  if (cut != std::string::npos && orchestration::parse_node_child_name(std::string_view(task_id).substr(0, cut)))
    return task_id.substr(0, cut);
  return task_id;
}

}  // namespace

orchestration::ChildTaskFacts child_task_facts(const TaskControlBlock& t) {
  orchestration::ChildTaskFacts f;
  f.name = t.task_id;
  f.parent = t.parent_task_id;
  f.lifecycle = t.lifecycle;
  f.has_process = t.process.has_value();
  if (t.process) {
    if (t.process->join_result) f.result = t.process->join_result->result;
    f.role = t.process->role;
    f.isolation = t.process->isolation;
    f.context_inheritance = t.process->context_inheritance;
  }
  f.capability_ids = t.capability_ids;
  return f;
}

bool outlived_its_run(const SemanticKernel& k, const std::string& task_id) {
  if (k.workflow_root) return false;
  if (k.workflow && k.workflow->in_flight.count(task_id)) return false;
  return !k.pending_join || std::find(k.pending_join->begin(), k.pending_join->end(), task_id) == k.pending_join->end();
}

KernelAction join_sub_agent(SemanticKernel& k, SubAgentJoin join) {
  begin_step(k);
  const bool straggler = outlived_its_run(k, join.task_id);
  types::LoopResult& result = join.result;
  result.total_tokens_used = saturate_safe_integer(result.total_tokens_used);
  const std::string& name = join.task_id;
  const types::TerminationReason closing = result.termination == types::TerminationReason::Completed
                                               ? types::TerminationReason::Completed
                                               : types::TerminationReason::Error;
  std::optional<orchestration::NodeIndex> node;
  bool quarantined = false;
  if (k.workflow)
    if (auto it = k.workflow->in_flight.find(name); it != k.workflow->in_flight.end()) {
      node = it->second;
      quarantined = k.workflow->node_trust(name);
      // A joined child is no longer in flight: a later preemption of the run's children
      // must not count it, and a restored run lists only the running nodes.
      k.workflow->in_flight.erase(it);
    }
  record_join(k, name, result, node ? TaskLifecycle::Suspended : types::done_with(closing));
  k.context.push_pending_prompt(std::string(quarantined ? "[quarantined sub-agent " : "[sub-agent ") + name + "] " +
                                message_text(result.final_message));

  if (node) {
    join_workflow_node(*k.workflow, *node, result);
    AuthorityView view(k);
    // The joined child is the step's caller: the children it launches are its own, and
    // admission reads its pool and capabilities.
    KernelAction action = workflow_step_action(k, orchestration::WorkflowScheduler::advance(view, name, name));
    if (TaskControlBlock* t = k.tasks.find(name)) t->lifecycle = types::done_with(closing);
    close_joined_child(k, name);
    return action;
  }

  close_joined_child(k, name);
  // A straggler is recorded against its ended run; whatever the turn waits for, its report
  // neither resumes nor continues nor ends it. The place it held under the concurrency cap
  // is free now: a later run whose ready node waited for a place launches it, unless that
  // run's own launch is still out (the launch's answer runs the step then).
  if (straggler) {
    if (k.workflow && !k.pending_spawn && k.workflow->graph.has_ready()) {
      AuthorityView view(k);
      return workflow_step_action(k, orchestration::WorkflowScheduler::advance(view, std::nullopt, std::nullopt));
    }
    return KernelAction{KernelAction::AwaitingResume{}};
  }
  if (waits_on_children(k)) {
    auto& pending = *k.pending_join;
    if (!pending.empty()) {
      auto it = std::find(pending.begin(), pending.end(), name);
      if (it == pending.end()) return KernelAction{KernelAction::AwaitingResume{}};
      pending.erase(it);
      if (!pending.empty()) return KernelAction{KernelAction::AwaitingResume{}};
    }
    k.pending_join.reset();
    k.note(obs::Resumed{k.turn, {name}, {}});
  }
  // A held approval or an outstanding batch keeps the turn: its answer continues it, and
  // the announcement waits in the pending prompts.
  if (k.pending_approval || k.tool_batch || join.provider_call_outstanding)
    return KernelAction{KernelAction::AwaitingResume{}};
  return continue_or_terminate(k);
}

projection::WorkflowNodeOutcome join_held_child(SemanticKernel& k, SubAgentJoin join) {
  types::LoopResult& result = join.result;
  result.total_tokens_used = saturate_safe_integer(result.total_tokens_used);
  const std::string& name = join.task_id;
  const bool completed = result.termination == types::TerminationReason::Completed;
  record_join(k, name, result,
              types::done_with(completed ? types::TerminationReason::Completed : types::TerminationReason::Error));
  k.context.push_pending_prompt("[sub-agent " + name + "] " + message_text(result.final_message));
  close_joined_child(k, name);
  projection::WorkflowNodeOutcome out;
  out.node_id = node_name_of_child(name);
  out.status = completed ? projection::NodeOutcomeStatus::Completed : projection::NodeOutcomeStatus::Failed;
  out.termination = result.termination;
  out.output = std::move(result.final_message);
  return out;
}

void add_node_outcome(WorkflowEnd& end, projection::WorkflowNodeOutcome outcome) {
  const auto index = [](const std::string& node) { return orchestration::parse_node_child_name(node); };
  const auto at = index(outcome.node_id);
  auto it = end.outcomes.begin();
  if (at)
    while (it != end.outcomes.end()) {
      const auto here = index(it->node_id);
      if (here && here->second > at->second) break;
      ++it;
    }
  else
    it = end.outcomes.end();
  end.outcomes.insert(it, std::move(outcome));
}

}  // namespace kernel::scheduler
