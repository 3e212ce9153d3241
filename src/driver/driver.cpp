#include "driver/driver.hpp"

#include "driver/internal.hpp"

#include <utility>

#include "base/variant.hpp"
#include "context/measure.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/start.hpp"
#include "orchestration/run.hpp"
#include "wire/branded.hpp"

namespace kernel::driver {

namespace detail {

using wire::KernelError;
using wire::KernelErrorCode;

scheduler::DriveContext drive_context(Driver& driver, const TransitionContext& ctx) {
  return scheduler::DriveContext{ctx.input, ctx.config, ctx.step_seq, driver.drive, nullptr, &driver.focus};
}

bool turn_outstanding(const Driver& driver, const TransitionContext& ctx) {
  if (!driver.authored_memory_queries.empty() || !driver.pending_payload_loads.empty()) return true;
  for (const effects::KernelEffect* e : ctx.other_pending_effects)
    if (e->effect.kind() == effects::HostEffectKind::EvaluateMilestone) return true;
  if (!driver.semantic_kernel) return false;
  const scheduler::SemanticKernel& k = *driver.semantic_kernel;
  if (k.tool_batch || k.pending_approval || k.pending_spawn || k.pending_preemption) return true;
  // An open nested run holds its agent's turn: only its end (or a preemption that takes it
  // out) lets the turn go on, whatever else is answered meanwhile.
  if (k.workflow && !k.workflow_root) return true;
  // An agent's end held for the effects still out holds the turn for good.
  if (k.agent_end) return true;
  return k.page_out_holds_provider_call();
}

scheduler::WorkflowEnd run_end(const Driver& driver, std::vector<projection::WorkflowNodeOutcome> outcomes,
                               bool cancelled) {
  scheduler::WorkflowEnd end;
  end.workflow_id = driver.drive.root_workflow_id.value_or("");
  end.node_ids.reserve(driver.drive.root_workflow_node_ids.size());
  for (std::size_t i = 0; i < driver.drive.root_workflow_node_ids.size(); ++i)
    end.node_ids.push_back(driver.drive.root_workflow_node_ids[i]);
  end.outcomes = std::move(outcomes);
  end.cancelled = cancelled;
  return end;
}

std::optional<std::vector<projection::WorkflowNodeOutcome>> completed_run_outcomes(const scheduler::SemanticKernel& k) {
  for (const auto& n : k.notes)
    if (const auto* done = std::get_if<projection::obs::WorkflowCompleted>(&n.v)) return done->node_outcomes;
  return std::nullopt;
}

KernelError no_root_error() {
  return error(KernelErrorCode::InvalidLifecycle, "no root has started, so there is nothing to advance");
}

KernelError unauthored_effect_error(std::string_view effect_id, std::string_view noun) {
  return error(KernelErrorCode::RecordCorrupted,
               "effect " + std::string(effect_id) + " resolves a " + std::string(noun) +
                   " this runtime never authored; the driver's ledger no longer describes the journal \u2014 "
                   "rebuild from the records");
}

}  // namespace detail

namespace {

using wire::KernelError;
using wire::KernelErrorCode;
using detail::error;
using detail::drive_context;

constexpr std::string_view kNoSemanticKernel =
    "the operation has no genesis configuration, so it has no semantic kernel to drive";

KernelError unknown_contract(std::string_view id) {
  return error(KernelErrorCode::InvalidConfig,
               "the run spec names verification contract " + std::string(id) +
                   ", which this operation's catalog does not declare; a contract reference that resolves to "
                   "nothing is a milestone gate the run believes it has (§7.3)");
}

bool declares_contract(const config::ResolvedOperationConfig& config, std::string_view id) {
  for (const auto& c : config.verification_contracts)
    if (c.contract_id == id) return true;
  return false;
}

bool publishes(const projection::StepDisposition& d, wire::HostEffectKind kind) {
  const auto* effects = std::get_if<projection::EffectsDisposition>(&d.v);
  if (effects == nullptr) return false;
  for (const auto& e : effects->effects)
    if (e.effect.kind() == kind) return true;
  return false;
}

projection::StepDisposition disposition_of(scheduler::DriveOutcome outcome) {
  projection::StepDisposition d;
  if (auto* t = std::get_if<projection::KernelTerminal>(&outcome.v))
    d.v = projection::TerminalDisposition{std::move(*t)};
  else
    d.v = projection::EffectsDisposition{std::move(std::get<std::vector<effects::KernelEffect>>(outcome.v))};
  return d;
}

PlannedTransition effects_transition(projection::StepDisposition d, std::optional<projection::ExecutionFocus> focus,
                                     std::optional<projection::RootKind> root_kind) {
  return PlannedTransition{std::move(d), std::move(focus), root_kind};
}

// ---- configure ----

// The longest id minted from an operation id adds 104 bytes to it (":checkpoint:", 20
// digits, ":" and a 71-byte digest), so every minted id and token fits the 256-byte rule.
constexpr std::size_t kMaxOperationIdBytes = 152;

base::Result<PlannedTransition, KernelError> configure_operation(Driver& driver, const TransitionContext& ctx) {
  const std::size_t id_bytes = ctx.input.operation_id.str().size();
  if (id_bytes > kMaxOperationIdBytes)
    return base::err(error(KernelErrorCode::InvalidConfig,
                           "operation id is " + std::to_string(id_bytes) +
                               " bytes; the ids and tokens minted from it must fit in 256 bytes, so the bound is 152 "
                               "bytes"));
  const config::ResolvedOperationConfig& config = ctx.config;
  driver.semantic_kernel = scheduler::SemanticKernel::from_config(config);
  driver.config = config;
  driver.policy_revision = 0;
  return PlannedTransition{};
}

// ---- start ----

base::Result<PlannedTransition, KernelError> start_agent(Driver& driver, const TransitionContext& ctx,
                                                         const input::StartOperation& start,
                                                         const input::RootAgentEntry& entry) {
  const auto& config = ctx.config;
  KTRY_VOID(config::require_host_support(config.host_effect_support, wire::HostEffectKind::CallProvider));
  const std::string* contract = nullptr;
  if (entry.run_spec && entry.run_spec->verification_contract_id) {
    contract = &*entry.run_spec->verification_contract_id;
    if (!declares_contract(config, *contract)) return base::err(unknown_contract(*contract));
    KTRY_VOID(config::require_host_support(config.host_effect_support, wire::HostEffectKind::EvaluateMilestone));
  }
  KTRY(scheduler::SemanticKernel* k, require_genesis_configuration(driver));
  if (contract != nullptr) driver.drive.verification_contract_id = *contract;
  scheduler::KernelAction action = scheduler::start_root(*k, config, start, contract);
  std::uint32_t effect_seq = 0;
  KTRY(auto outcome, scheduler::drive_semantic_kernel(k, drive_context(driver, ctx), std::move(action), false, effect_seq));
  projection::StepDisposition d = disposition_of(std::move(outcome));
  if (!publishes(d, wire::HostEffectKind::CallProvider))
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "an agent root's first committed step must publish a provider call (§7.4)"));
  return effects_transition(std::move(d), projection::ExecutionFocus{projection::AgentTurnFocus{"root"}},
                            projection::RootKind::Agent);
}

