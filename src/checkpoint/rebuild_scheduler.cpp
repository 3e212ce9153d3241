/*
 * Lays a checkpoint's scheduler state back onto a semantic kernel. restore_scheduler_state drives
 * the order: root run entry, advertised tool ids, counters, entropy watch, tasks, channels,
 * objects, children sets, waiter index, signal queue, then the workflow run. The order matters
 * because objects name task owners and the workflow reads its nodes' outcomes from the task table.
 * Each task, signal and workflow node is converted and checked on its own, and every refusal
 * becomes a checkpoint_incompatible kernel error that is returned at once. The ready-queue and
 * pending-spawn helpers either capture a live graph's queue or derive values that were not
 * carried.
 */
#include "checkpoint/rebuild_scheduler.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestration/run.hpp"
#include "orchestration/step.hpp"
#include "scheduler/authority_view.hpp"
#include "scheduler/workflow.hpp"

namespace kernel::checkpoint {
namespace {

using scheduler::SemanticKernel;
using scheduler::TaskControlBlock;
using wire::KernelError;
using wire::KernelErrorCode;

// Every refusal in this file ends up here, either directly or through workflow_wrapped, so callers
// see one error code and only the message differs.
KernelError incompatible(std::string message) { return KernelError{KernelErrorCode::CheckpointIncompatible, std::move(message)}; }

// The bound comes from the live scheduler's entropy state, so a checkpoint can never hold more
// turns than a running kernel would keep.
constexpr std::size_t kEntropyWindow = scheduler::EntropyState::kWindow;

// Three checks. The window is no longer than kEntropyWindow. The last alert is not later than the
// scheduler turn: an alert at turn 7 with the scheduler at turn 5 is refused. No turn counts more
// errored results than results: 3 errors of 2 results is refused. The refusal is plain text, which
// the caller wraps.
base::Result<void, std::string> check_entropy(const EntropyState& e, std::uint32_t turn) {
  if (e.window.size() > kEntropyWindow)
    return base::err("entropy window carries " + std::to_string(e.window.size()) + " turns; maximum is " +
                     std::to_string(kEntropyWindow));
  if (e.last_alert_turn && *e.last_alert_turn > turn)
    return base::err("entropy alert turn " + std::to_string(*e.last_alert_turn) + " is later than scheduler turn " +
                     std::to_string(turn));
  for (const EntropyTurnState& t : e.window)
    if (t.errored_results > t.total_results)
      return base::err("entropy window carries " + std::to_string(t.errored_results) + " errors for only " +
                       std::to_string(t.total_results) + " results");
  return {};
}

using scheduler::TaskLifecycle;

// Each stored variant sets the kind plus the one field that kind uses. Ids become strings,
// Children fills task_ids, and Timer fills only deadline_ms. The final else takes the remaining
// alternative as External.
scheduler::WaitCondition wait_condition_of(const TaskWaitConditionState& c) {
  using K = scheduler::WaitCondition::Kind;
  scheduler::WaitCondition out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TaskWaitConditionState::Effect>) {
          out.kind = K::Effect;
          out.text = v.effect_id.str();
        } else if constexpr (std::is_same_v<T, TaskWaitConditionState::Child>) {
          out.kind = K::Child;
          out.text = v.task_id.str();
        } else if constexpr (std::is_same_v<T, TaskWaitConditionState::Children>) {
          out.kind = K::Children;
          out.task_ids.reserve(v.task_ids.size());
          for (const auto& id : v.task_ids) out.task_ids.push_back(id.str());
        } else if constexpr (std::is_same_v<T, TaskWaitConditionState::Approval>) {
          out.kind = K::Approval;
          out.text = v.approval_id;
        } else if constexpr (std::is_same_v<T, TaskWaitConditionState::Signal>) {
          out.kind = K::Signal;
          out.text = v.filter;
        } else if constexpr (std::is_same_v<T, TaskWaitConditionState::Timer>) {
          out.kind = K::Timer;
          out.deadline_ms = v.deadline_ms;
        } else if constexpr (std::is_same_v<T, TaskWaitConditionState::Channel>) {
          out.kind = K::Channel;
          out.text = v.channel_id;
        } else if constexpr (std::is_same_v<T, TaskWaitConditionState::Resource>) {
          out.kind = K::Resource;
          out.text = v.resource_key;
        } else {
          out.kind = K::External;
          out.text = v.subscription_id;
        }
      },
      c.v);
  return out;
}

