#include "orchestration/step.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/saturating.hpp"

namespace kernel::orchestration {

namespace {

using types::TaskLifecycle;
namespace obs = projection::obs;

constexpr std::string_view kQuarantineReason = "quarantine: quarantined node requested write-capable isolation";

// Fails a node that has not finished and sweeps its dependents.
void fail_node(WorkflowRun& wf, NodeIndex i) {
  if (i < wf.graph.size() && wf.graph.status(i) < NodeStatus::Completed) wf.graph.set_status(i, NodeStatus::Failed);
  wf.graph.sweep_readiness(wf.node_states);
}

std::vector<projection::WorkflowNodeOutcome> finish_workflow(WorkflowRun& wf) {
  std::vector<projection::WorkflowNodeOutcome> out;
  out.reserve(wf.graph.size());
  for (NodeIndex i = 0; i < wf.graph.size(); ++i) {
    const NodeStatus s = wf.graph.status(i);
    if (s == NodeStatus::Pending || s == NodeStatus::Ready)
      wf.graph.set_status(i, NodeStatus::SkippedUpstreamFailed);
    else if (s == NodeStatus::Running)
      wf.graph.set_status(i, NodeStatus::Failed);
    projection::WorkflowNodeOutcome o;
    o.node_id = node_child_name(i, wf.ordinal);
    // Every node is finished here: completed, completed_partial, failed, skipped.
    o.status = static_cast<projection::NodeOutcomeStatus>(static_cast<std::uint8_t>(wf.graph.status(i)) - 3);
    if (const auto& r = wf.graph.node(i).result) {
      o.termination = r->termination;
      o.output = r->final_message;
    }
    out.push_back(std::move(o));
  }
  return out;
}

template <class T>
void add_back(std::optional<T>& have, const std::optional<T>& given) {
  if (!have || !given) return;
  *have = base::sat_add(*have, *given);
}

// A node fails after spawn admission reserved budget for its child: the reservation goes
// back to the parent's pool (each dimension the pool sets, saturating) and the pending
// grant is cleared, so a child that never existed costs its parent nothing.
void give_back_reservation(WorkflowKernel& k, const std::string& child) {
  std::optional<governance::SpawnReservation> r = k.pending_reservation();
  if (!r || r->child != child) return;
  if (std::optional<types::ResourceBudget>* pool = k.child_budget_remaining(r->parent); pool && *pool) {
    types::ResourceBudget& p = **pool;
    const types::ResourceBudget& g = r->reserved;
    add_back(p.tokens, g.tokens);
    add_back(p.cost_microunits, g.cost_microunits);
    add_back(p.turns, g.turns);
    add_back(p.wall_ms, g.wall_ms);
    add_back(p.child_tasks, g.child_tasks);
    add_back(p.concurrent_children, g.concurrent_children);
    add_back(p.tool_calls, g.tool_calls);
    add_back(p.memory_writes, g.memory_writes);
    add_back(p.object_bytes, g.object_bytes);
  }
  k.set_pending_budget_grant(std::nullopt);
}

std::uint32_t to_u32(std::uint64_t v) { return base::saturate_cast<std::uint32_t>(v); }

// A ready node waits in the run and the concurrency cap has a place for it.
bool place_for_waiting_node(WorkflowKernel& k) {
  const auto& wf = k.workflow();
  const auto& quota = k.quota();
  if (!wf || !wf->graph.has_ready() || !quota || !quota->max_concurrent_subagents) return false;
  return *quota->max_concurrent_subagents > k.running_subagents();
}

}  // namespace

projection::WorkflowSpawnInfo workflow_spawn_info(const WorkflowRun& wf, NodeIndex i, const std::string& child) {
  const NodeRunState& s = wf.node_states[i];
  projection::WorkflowSpawnInfo info;
  info.agent_id = child;
  info.goal = s.task.goal;
  info.role = agent_role_name(s.role);
  info.isolation = isolation_name(s.isolation);
  info.context_inheritance = context_inheritance_name(s.context_inheritance);
  info.trust = s.trust == NodeTrust::Quarantined ? "quarantined" : "trusted";
  info.input_agent_ids.reserve(s.deps.size());
  for (NodeIndex d : s.deps) info.input_agent_ids.push_back(node_child_name(d, wf.ordinal));
  switch (s.kind.tag) {
    case NodeKindTag::Loop: info.loop_max_iters = s.kind.max_iters; break;
    case NodeKindTag::Classify:
      for (const ClassifyBranch& b : s.kind.branches) info.classify_labels.push_back(b.name);
      break;
    case NodeKindTag::Reduce: info.reducer = s.kind.reducer; break;
    case NodeKindTag::Spawn:
    case NodeKindTag::Tournament: break;
  }
  if (auto it = wf.judge_matches.find(i); it != wf.judge_matches.end())
    info.judge_match = projection::JudgeMatch{it->second.first, it->second.second};
  info.model_hint = s.model_hint;
  info.output_schema = s.output_schema;
  info.token_budget = s.token_budget;
  info.max_turns = s.max_turns;
  info.max_wall_ms = s.max_wall_ms;
  return info;
}

std::optional<projection::WorkflowBudget> workflow_spawn_budget(const WorkflowKernel& k, std::uint64_t nodes_used) {
  const auto& quota = k.quota();
  const auto& grant = k.budget_grant();
  if (!quota && !grant) return std::nullopt;
  projection::WorkflowBudget b;
  b.nodes_used = nodes_used;
  if (quota && quota->max_workflow_nodes) b.nodes_max = *quota->max_workflow_nodes;
  if (b.nodes_max) b.nodes_remaining = *b.nodes_max > b.nodes_used ? *b.nodes_max - b.nodes_used : 0;
  b.running_subagents = k.running_subagents();
  if (quota && quota->max_concurrent_subagents) b.max_concurrent_subagents = *quota->max_concurrent_subagents;
  if (b.max_concurrent_subagents)
    b.concurrency_remaining =
        *b.max_concurrent_subagents > b.running_subagents ? *b.max_concurrent_subagents - b.running_subagents : 0;
  b.tokens_used = k.tokens_used();
  std::uint64_t tokens_max = k.max_total_tokens();
  if (grant && grant->tokens) tokens_max = std::min(tokens_max, *grant->tokens);
  b.tokens_max = tokens_max;
  b.tokens_remaining = tokens_max > b.tokens_used ? tokens_max - b.tokens_used : 0;
  return b;
}


std::string control_notice(bool system_style, std::string_view subject, std::string_view reason) {
  std::string out;
  if (system_style) {
    out.append("[SYSTEM] Control request rejected: ").append(subject).append(": ").append(reason);
  } else {
    out.append("Action `").append(subject).append("` was not allowed (").append(reason);
    out.append("). Please choose a different approach.");
  }
  return out;
}

std::vector<projection::LocalRunnable> collect_local_runnables(const WorkflowKernel& k) {
  std::vector<projection::LocalRunnable> out;
  for (auto& [name, cause] : k.ready_process_tasks())
    out.push_back(projection::LocalRunnable{name, static_cast<projection::LocalRunnableKind>(std::min<int>(cause + 1, 4)), 0});
  return out;
}

StepAction WorkflowScheduler::advance(WorkflowKernel& k, std::optional<std::string> settled_id,
                                      std::optional<std::string> caller_name) {
  // 1. Settle.
  if (settled_id) {
    if (auto* list = k.awaiting_children()) std::erase(*list, *settled_id);
  }

  std::vector<NodeIndex> ready;
  if (auto& wf = k.workflow()) {
    // 2. Start the tournaments that are ready. Starting one appends only spawn nodes.
    // Each is judged when reached: starting one can settle another (an entrant-less one
    // ends at once and frees its dependents), and the nodes it appends are no tournaments.
    for (std::size_t at = 0; at < wf->tournament_nodes().size(); ++at) {
      const NodeIndex i = wf->tournament_nodes()[at];
      if (i < wf->graph.size() && wf->graph.status(i) == NodeStatus::Ready && !wf->tournaments.contains(i))
        wf->start_tournament(i);
    }
    // 3. Drain the ready heap, then advance the ready clock.
    ready = wf->graph.drain_ready();
    wf->graph.tick();
  }

  // 4. The runnable trace and the launch order. The trace is ordered by (rank, id, kind):
  // tasks all rank 0 and nodes rank by their position in the ready list, so the order is
  // the tasks merged with the first node, then the other nodes in ready order. The launch
  // order takes the trace's ids that name a ready node, each once.
  std::vector<projection::LocalRunnable> tasks = collect_local_runnables(k);
  auto by_trace_order = [](const projection::LocalRunnable& a, const projection::LocalRunnable& b) {
    if (a.source_rank != b.source_rank) return a.source_rank < b.source_rank;
    if (a.id != b.id) return a.id < b.id;
    return a.kind < b.kind;
  };
  std::stable_sort(tasks.begin(), tasks.end(), by_trace_order);
  std::vector<projection::LocalRunnable> runnables;
  std::vector<NodeIndex> launch;
  if (const auto& wf = k.workflow(); wf && !ready.empty()) {
    runnables.reserve(tasks.size() + ready.size());
    std::unordered_set<std::string> task_ids;  // copies: the tasks move into the trace below
    for (const projection::LocalRunnable& t : tasks) task_ids.insert(t.id);
    bool collision = false;
    std::size_t t = 0;
    for (std::size_t pos = 0; pos < ready.size(); ++pos) {
      projection::LocalRunnable node{wf->child_task_id(ready[pos]), projection::LocalRunnableKind::WorkflowNode, pos};
      if (!task_ids.empty() && task_ids.contains(node.id)) collision = true;
      while (t < tasks.size() && by_trace_order(tasks[t], node)) runnables.push_back(std::move(tasks[t++]));
      runnables.push_back(std::move(node));
    }
    while (t < tasks.size()) runnables.push_back(std::move(tasks[t++]));
    if (!collision) {
      launch = ready;
    } else {
      // A task named like a ready node's child takes that node's place in the order.
      std::unordered_map<std::string_view, NodeIndex> by_child;
      for (const projection::LocalRunnable& r : runnables)
        if (r.kind == projection::LocalRunnableKind::WorkflowNode) by_child.emplace(r.id, ready[r.source_rank]);
      for (const projection::LocalRunnable& r : runnables) {
        auto it = by_child.find(r.id);
        if (it == by_child.end()) continue;
        launch.push_back(it->second);
        by_child.erase(it);
      }
    }
  } else {
    runnables = std::move(tasks);
  }
  if (!runnables.empty()) k.note({obs::LocalRunnableTrace{k.turn(), std::move(runnables)}});

  // 5. The walk. It stops at a node the concurrency cap defers, and holds back a node it
  // would launch while the run's launch is still out (one launch is out at a time); either
  // stays ready for a later step.
  SpawnBatch batch;
  std::vector<std::string> launched;
  bool deferred = false;
  bool held = false;
  for (NodeIndex i : launch) {
    auto& wfo = k.workflow();
    if (!wfo) break;
    WorkflowRun& wf = *wfo;
    const NodeRunState& node = wf.node_states[i];
    if (node.trust == NodeTrust::Quarantined && node.isolation != control::Isolation::ReadOnly) {
      fail_node(wf, i);
      k.push_notice(control_notice(k.system_notice_style(), "workflow-node:" + node_child_name(i, wf.ordinal), kQuarantineReason));
      continue;
    }
    const std::string child = wf.child_task_id(i);
    const governance::SpawnRequest request{node.requested_budget,
                                           {},
                                           node.requested_capabilities,
                                           child,
                                           static_cast<std::uint8_t>(node.context_inheritance),
                                           static_cast<std::uint8_t>(node.isolation),
                                           static_cast<std::uint8_t>(node.role)};
    const governance::AuthorityVerdict verdict = governance::check_spawn_admission(k, true, caller_name, request);
    if (verdict.kind == governance::AuthorityVerdict::Kind::Deferred) {
      deferred = true;
      break;
    }
    if (verdict.kind != governance::AuthorityVerdict::Kind::Allowed) {
      fail_node(wf, i);
      continue;
    }
    std::optional<std::string> parent = caller_name ? caller_name : k.root_task();
    if (!parent) {
      give_back_reservation(k, child);
      fail_node(wf, i);
      continue;
    }
    const char* refusal = nullptr;
    const auto parent_life = k.task_lifecycle(*parent);
    if (!parent_life)
      refusal = "unknown caller";
    else if (types::is_done(*parent_life))
      refusal = "terminal caller";
    else if (k.task_lifecycle(child))
      refusal = "duplicate task identity";
    if (refusal) {
      give_back_reservation(k, child);
      fail_node(wf, i);
      k.note({obs::ControlRequestRejected{k.turn(), "spawn_workflow_node", child,
                                          std::string("kernel-owned child creation rejected ") + refusal}});
      continue;
    }
    if (k.pending_spawn()) {
      give_back_reservation(k, child);
      held = true;
      break;
    }
    k.create_child_task(ChildTaskSpec{child, *parent, node.role, node.isolation, node.context_inheritance,
                                      node.requested_capabilities});
    wf.graph.set_status(i, NodeStatus::Running);
    wf.in_flight[child] = i;
    batch.nodes.push_back(workflow_spawn_info(wf, i, child));
    launched.push_back(child);
  }

  // 6. Children were created.
  if (!launched.empty()) {
    std::vector<std::string> waiting;
    if (auto* list = k.awaiting_children()) {
      list->insert(list->end(), launched.begin(), launched.end());
      waiting = *list;
    } else {
      waiting = launched;
      k.await_children(std::move(launched));
    }
    k.set_root_lifecycle(TaskLifecycle::Suspended, std::move(waiting));
    batch.budget = workflow_spawn_budget(k, k.workflow() ? k.workflow()->graph.size() : 0);
    k.pending_spawn() = batch;
    return StepAction{StepAction::Spawn{std::move(batch)}};
  }

  // 7. Nothing was created.
  if (auto* list = k.awaiting_children(); list && !list->empty()) return StepAction{StepAction::Idle{}};
  if (k.root_is_workflow() && k.dynamic_workflow_open()) return StepAction{StepAction::Idle{}};
  // A node waits to launch while none of the run's own children is out. One held back for
  // the run's launch still out launches at that launch's answer. One the cap deferred waits
  // for a place: live children hold every place, and under an agent those are children of
  // an earlier run that a preemption could not stop (stragglers), each keeping its place
  // until its report, which runs the step again. So an agent's run never ends at a
  // deferral: it waits open, holding the turn.
  if (held || (deferred && !k.root_is_workflow())) return StepAction{StepAction::Idle{}};
  k.clear_pending_children();
  if (settled_id) k.note({obs::Resumed{k.turn(), {*settled_id}, {}}});
  if (auto& wf = k.workflow()) {
    k.note({obs::WorkflowCompleted{k.turn(), finish_workflow(*wf)}});
    wf.reset();
    // A batch still waiting for its launch outcome (a child reported its end before its
    // launch was answered) belongs to the ended run: under an agent it stays, holding the
    // turn until its answer; a workflow root's run ends here.
    if (k.root_is_workflow()) k.pending_spawn().reset();
  }
  if (k.root_is_workflow()) {
    k.set_root_lifecycle(types::done_with(types::TerminationReason::Completed), std::nullopt);
    return StepAction{StepAction::Idle{}};
  }
  return StepAction{StepAction::Continue{}};
}

bool append_dynamic_workflow_nodes(WorkflowKernel& k, std::vector<NodeRunState> batch,
                                   std::optional<std::string> submitter, governance::AuthorityAction action,
                                   std::string_view operation) {
  // 1. Authority, asked about this batch's size.
  if (auto* a = std::get_if<governance::SubmitNodesAction>(&action)) a->count = batch.size();
  if (auto* a = std::get_if<governance::StartWorkflowAction>(&action)) a->count = batch.size();
  const governance::AuthorityVerdict verdict = governance::check_authority(k, action);
  if (verdict.kind != governance::AuthorityVerdict::Kind::Allowed) {
    std::string reason = verdict.kind == governance::AuthorityVerdict::Kind::Denied
                             ? verdict.message
                             : std::string("workflow node submission denied");
    k.push_notice(control_notice(k.system_notice_style(), operation, reason));
    k.note({obs::ControlRequestRejected{k.turn(), std::string(operation), submitter, std::move(reason)}});
    return false;
  }
  // 2. Nothing to append to.
  auto& wfo = k.workflow();
  if (!wfo) return true;
  WorkflowRun& wf = *wfo;
  // 3. Nodes submitted by the child of a quarantined node are quarantined.
  if (submitter && wf.node_trust(*submitter))
    for (NodeRunState& s : batch) s.trust = NodeTrust::Quarantined;
  // 4. Validation, as a graph of its own with batch-relative indexes.
  const NodeIndex n = batch.size();
  auto reject = [&](NodeIndex index, std::string reason) {
    k.note({obs::NodesRejected{k.turn(), to_u32(index), std::move(reason)}});
    return false;
  };
  for (NodeIndex i = 0; i < n; ++i) {
    const NodeRunState& s = batch[i];
    if (s.kind.tag == NodeKindTag::Loop && s.kind.max_iters == 0)
      return reject(i, "loop max_iters must be greater than zero");
    if (s.kind.tag == NodeKindTag::Tournament && s.kind.entrants.size() < 2)
      return reject(i, "tournament requires at least two entrants");
    for (NodeIndex d : s.deps) {
      if (d >= n)
        return reject(i, "dependency " + std::to_string(d) + " out of range for batch of " + std::to_string(n) + " nodes");
      if (d == i) return reject(i, "node depends on itself");
    }
    if (s.kind.tag == NodeKindTag::Classify) {
      for (const ClassifyBranch& b : s.kind.branches) {
        for (NodeIndex t : b.targets) {
          if (t >= n) return reject(i, "classify branch node " + std::to_string(t) + " out of range");
          if (t == i) return reject(i, "classifier cannot select itself as a branch node");
          const auto& td = batch[t].deps;
          if (std::find(td.begin(), td.end(), i) == td.end())
            return reject(t, "classify branch node must depend on classifier " + std::to_string(i));
        }
      }
    }
  }
  if (TaskGraph::validate(batch)) return reject(0, "submission introduces a dependency cycle");
  // 5. Append with the indexes shifted past the run's nodes.
  const NodeIndex base = wf.graph.size();
  for (NodeRunState& s : batch) {
    for (NodeIndex& d : s.deps) d += base;
    for (ClassifyBranch& b : s.kind.branches)
      for (NodeIndex& t : b.targets) t += base;
    wf.append_node(std::move(s));
  }
  // 6. Priorities and readiness.
  wf.graph.recompute_priorities(wf.node_states, wf.weights);
  wf.graph.sweep_readiness(wf.node_states);
  // 7. Report.
  if (n > 0) k.note({obs::WorkflowNodesSubmitted{k.turn(), to_u32(base), to_u32(n), std::move(submitter)}});
  return true;
}

StepAction handle_submit_workflow_nodes(WorkflowKernel& k, std::vector<NodeRunState> batch) {
  if (batch.empty() || !k.workflow()) return StepAction{StepAction::Idle{}};
  if (!append_dynamic_workflow_nodes(k, std::move(batch), std::nullopt, governance::SubmitNodesAction{},
                                     "submit_workflow_nodes"))
    return StepAction{StepAction::Idle{}};
  return WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
}

StepAction apply_spawn_outcome(WorkflowKernel& k, std::vector<std::string> started_ids,
                               std::vector<std::string> failed_ids) {
  // 1. Take the batch.
  std::optional<SpawnBatch> taken = std::move(k.pending_spawn());
  k.pending_spawn().reset();
  if (!taken) return StepAction{StepAction::Idle{}};
  // A place that came free while the launch was out: fewer children run than when the
  // batch was published (its own still hold theirs), so a report since then (a straggler's,
  // or a child's that ended before this answer) freed one, and a ready node waits for it.
  const bool place_came_free =
      taken->budget && k.running_subagents() < taken->budget->running_subagents && place_for_waiting_node(k);

  // 2. Failed launches.
  if (!failed_ids.empty()) {
    for (const std::string& id : failed_ids) {
      if (k.task_lifecycle(id)) k.set_task_lifecycle(id, types::done_with(types::TerminationReason::Error));
      k.refund_child_grant(id);
      if (auto& wf = k.workflow()) {
        if (auto it = wf->in_flight.find(id); it != wf->in_flight.end()) {
          const NodeIndex i = it->second;
          wf->in_flight.erase(it);
          fail_node(*wf, i);
        }
      }
    }
    if (auto* list = k.awaiting_children()) {
      std::unordered_set<std::string_view> failed(failed_ids.begin(), failed_ids.end());
      std::erase_if(*list, [&](const std::string& id) { return failed.contains(id); });
    }
  }

  // 3. Started launches, in batch order.
  std::unordered_set<std::string_view> started(started_ids.begin(), started_ids.end());
  std::vector<projection::WorkflowSpawnInfo> kept;
  for (projection::WorkflowSpawnInfo& info : taken->nodes) {
    if (!started.contains(info.agent_id)) continue;
    if (auto life = k.task_lifecycle(info.agent_id); life && !types::is_done(*life))
      k.set_task_lifecycle(info.agent_id, TaskLifecycle::Running);
    if (auto facts = k.task_facts(info.agent_id))
      if (auto record = child_completion_record(std::move(*facts)))
        k.note({deliver_child_completion(k.turn(), std::move(*record))});
    kept.push_back(std::move(info));
  }

  // 4. Report what started.
  if (!kept.empty()) {
    k.note({obs::WorkflowBatchSpawned{k.turn(), std::move(kept), std::move(taken->budget)}});
    k.note({obs::Suspended{k.turn(), "workflow_batch", std::move(started_ids)}});
  }

  // 5. Children still out wait for their completions, whose reports run the step, unless a
  // place came free while the launch was out: the node that waited for it launches now.
  // Otherwise run the step.
  if (auto* list = k.awaiting_children(); list && !list->empty()) {
    if (!place_came_free) return StepAction{StepAction::Idle{}};
  } else {
    k.clear_pending_children();
  }
  return WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
}

}  // namespace kernel::orchestration