base::Result<PlannedTransition, KernelError> start_workflow(Driver& driver, const TransitionContext& ctx,
                                                            const input::StartOperation& start,
                                                            const input::RootWorkflowEntry& entry) {
  const auto& config = ctx.config;
  KTRY_VOID(config::require_host_support(config.host_effect_support, wire::HostEffectKind::SpawnTasks));
  const auto& nodes = entry.spec.nodes;
  if (nodes.empty())
    return base::err(error(KernelErrorCode::InvalidConfig,
                           "a workflow root with no nodes has no first task to spawn; a root entry must be able to "
                           "publish its first effect (§10.1)"));
  for (const auto& node : nodes)
    if (node.run_spec && node.run_spec->verification_contract_id &&
        !declares_contract(config, *node.run_spec->verification_contract_id))
      return base::err(unknown_contract(*node.run_spec->verification_contract_id));
  // The run's own checks (unique ids, dependencies, the graph) refuse the step unchanged.
  KTRY_VOID(orchestration::WorkflowRun::from_spec(nodes));
  std::vector<std::string> node_ids = collect_workflow_node_ids(nodes);
  KTRY(auto workflow_id, mint_workflow_id(ctx.input.operation_id.str(), ctx.step_seq));
  KTRY(scheduler::SemanticKernel* k, require_genesis_configuration(driver));
  driver.drive.root_workflow_node_ids = base::CowList<std::string>(std::move(node_ids));
  driver.root_workflow_nodes = base::CowList<control::WorkflowNode>(nodes);
  driver.drive.root_workflow_id = workflow_id;
  scheduler::KernelAction action = scheduler::start_root(*k, config, start, nullptr);
  std::uint32_t effect_seq = 0;
  KTRY(auto outcome, scheduler::drive_semantic_kernel(k, drive_context(driver, ctx), std::move(action), false, effect_seq));
  projection::StepDisposition d = disposition_of(std::move(outcome));
  if (!publishes(d, wire::HostEffectKind::SpawnTasks))
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "a workflow root's first committed step must publish a task spawn, never a provider call "
                           "(§10.1)"));
  return effects_transition(std::move(d),
                            projection::ExecutionFocus{projection::WorkflowControllerFocus{workflow_id, std::nullopt}},
                            projection::RootKind::Workflow);
}