// The join result a child process carries: {agent_id, result} or [agent_id, result].
base::Result<scheduler::JoinResult, std::string> join_result_of(const wire::BoundedJson& value) {
  // A decode failure hands back the decoder's own text, which the caller puts inside its
  // incompatibility message.
  auto decoded = json::from_value<types::SubAgentResult>(value.root());
  if (!decoded.ok()) return base::err(decoded.error().text());
  // JoinResult takes the result first and the agent id second, the reverse of how they are named
  // here.
  return scheduler::JoinResult{std::move(decoded.value().result), std::move(decoded.value().agent_id)};
}

}  // namespace

// The limits and start time come from the configuration and the scheduler, not from the task. The
// lifecycle, wait set, budget grant and child process are validated in that order, and the first
// failure is returned.
base::Result<TaskControlBlock, KernelError> task_control_block_from_state(const TaskControlState& s,
                                                                          const SchedulerState& scheduler,
                                                                          const config::ResolvedOperationConfig& config) {
  const std::string& id = s.task_id.str();
  TaskControlBlock b;
  b.task_id = id;
  if (s.parent_task_id) b.parent_task_id = s.parent_task_id->str();
  const auto& exec = config.execution_policy;
  // Token and turn limits come from the execution policy, and the wall budget is shared by the
  // scheduler. Changing the configuration therefore changes the limits of restored tasks.
  b.limits = scheduler::TaskLimits{exec.max_context_tokens, exec.max_turns, exec.max_total_tokens, scheduler.wall_budget_ms};
  b.started_at_ms = scheduler.started_at_ms;

  const auto phase = s.lifecycle.known();
  if (!phase)
    return base::err(incompatible("task " + id + " names lifecycle " + std::string(s.lifecycle.name()) +
                                  ", which this kernel does not know"));
  // A lifecycle with a live counterpart is used as is. Any other known lifecycle means the task is
  // done, and a done task needs a known termination reason to build done_with.
  if (auto live = live_lifecycle(*phase)) {
    b.lifecycle = *live;
  } else {
    if (!s.termination)
      return base::err(incompatible("task " + id +
                                    " is done but the checkpoint does not say why; a finished task without its "
                                    "termination reason is not restorable"));
    auto why = s.termination->known();
    if (!why)
      return base::err(incompatible("task " + id + " names termination reason " + std::string(s.termination->name()) +
                                    ", which this kernel does not know"));
    b.lifecycle = types::done_with(*why);
  }
  b.runnable_cause = s.runnable_cause;

  if (s.wait_set) {
    const TaskWaitSetState& w = *s.wait_set;
    scheduler::WaitSet ws;
    const auto mode = w.mode.known();
    if (!mode)
      return base::err(incompatible("task " + id + " wait set names mode " + std::string(w.mode.name()) +
                                    ", which this kernel does not know"));
    ws.mode = *mode;
    // A durable wait set with no conditions could never wake its task, so it is refused rather
    // than restored.
    if (w.conditions.empty()) return base::err(incompatible("task " + id + " carries an empty durable WaitSet"));
    ws.conditions.reserve(w.conditions.size());
    for (const auto& c : w.conditions) ws.conditions.push_back(wait_condition_of(c));
    // Satisfied indices must point inside the conditions and appear only once. With two
    // conditions, [2] fails the range check and [0, 0] fails on the second insert.
    for (std::uint32_t i : w.satisfied) {
      if (i >= ws.conditions.size() || !ws.satisfied.insert(i).second)
        return base::err(incompatible("task " + id + " carries invalid satisfied WaitSet index " + std::to_string(i)));
    }
    b.wait_set = std::move(ws);
  }

  b.capability_ids = s.capability_ids;
  b.capabilities = s.capabilities;
  b.supervision = s.supervision;
  b.supervision_events = s.supervision_events;
  b.child_budget_remaining = s.child_budget_remaining;
  b.budget_grant = s.budget_grant;
  b.mailbox = s.mailbox;

  // A grant must name this task as child and its actual parent as parent. A task with no parent
  // that carries any grant is refused.
  if (const auto& g = s.budget_grant) {
    if (g->child != id || !b.parent_task_id || g->parent != *b.parent_task_id)
      return base::err(incompatible("task " + id + " carries a hierarchical budget grant for parent " + g->parent +
                                    " and child " + g->child));
  }

  if (const auto& p = s.process) {
    scheduler::ChildProcess process;
    if (p->join_result) {
      auto joined = join_result_of(*p->join_result);
      if (!joined.ok())
        return base::err(incompatible("task " + id + " carries an invalid child join result: " + joined.error()));
      // The join result was decoded for some agent, and it is accepted only if that agent is this
      // very task.
      if (joined.value().agent_id != id)
        return base::err(incompatible("task " + id + " carries a join result for another child"));
      process.join_result = std::move(joined.value());
    }
    // Role, isolation and context inheritance are checked only after the join result, so a bad
    // join result is reported first.
    auto role = p->role.known();
    if (!role) return base::err(incompatible("child process carries unknown role " + std::string(p->role.name())));
    auto isolation = p->isolation.known();
    if (!isolation)
      return base::err(incompatible("child process carries unknown isolation " + std::string(p->isolation.name())));
    auto inheritance = p->context_inheritance.known();
    if (!inheritance)
      return base::err(incompatible("child process carries unknown context inheritance " +
                                    std::string(p->context_inheritance.name())));
    process.role = *role;
    process.isolation = *isolation;
    process.context_inheritance = *inheritance;
    b.process = std::move(process);
  }

  b.tokens_used = s.tokens_used;
  b.turns_used = s.turns_used;
  return b;
}