base::Result<PlannedTransition, KernelError> start_dynamic_workflow(Driver& driver, const TransitionContext& ctx,
                                                                    const input::StartOperation& start) {
  KTRY(auto workflow_id, mint_workflow_id(ctx.input.operation_id.str(), ctx.step_seq));
  KTRY(scheduler::SemanticKernel* k, require_genesis_configuration(driver));
  (void)scheduler::start_root(*k, ctx.config, start, nullptr);
  driver.drive.root_workflow_node_ids.clear();
  driver.root_workflow_nodes.clear();
  driver.drive.root_workflow_id = workflow_id;
  return effects_transition(projection::StepDisposition{},
                            projection::ExecutionFocus{projection::WorkflowControllerFocus{workflow_id, std::nullopt}},
                            projection::RootKind::Workflow);
}

base::Result<PlannedTransition, KernelError> start_operation(Driver& driver, const TransitionContext& ctx,
                                                             const input::StartOperation& start) {
  if (driver.root_kind || driver.held_plan)
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "this operation already has a root; a root entry is chosen once and is immutable "
                           "(§6.1.3–6.1.5)"));
  return std::visit(base::Overloaded{
                        [&](const input::RootAgentEntry& agent) { return start_agent(driver, ctx, start, agent); },
                        [&](const input::RootWorkflowEntry& workflow) {
                          return start_workflow(driver, ctx, start, workflow);
                        },
                        [&](const input::RootDynamicWorkflowEntry&) {
                          return start_dynamic_workflow(driver, ctx, start);
                        },
                    },
                    start.entry.v);
}

// The prologue of every input once a semantic kernel exists: the kernel clock follows
// the input's observed_at_ms (and its step number), and observations left from an earlier
// step are dropped.
void prologue(Driver& driver, const TransitionContext& ctx) {
  if (!driver.semantic_kernel) return;
  auto& k = *driver.semantic_kernel;
  k.notes.clear();
  const std::uint64_t now = ctx.input.observed_at_ms;
  if (!k.started_at_ms) {
    k.started_at_ms = now;
    k.context.last_activity_ms = now;
  }
  k.now_ms = now;
  k.step_seq = ctx.step_seq;
  if (k.policies.pipeline) k.policies.pipeline->set_time(now);
  fire_due_timers(k, now);
}

}  // namespace