// A coalesced count of zero is refused, because every queued signal stands for at least itself.
// Source, type and urgency must be names this kernel knows. with_id keeps the stored signal id
// instead of minting a new one.
base::Result<signals::QueuedSignal, KernelError> queued_signal_from_state(const QueuedSignalState& s) {
  const std::string& id = s.signal_id.str();
  if (s.coalesced_count == 0) return base::err(incompatible("queued signal " + id + " carries a zero coalesced count"));
  auto source = s.source.known();
  if (!source) return base::err(incompatible("queued signal carries unknown source " + std::string(s.source.name())));
  auto type = s.signal_type.known();
  if (!type) return base::err(incompatible("queued signal carries unknown type " + std::string(s.signal_type.name())));
  auto urgency = s.urgency.known();
  if (!urgency) return base::err(incompatible("queued signal carries unknown urgency " + std::string(s.urgency.name())));
  signals::RuntimeSignal sig = signals::RuntimeSignal::with_id(id, *source, *type, *urgency, s.summary);
  sig.payload = s.payload.json();
  sig.dedupe_key = s.dedupe_key;
  sig.deadline_ms = s.deadline_ms;
  sig.coalesce_key = s.coalesce_key;
  sig.coalesced_count = s.coalesced_count;
  sig.recipient = s.recipient;
  sig.timestamp_ms = s.timestamp_ms;
  // The dedupe keys, the escalation flag and the arrival sequence are handed to restored, so the
  // entry keeps its identity within the queue.
  return signals::QueuedSignal::restored(std::move(sig), s.dedupe_keys, s.deadline_escalated, s.arrival_seq);
}

// The queue checks the entries, dedupe keys, storage order and restored places itself. Its text
// error is only wrapped here.
base::Result<void, KernelError> restore_signal_queue(signals::SignalQueue& queue,
                                                     std::vector<signals::QueuedSignal> entries,
                                                     std::vector<std::string> dedupe_keys,
                                                     const std::vector<std::uint32_t>& storage_order,
                                                     const std::vector<std::uint32_t>& restored_places) {
  auto r = queue.restore(std::move(entries), std::move(dedupe_keys), storage_order, restored_places);
  if (!r.ok()) return base::err(incompatible("signal checkpoint could not be rebuilt: " + r.error()));
  return {};
}

namespace {

// Prefixes a core error from the workflow code so the message says which part of the checkpoint
// failed.
KernelError workflow_wrapped(const types::CoreError& e) {
  return incompatible("workflow checkpoint could not be rebuilt: " + e.text());
}

types::CoreError invalid_configuration(std::string message) {
  return types::CoreError{types::CoreError::InvalidConfiguration{std::move(message)}};
}

}  // namespace

// Collects one spawn entry for each in-flight node, in node order, whose graph status is Running
// and whose task exists and is PendingLaunch or Starting. These are launches still owed. Node
// indices outside the graph are skipped. With no such node there is no batch. Otherwise the budget
// comes from an authority view over the kernel, sized by the graph.
std::optional<orchestration::SpawnBatch> derived_pending_spawn(SemanticKernel& k) {
  if (!k.workflow) return std::nullopt;
  const orchestration::WorkflowRun& run = *k.workflow;
  orchestration::SpawnBatch batch;
  for (const auto& [node, id] : run.in_flight_in_node_order()) {
    if (node >= run.graph.size() || run.graph.status(node) != orchestration::NodeStatus::Running) continue;
    const TaskControlBlock* t = k.tasks.find(id);
    if (t && (t->lifecycle == TaskLifecycle::PendingLaunch || t->lifecycle == TaskLifecycle::Starting))
      batch.nodes.push_back(orchestration::workflow_spawn_info(run, node, id));
  }
  if (batch.nodes.empty()) return std::nullopt;
  scheduler::AuthorityView view(k);
  batch.budget = orchestration::workflow_spawn_budget(view, run.graph.size());
  return batch;
}

// Captures a live graph's queue. Sequences, push sequence and clock are copied whole, but stamps
// are kept only for Ready nodes and are zero everywhere else.
ReadyQueueState live_ready_queue(const orchestration::TaskGraph& graph) {
  ReadyQueueState q;
  q.sequences = graph.ready_sequences();
  q.stamps.assign(graph.size(), 0);
  for (std::size_t i = 0; i < graph.size(); ++i)
    if (graph.status(i) == orchestration::NodeStatus::Ready) q.stamps[i] = graph.ready_stamps()[i];
  q.push_sequence = graph.push_sequence();
  q.ready_clock = graph.ready_clock();
  return q;
}

// Used when no queue was carried. All stamps stay zero, push_sequence counts the Ready nodes, and
// each Ready node gets that count as its sequence. With three nodes where 0 and 2 are Ready,
// push_sequence is 2, sequences are [2, 0, 2] and stamps are [0, 0, 0].
ReadyQueueState derived_ready_queue(const orchestration::TaskGraph& graph) {
  ReadyQueueState q;
  q.stamps.assign(graph.size(), 0);
  q.sequences.assign(graph.size(), 0);
  for (std::size_t i = 0; i < graph.size(); ++i)
    if (graph.status(i) == orchestration::NodeStatus::Ready) ++q.push_sequence;
  for (std::size_t i = 0; i < graph.size(); ++i)
    if (graph.status(i) == orchestration::NodeStatus::Ready) q.sequences[i] = q.push_sequence;
  return q;
}