namespace {

// An operation with a workflow run open, or whose end waits for effects still out, ends at
// the first input observed at or past its deadline, once that input is applied: a workflow
// root as a cancel for the deadline ends it, an agent root with its deadline terminal, the
// run taken out as a cancel takes it out. The observations of the applied input stay first.
// An input that writes a terminal keeps it: the answer to the last effect an end held
// before the deadline waits for writes that end's own terminal, as an input that ends an
// open run writes the run's; an end still held after the input (a signal's, say) ends
// with the deadline's.
PlannedTransition end_past_deadline(Driver& driver, const TransitionContext& ctx, PlannedTransition t) {
  if (!driver.root_kind || !driver.semantic_kernel) return t;
  if (std::holds_alternative<projection::TerminalDisposition>(t.disposition.v)) return t;
  scheduler::SemanticKernel& k = *driver.semantic_kernel;
  if (!scheduler::deadline_passed(k)) return t;
  const bool workflow_root = *driver.root_kind == projection::RootKind::Workflow;
  if (!workflow_root && !k.workflow && !k.agent_end) return t;
  std::vector<projection::KernelObservation> applied = std::exchange(k.notes, {});
  scheduler::KernelAction end;
  if (workflow_root) {
    end = scheduler::cancel_operation(k, ctx.input.operation_id.str(), control::CancelReason::Deadline, {});
  } else {
    scheduler::take_out_outstanding_work(k);
    std::optional<std::string> reservation;
    if (k.budget_grant) reservation = k.budget_grant->reservation_id;
    k.note(projection::obs::BudgetExceeded{k.turn, "wall_time", "", reservation});
    end = scheduler::terminate_root(k, types::TerminationReason::Timeout, std::nullopt);
  }
  driver.drive.provider_calls.clear();
  driver.authored_memory_writes.clear();
  driver.authored_memory_queries.clear();
  driver.pending_payload_loads.clear();
  const auto& result = std::get<scheduler::KernelAction::Terminal>(end.v).result;
  projection::KernelTerminal terminal;
  if (workflow_root) {
    const projection::UsageReport usage{result.total_tokens_used, 0, result.turns_used, std::nullopt};
    terminal.v = projection::CancelledTerminal{control::CancelReason::Deadline, usage};
  } else {
    terminal = scheduler::loop_terminal(result);
  }
  k.notes.insert(k.notes.begin(), std::make_move_iterator(applied.begin()), std::make_move_iterator(applied.end()));
  return PlannedTransition{projection::StepDisposition{projection::TerminalDisposition{std::move(terminal)}},
                           driver.focus, driver.root_kind};
}

// The terminal of a held end once nothing it waits for is out: a workflow root's ended run
// once no child and no effect is left, an agent's end once no effect is left. The end is
// dropped and the root is done.
std::optional<projection::KernelTerminal> settled_end(scheduler::SemanticKernel& k) {
  if (k.workflow_end) {
    const scheduler::WorkflowEnd& end = *k.workflow_end;
    if (!end.children.empty() || !end.effects.empty()) return std::nullopt;
    projection::KernelTerminal terminal =
        scheduler::workflow_terminal(k, end.workflow_id, end.node_ids, end.outcomes, end.cancelled);
    k.workflow_end.reset();
    k.set_root_lifecycle(types::done_with(types::TerminationReason::Completed));
    return terminal;
  }
  if (k.agent_end && k.agent_end->effects.empty()) {
    projection::KernelTerminal terminal{std::move(k.agent_end->terminal)};
    k.agent_end.reset();
    return terminal;
  }
  return std::nullopt;
}

// The effects still out that this input does not answer, in the ledger's order.
std::vector<std::string> effects_out(const TransitionContext& ctx) {
  std::vector<std::string> ids;
  ids.reserve(ctx.other_pending_effects.size());
  for (const effects::KernelEffect* e : ctx.other_pending_effects) ids.push_back(e->effect_id.str());
  return ids;
}

// A held end waits for every effect still out: those this input does not answer and those
// its step publishes. The step that leaves it waiting for nothing writes its terminal.
PlannedTransition settle_held_end(Driver& driver, const TransitionContext& ctx, PlannedTransition t) {
  if (!driver.semantic_kernel) return t;
  scheduler::SemanticKernel& k = *driver.semantic_kernel;
  std::vector<std::string>* waited = k.workflow_end ? &k.workflow_end->effects
                                     : k.agent_end  ? &k.agent_end->effects
                                                    : nullptr;
  const auto* published = std::get_if<projection::EffectsDisposition>(&t.disposition.v);
  if (waited == nullptr || published == nullptr) return t;
  *waited = effects_out(ctx);
  for (const effects::KernelEffect& e : published->effects) waited->push_back(e.effect_id.str());
  if (std::optional<projection::KernelTerminal> terminal = settled_end(k))
    t.disposition.v = projection::TerminalDisposition{std::move(*terminal)};
  return t;
}

// An operation ends with a workflow or agent terminal only when no effect it published is
// still out: an end that comes while one is (a run's last completion, the model's final
// answer, a limit) publishes nothing and is held, with what it waits for, until the answer
// to the last of them. A cancel, a failure and the deadline end at once, the loop's own
// deadline end (the answer to its last call once the wall time is spent) included.
// `paced` says that the step answered a paced round's wrap-up call.
PlannedTransition hold_end_while_effects_are_out(Driver& driver, const TransitionContext& ctx, PlannedTransition t,
                                                 bool paced) {
  auto* done = std::get_if<projection::TerminalDisposition>(&t.disposition.v);
  if (done == nullptr || !driver.semantic_kernel || ctx.other_pending_effects.empty()) return t;
  scheduler::SemanticKernel& k = *driver.semantic_kernel;
  std::vector<std::string> waited = effects_out(ctx);
  if (auto* agent = std::get_if<projection::AgentTerminal>(&done->terminal.v)) {
    using projection::AgentTermination;
    if (agent->result.termination == AgentTermination::Deadline) return t;
    paced = paced && agent->result.termination == AgentTermination::Completed;
    k.agent_end = scheduler::AgentEnd{std::move(*agent), std::move(waited), paced};
  } else if (std::holds_alternative<projection::WorkflowTerminal>(done->terminal.v)) {
    // A workflow terminal comes with a held end only once nothing is out, so this one is
    // the step that noted the run's end.
    std::optional<std::vector<projection::WorkflowNodeOutcome>> outcomes = detail::completed_run_outcomes(k);
    if (!outcomes) base::invariant_failed("a workflow terminal while effects are out, from no run's end");
    k.workflow_end = detail::run_end(driver, std::move(*outcomes), false);
    k.workflow_end->effects = std::move(waited);
  } else {
    return t;
  }
  t.disposition = projection::StepDisposition{};
  return t;
}

base::Result<PlannedTransition, KernelError> dispatch_body(Driver& driver, const TransitionContext& ctx) {
  return std::visit(
      base::Overloaded{
          [&](const input::ResolvedConfiguration&) { return configure_operation(driver, ctx); },
          [&](const input::StartOperation& start) { return start_operation(driver, ctx, start); },
          [&](const input::ResolveEffect& resolve) { return resolve_effect_body(driver, ctx, resolve); },
          [&](const input::DeliverExternalEvent& event) { return external_event_body(driver, ctx, event); },
          [&](const input::HostControl& control) { return host_control_body(driver, ctx, control); },
      },
      ctx.input.input.v);
}

}  // namespace

base::Result<PlannedTransition, KernelError> dispatch_normalized_payload(Driver& driver, const TransitionContext& ctx) {
  prologue(driver, ctx);
  // A pace decision ends the round at the answer to the call after it: an end that no
  // interrupt reopens.
  const bool paced = driver.semantic_kernel &&
                     driver.semantic_kernel->pending_termination == types::TerminationReason::Completed;
  KTRY(PlannedTransition t, dispatch_body(driver, ctx));
  t = settle_held_end(driver, ctx, std::move(t));
  t = hold_end_while_effects_are_out(driver, ctx, std::move(t), paced);
  t = end_past_deadline(driver, ctx, std::move(t));
  // Every end of the operation, whichever path wrote its terminal, takes out the live tasks
  // below the root and closes every attempt: a child still running when the root ended (a
  // straggler of a run a preemption took out included) has no run, turn or operation left
  // to report to.
  if (std::holds_alternative<projection::TerminalDisposition>(t.disposition.v)) {
    if (driver.semantic_kernel) scheduler::take_out_tasks_below_root(*driver.semantic_kernel);
    driver.drive.attempts.clear();
  }
  return t;
}

base::Result<PlannedTransition, KernelError> drive_and_settle_focus(Driver& driver, const TransitionContext& ctx,
                                                                    scheduler::KernelAction action,
                                                                    std::optional<projection::RootKind> root_kind,
                                                                    std::uint32_t& effect_seq) {
  scheduler::SemanticKernel* k = driver.semantic_kernel ? &*driver.semantic_kernel : nullptr;
  bool completed_before = false;
  if (k)
    for (const auto& n : k->notes)
      if (std::holds_alternative<projection::obs::WorkflowCompleted>(n.v)) completed_before = true;
  const bool check = root_kind == projection::RootKind::Workflow;
  // The one continuation rule: a provider call waits while the turn has something
  // outstanding, and the answer that resolves the last of it renders the call with every
  // result in the history. Page-outs a host cannot take fail first, so a call they would
  // have held meets the rule here; a call a page-out is about to hold goes on to be held
  // by it, and meets the rule when the page-out's answer releases it.
  if (k && !ctx.config.host_effect_support.supports(effects::HostEffectKind::ArchivePageOut))
    scheduler::fail_page_outs_without_archive(*k, action);
  if (k && std::holds_alternative<scheduler::KernelAction::CallProvider>(action.v) && detail::turn_outstanding(driver, ctx) &&
      !(!k->active_page_out && !k->compression_log.empty()))
    action = scheduler::KernelAction{scheduler::KernelAction::AwaitingResume{}};
  KTRY(auto outcome, scheduler::drive_semantic_kernel(k, drive_context(driver, ctx), std::move(action), check, effect_seq));
  PlannedTransition t{disposition_of(std::move(outcome)), driver.focus, root_kind};
  if (completed_before && root_kind == projection::RootKind::Agent && driver.focus) {
    if (const auto* w = std::get_if<projection::WorkflowControllerFocus>(&driver.focus->v)) {
      if (w->parent_task_id)
        t.focus = projection::ExecutionFocus{projection::AgentTurnFocus{*w->parent_task_id}};
      else
        t.focus.reset();
    }
  }
  return t;
}