// Rebuilds the run from its specs and then lays the recorded progress over it. It reads join
// results from the task table, so it needs tasks restored first. It sets the kernel's workflow,
// pending join and pending spawn.
base::Result<void, KernelError> restore_workflow(SemanticKernel& k, const WorkflowGraphState& state) {
  using orchestration::NodeIndex;
  using orchestration::NodeStatus;
  // 1-2. The specs through the same conversion a new workflow goes through.
  std::vector<control::WorkflowNode> specs;
  specs.reserve(state.nodes.size());
  for (const WorkflowNodeState& n : state.nodes)
    specs.push_back(control::WorkflowNode{n.node_id, n.task, n.depends_on, n.run_spec});
  auto converted = orchestration::WorkflowRun::from_spec(specs);
  // A spec the conversion rejects is reported with the conversion's own message.
  if (!converted.ok()) return base::err(incompatible(std::move(converted.error().message)));
  std::vector<orchestration::NodeRunState> run_states = std::move(converted.value());

  // 3. The recorded progress, node by node; each node reads its outcome from its own
  // run's child names.
  const std::uint64_t ordinal = std::max<std::uint64_t>(k.workflow_runs, 1);
  std::vector<NodeStatus> statuses;
  std::vector<std::optional<types::LoopResult>> results;
  statuses.reserve(state.nodes.size());
  results.reserve(state.nodes.size());
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    const WorkflowNodeState& n = state.nodes[i];
    // Only spawn nodes can be restored. An unknown kind fails this comparison too and is refused
    // the same way.
    if (n.kind.known() != orchestration::NodeKindTag::Spawn)
      return base::err(incompatible("workflow node " + n.node_id.str() + " carries unsupported checkpoint kind " +
                                    std::string(n.kind.name())));
    std::optional<types::LoopResult> result;
    if (const auto* child = k.tasks.find(orchestration::node_child_name(static_cast<NodeIndex>(i), ordinal));
        child && child->process && child->process->join_result)
      result = child->process->join_result->result;
    auto status = n.status.known();
    if (!status)
      return base::err(incompatible("workflow checkpoint carries unknown node status " + std::string(n.status.name())));
    statuses.push_back(*status);
    results.push_back(std::move(result));
  }

  // 4-5. A fresh run over the specs, then the progress laid over it.
  auto created = orchestration::WorkflowRun::create(std::move(run_states));
  if (!created.ok()) return base::err(workflow_wrapped(created.error()));
  orchestration::WorkflowRun run = std::move(created.value());
  // Compared after creation, because the graph's size comes from the converted specs rather than
  // from the count of stored node states.
  if (state.nodes.size() != run.graph.size())
    return base::err(workflow_wrapped(invalid_configuration("workflow checkpoint carries " +
                                                            std::to_string(state.nodes.size()) + " node states for a " +
                                                            std::to_string(run.graph.size()) + " node graph")));
  run.graph.restore_progress(statuses, std::move(results));
  for (std::size_t i = 0; i < state.nodes.size(); ++i) {
    const WorkflowNodeState& n = state.nodes[i];
    const auto index = static_cast<NodeIndex>(i);
    // Zero is skipped, so such nodes keep whatever count the fresh run gave them.
    if (n.iterations_completed != 0) run.iterations[index] = n.iterations_completed;
    // An active agent id must go with Running, and Running must have an agent id. Either mismatch
    // is refused.
    if (n.active_agent_id) {
      if (statuses[i] != NodeStatus::Running)
        return base::err(workflow_wrapped(invalid_configuration("non-running workflow node " + std::to_string(i) +
                                                                " carries active agent id " + *n.active_agent_id)));
      run.in_flight[*n.active_agent_id] = index;
    } else if (statuses[i] == NodeStatus::Running) {
      return base::err(workflow_wrapped(
          invalid_configuration("running workflow node " + std::to_string(i) + " carries no active agent id")));
    }
  }
  // Priorities are computed first with the run's own weights and then again below with the
  // configured ones, so the final order reflects the configuration.
  run.graph.recompute_priorities(run.node_states, run.weights);

  // Install: the configured weights, the launches owed to the running nodes, the awaited
  // children and the pending spawn record, as the scheduler step leaves them.
  run.weights = scheduler::configured_weights(k);
  run.graph.recompute_priorities(run.node_states, run.weights);
  run.ordinal = ordinal;
  // A carried ready queue (its stamps, entry sequences, push sequence and clock) replaces
  // the one rebuilt from nothing, so ready nodes keep their age and their order.
  if (state.push_sequence != 0 || state.ready_clock != 0) {
    std::vector<std::uint64_t> stamps, sequences;
    stamps.reserve(state.nodes.size());
    sequences.reserve(state.nodes.size());
    for (const WorkflowNodeState& n : state.nodes) {
      stamps.push_back(n.ready_stamp);
      sequences.push_back(n.ready_sequence);
    }
    run.graph.restore_ready_queue(stamps, sequences, state.push_sequence, state.ready_clock);
  }
  // Each node's active agent becomes an awaited child, in node order.
  std::vector<std::string> awaited;
  for (const WorkflowNodeState& n : state.nodes)
    if (n.active_agent_id) awaited.push_back(*n.active_agent_id);
  k.workflow = std::move(run);
  // An empty list is stored as no pending join at all, not as an empty one.
  if (awaited.empty())
    k.pending_join.reset();
  else
    k.pending_join = std::move(awaited);
  // Derived after the run is installed, because it reads k.workflow. restore_scheduler_state may
  // override it with a carried batch.
  k.pending_spawn = derived_pending_spawn(k);
  return {};
}

// The steps run in a fixed order, and later ones depend on earlier ones. The kernel is changed
// step by step, and the first refusal returns.
base::Result<void, KernelError> restore_scheduler_state(SemanticKernel& k, const config::ResolvedOperationConfig& config,
                                                        const SchedulerState& s) {
  // 1. The root run entry, built as the start of an agent root builds it. A spec written
  // in another form than the entry's own (role, isolation or context inheritance as the
  // start input gave them) keeps that form for later captures.
  k.run_spec.reset();
  k.run_spec_written.reset();
  if (s.run_spec) {
    k.run_spec = scheduler::build_root_task_entry(*s.run_spec);
    // The written form is kept only when rebuilding the entry would not give back the stored spec
    // exactly, so a later capture reproduces it.
    if (scheduler::root_entry_written_form(*k.run_spec) != *s.run_spec) k.run_spec_written = s.run_spec;
  }

  // 2. Advertised tool ids: an absent list holds no set, an empty one an empty set.
  k.advertised_tool_ids.reset();
  if (s.advertised_tool_ids) {
    k.advertised_tool_ids.emplace();
    for (const std::string& id : *s.advertised_tool_ids)
      if (!k.advertised_tool_ids->insert(id).second)
        return base::err(incompatible("advertised_tool_ids contains a duplicate tool id"));
  }

  // 3. Counters.
  k.total_tokens = s.total_tokens;
  k.turn = s.turn;
  k.rounds_completed = s.rounds_completed;
  k.started_at_ms = s.started_at_ms;
  k.wall_budget_ms = s.wall_budget_ms;
  // An older count of zero with a workflow present becomes 1, which matches the ordinal
  // restore_workflow uses.
  k.workflow_runs = s.workflow_runs != 0 ? s.workflow_runs : (s.workflow ? 1 : 0);

  // 4. Entropy watch.
  if (auto checked = check_entropy(s.entropy, s.turn); !checked.ok())
    return base::err(incompatible("entropy checkpoint could not be rebuilt: " + checked.error()));
  k.entropy.window.clear();
  k.entropy.rollback_window.clear();
  for (const EntropyTurnState& t : s.entropy.window) {
    // The error and result counts become the live window's pairs, and the rollbacks go into a
    // parallel window in the same turn order.
    k.entropy.window.emplace_back(t.errored_results, t.total_results);
    k.entropy.rollback_window.push_back(t.rollbacks);
  }
  k.entropy.last_alert_turn = s.entropy.last_alert_turn;
  k.entropy.rollbacks_pending = s.entropy.rollbacks_pending;
  k.entropy.disarmed = s.entropy.disarmed;

  // 5. Tasks, in checkpoint order; a block with a name already in the table replaces it.
  for (const TaskControlState& t : s.tasks) {
    // KTRY returns the first conversion failure. The limits passed in are shared by every task.
    KTRY(TaskControlBlock block, task_control_block_from_state(t, s, config));
    k.tasks.insert_task(std::move(block));
  }

  // 6. Channels.
  std::map<std::string, scheduler::Channel> channels;
  for (const LocalChannelState& c : s.channels)
    if (!channels.emplace(c.channel_id, c.channel).second)
      return base::err(incompatible("duplicate local channel " + c.channel_id));
  k.tasks.channels = std::move(channels);

  // 7. Objects, whose owners must be tasks now in the table.
  std::map<std::uint32_t, scheduler::ObjectDescriptor> objects;
  for (const scheduler::ObjectDescriptor& o : s.objects) {
    // Owners are looked up in the table just filled, which is why objects come after tasks.
    if (k.tasks.find(o.owner) == nullptr)
      return base::err(incompatible("object " + std::to_string(o.id) + " names unknown owner " + o.owner));
    if (!objects.emplace(o.id, o).second) return base::err(incompatible("duplicate local object " + std::to_string(o.id)));
  }
  k.tasks.objects = std::move(objects);

  // 8. Children sets from the parents, in table order.
  for (std::size_t i = 0; i < k.tasks.tasks.size(); ++i) k.tasks.tasks.mut(i).children.clear();
  for (std::size_t i = 0; i < k.tasks.tasks.size(); ++i) {
    const auto& parent = k.tasks.tasks[i].parent_task_id;
    if (!parent) continue;
    if (TaskControlBlock* p = k.tasks.find(*parent)) p->children.insert(k.tasks.tasks[i].task_id);
  }

  // 9. The waiter index, from every wait set's unsatisfied conditions.
  k.tasks.waiters = scheduler::WaiterIndex{};
  for (std::size_t i = 0; i < k.tasks.tasks.size(); ++i) {
    const TaskControlBlock& t = k.tasks.tasks[i];
    if (!t.wait_set) continue;
    std::vector<scheduler::WaitCondition> open;
    for (std::size_t c = 0; c < t.wait_set->conditions.size(); ++c)
      if (!t.wait_set->satisfied.contains(c)) open.push_back(t.wait_set->conditions[c]);
    const std::string name = t.task_id;
    k.tasks.index_wait_set(name, open);
  }

  // 10. The signal queue: every entry converted first, then the queue checks.
  std::vector<signals::QueuedSignal> entries;
  entries.reserve(s.queued_signals.size());
  for (const QueuedSignalState& q : s.queued_signals) {
    KTRY(signals::QueuedSignal e, queued_signal_from_state(q));
    entries.push_back(std::move(e));
  }
  // Every entry is converted before the queue sees any of them, so one bad signal refuses the
  // whole queue.
  KTRY_VOID(restore_signal_queue(k.signals, std::move(entries), s.signal_dedupe_keys, s.signal_heap_order,
                                 s.signal_restored_places));

  // 11. The workflow run, and the spawn batch it waits on when the checkpoint carries it.
  if (s.workflow) KTRY_VOID(restore_workflow(k, *s.workflow));
  // A carried spawn batch replaces the one restore_workflow derived.
  if (s.pending_spawn) k.pending_spawn = s.pending_spawn;
  return {};
}

}  // namespace kernel::checkpoint