PlannedTransition step_without_effects(const Driver& driver) {
  return PlannedTransition{projection::StepDisposition{}, driver.focus, driver.root_kind};
}

base::Result<scheduler::SemanticKernel*, KernelError> require_genesis_configuration(Driver& driver) {
  if (!driver.semantic_kernel) return base::err(error(KernelErrorCode::InvalidLifecycle, std::string(kNoSemanticKernel)));
  return &*driver.semantic_kernel;
}

base::Result<std::string, KernelError> mint_workflow_id(std::string_view operation_id, std::uint64_t step_seq) {
  std::string id = std::string(operation_id) + ":workflow:" + std::to_string(step_seq);
  if (auto refusal = wire::validate_branded_ref("workflow id", id))
    return base::err(error(KernelErrorCode::MalformedEnvelope, *refusal));
  return id;
}

std::vector<std::string> collect_workflow_node_ids(const std::vector<control::WorkflowNode>& nodes) {
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.push_back(n.node_id.str());
  return ids;
}

// ---- plan, commit, discard ----

base::Result<projection::PlannedStep, KernelError> Driver::plan_step(const TransitionContext& ctx) {
  if (fault) return base::err(*fault);
  if (held_plan)
    return base::err(discard(error(
        KernelErrorCode::TransactionConflict,
        "the driver still holds the plan of step " + std::to_string(held_plan->step_seq) +
            "; its transition never committed while the semantic kernel already advanced under it, so this runtime "
            "no longer describes the journal \u2014 rebuild from the records")));
  KTRY(auto transition, dispatch_normalized_payload(*this, ctx));
  std::vector<projection::KernelObservation> observations;
  if (semantic_kernel) observations = std::exchange(semantic_kernel->notes, {});
  held_plan = HeldPlan{transition.focus, ctx.step_seq, transition.root_kind};
  projection::PlannedStep step;
  step.root_kind = transition.root_kind;
  step.focus = std::move(transition.focus);
  step.observations = std::move(observations);
  step.disposition = std::move(transition.disposition);
  return step;
}

base::Result<void, KernelError> Driver::commit_step(std::uint64_t step_seq) {
  if (fault) return base::err(*fault);
  std::optional<HeldPlan> plan = std::exchange(held_plan, std::nullopt);
  if (!plan)
    return base::err(discard(error(KernelErrorCode::TransactionConflict,
                                   "step " + std::to_string(step_seq) + " committed, but the driver planned no such step")));
  if (plan->step_seq != step_seq)
    return base::err(discard(error(KernelErrorCode::TransactionConflict,
                                   "step " + std::to_string(step_seq) + " committed, but the driver planned step " +
                                       std::to_string(plan->step_seq))));
  if (plan->root_kind) root_kind = plan->root_kind;
  focus = std::move(plan->focus);
  return {};
}

KernelError Driver::discard(KernelError e) {
  held_plan.reset();
  if (!fault) fault = std::move(e);
  return *fault;
}

base::Result<projection::PlannedStep, KernelError> Driver::replay_step(const TransitionContext& ctx) {
  KTRY(auto step, plan_step(ctx));
  KTRY_VOID(commit_step(ctx.step_seq));
  return step;
}

}  // namespace kernel::driver
