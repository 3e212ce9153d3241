// The deliver_external_event body: a signal delivered to the operation or one of its
// tasks, or the completion of a child attempt the operation launched.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/decimal.hpp"
#include "base/saturating.hpp"
#include "driver/driver.hpp"
#include "driver/internal.hpp"
#include "json/write.hpp"
#include "scheduler/agent.hpp"
#include "orchestration/step.hpp"
#include "scheduler/join.hpp"
#include "scheduler/spawn.hpp"
#include "types/convert.hpp"

namespace kernel::driver {
namespace {

using detail::error;
using detail::no_root_error;
using scheduler::KernelAction;
using scheduler::SemanticKernel;
using wire::KernelError;
using wire::KernelErrorCode;

using Transition = base::Result<PlannedTransition, KernelError>;

constexpr std::size_t kSummaryBytes = 512;

bool immediate(const signals::LogicalSignal& s, const config::ResolvedOperationConfig& config) {
  const signals::SignalUrgency urgency = s.urgency.value_or(signals::SignalUrgency::Normal);
  if (urgency == signals::SignalUrgency::Critical) return true;
  return urgency == signals::SignalUrgency::High && s.escalate_after_ms && *s.escalate_after_ms == 0 &&
         config.signal_policy.deadline_escalation;
}

Transition deliver_signal(Driver& d, const TransitionContext& ctx, const signals::DeliverSignal& delivery) {
  if (!d.root_kind) return base::err(no_root_error());
  const signals::LogicalSignal& s = delivery.signal;
  if (delivery.attempt == 0)
    return base::err(error(KernelErrorCode::MalformedEnvelope,
                           "delivery " + delivery.delivery_id.str() +
                               " carries attempt 0; attempts are 1-based, and a delivery that cannot say which attempt "
                               "it is cannot be told apart from a redelivery (§7.7)"));
  if (const auto* task = std::get_if<signals::TaskTarget>(&s.target.v)) {
    const scheduler::TaskControlBlock* found =
        d.semantic_kernel ? d.semantic_kernel->tasks.find(task->task_id.str()) : nullptr;
    if (found == nullptr || !found->live())
      return base::err(error(KernelErrorCode::InvalidAuthority,
                             "signal " + s.signal_id.str() + " targets task " + task->task_id.str() +
                                 ", which this operation has no live attempt for; a signal addresses the operation or "
                                 "one of its own logical tasks (§7.7)"));
  }
  // A live signal-policy patch lands in the Driver's configuration, not in the genesis
  // configuration the context carries, so the escalation switch is read from the Driver.
  const config::ResolvedOperationConfig& live = d.config ? *d.config : ctx.config;
  if (immediate(s, live) && !d.drive.attempts.empty())
    KTRY_VOID(config::require_host_support(ctx.config.host_effect_support, wire::HostEffectKind::PreemptTasks));

  std::string summary;
  if (s.payload.root().kind == json::Kind::Str)
    summary = types::truncate_utf8(s.payload.root().str(), kSummaryBytes);
  else if (s.payload.is_null())
    summary = s.signal_id.str();
  else {
    std::string text;
    json::write_compact(s.payload.root(), text);
    summary = types::truncate_utf8(text, kSummaryBytes);
  }
  signals::RuntimeSignal runtime = signals::RuntimeSignal::with_id(
      s.signal_id.str(), s.source.value_or(signals::SignalSource::Custom), signals::SignalType::Event,
      s.urgency.value_or(signals::SignalUrgency::Normal), std::move(summary));
  runtime.payload = s.payload.json();
  if (s.dedupe_key) runtime.dedupe_key = *s.dedupe_key;
  if (s.escalate_after_ms) {
    const std::uint64_t at = ctx.input.observed_at_ms;
    runtime.deadline_ms = base::sat_add(at, *s.escalate_after_ms);
  }

  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  std::optional<std::string> target;
  if (const auto* task = std::get_if<signals::TaskTarget>(&s.target.v)) target = task->task_id.str();
  scheduler::RouteResult routed = scheduler::deliver_signal(*k, ctx.input.operation_id.str(), delivery.delivery_id.str(),
                                                            delivery.attempt, std::move(runtime),
                                                            d.drive.provider_calls.empty(), target);
  if (!k->tasks.wake_waiters(scheduler::WaitKey{scheduler::WaitKey::Kind::Signal, s.signal_id.str(), 0}).empty())
    record_local_runnable_trace(*k);
  if (!routed.action) return step_without_effects(d);
  std::uint32_t effect_seq = 0;
  return drive_and_settle_focus(d, ctx, std::move(*routed.action), d.root_kind, effect_seq);
}

std::string_view strategy_name(scheduler::ChildFailurePolicy p) { return json::unit_name(p); }

// A failed child under restart or retry with restarts left: the workflow node that
// launched it is launched again as the next attempt, and the completion is not joined.
Transition relaunch(Driver& d, const TransitionContext& ctx, SemanticKernel& k, scheduler::TaskControlBlock& task,
                    scheduler::ChildFailurePolicy strategy, std::uint32_t ordinal, const std::string& reason) {
  KTRY_VOID(config::require_host_support(ctx.config.host_effect_support, wire::HostEffectKind::SpawnTasks));
  const std::string task_id = task.task_id;
  std::optional<projection::WorkflowSpawnInfo> setup;
  if (k.workflow)
    if (auto node = k.workflow->in_flight.find(task_id);
        node != k.workflow->in_flight.end() && node->second < k.workflow->node_states.size())
      setup = orchestration::workflow_spawn_info(*k.workflow, node->second, task_id);
  // A failed child that is neither a straggler nor waited for by an ended run runs a node
  // of the open run, and restore refuses a checkpoint that says otherwise: this refusal
  // guards the lookup, no input reaches it.
  if (!setup)
    return base::err(error(KernelErrorCode::InvalidLifecycle,
                           "task " + task_id + " has no active workflow launch descriptor to relaunch"));
  if (ordinal == std::numeric_limits<std::uint32_t>::max())
    return base::err(error(KernelErrorCode::InvalidLifecycle, "child attempt ordinal overflow"));
  auto launch = scheduler::plan_child_spawns(k, d.drive, ctx.input.operation_id.str(), ctx.step_seq, *setup, ordinal + 1);
  if (!launch.ok()) return base::err(error(KernelErrorCode::MalformedEnvelope, std::move(launch).error()));
  task.supervision_events.push_back(scheduler::SupervisionEvent{ordinal, strategy, reason, true, true});
  // The task waits for its new launch: no wait set, and its process record without the
  // failed attempt's join result (the record keeps counting toward spawn admission); a
  // restart also starts its usage afresh, a retry keeps it.
  k.tasks.clear_wait_set(task_id);
  if (scheduler::TaskControlBlock* t = k.tasks.find(task_id)) {
    if (t->process) t->process->join_result.reset();
    if (strategy == scheduler::ChildFailurePolicy::Restart) {
      t->tokens_used = 0;
      t->turns_used = 0;
    }
    t->lifecycle = scheduler::TaskLifecycle::Starting;
  }
  // The launch outcome of the relaunch is applied like that of any spawn batch.
  k.pending_spawn = orchestration::SpawnBatch{std::nullopt, {*setup}};
  k.note(projection::obs::ChildSupervised{k.turn, task_id, ordinal, std::string(strategy_name(strategy)), reason, true,
                                          true});
  KTRY(wire::EffectId id, scheduler::mint_effect_id(ctx.input.operation_id.str(), ctx.step_seq, 0));
  effects::SpawnTasksEffect spawn;
  spawn.tasks.push_back(std::move(launch).value());
  PlannedTransition t;
  t.disposition.v = projection::EffectsDisposition{
      {effects::KernelEffect{std::move(id), ctx.input.input_id, effects::EffectKind{std::move(spawn)}}}};
  t.focus = d.focus;
  t.root_kind = d.root_kind;
  return t;
}

// Joins a child a workflow root's ended run waits for: its outcome joins the run's, and
// the run's end is noted once it waits for no child. The step publishes the effects of the
// child's requests; the end's terminal waits for them too.
Transition join_held(Driver& d, SemanticKernel& k, const signals::ChildCompleted& c, signals::ChildStatus status,
                     std::vector<effects::KernelEffect> request_effects) {
  scheduler::WorkflowEnd& end = *k.workflow_end;
  scheduler::add_node_outcome(end, scheduler::join_held_child(k, child_join_input(c, status)));
  std::erase(end.children, c.task_id.str());
  if (end.children.empty()) k.note(projection::obs::WorkflowCompleted{k.turn, end.outcomes});
  PlannedTransition t;
  t.disposition.v = projection::EffectsDisposition{std::move(request_effects)};
  t.focus = d.focus;
  t.root_kind = d.root_kind;
  return t;
}

Transition child_completed(Driver& d, const TransitionContext& ctx, const signals::ChildCompleted& c) {
  if (!d.root_kind) return base::err(no_root_error());
  const std::string& task_id = c.task_id.str();
  auto live = d.drive.attempts.find(task_id);
  const std::string recorded = live == d.drive.attempts.end() ? "none" : live->second;
  if (live == d.drive.attempts.end() || live->second != c.attempt_id.str())
    return base::err(error(KernelErrorCode::InvalidAuthority,
                           "task " + task_id + " has attempt " + recorded + " in this kernel, but the completion names " +
                               c.attempt_id.str() + "; a host does not mint or rewrite child identity (§10.4)"));
  // A child that a workflow root's ended run still waits for is joined into that end; the
  // run launches nothing more, so it is never relaunched.
  const bool held = d.semantic_kernel && d.semantic_kernel->workflow_end &&
                    std::find(d.semantic_kernel->workflow_end->children.begin(),
                              d.semantic_kernel->workflow_end->children.end(),
                              task_id) != d.semantic_kernel->workflow_end->children.end();
  // A child of an agent root that outlived its run is recorded against that run: never
  // relaunched, its requests not acted on (the run they would act on has ended), and the
  // agent's turn unmoved.
  const bool straggler = d.semantic_kernel && scheduler::outlived_its_run(*d.semantic_kernel, task_id);
  signals::ChildStatus status = c.result.status;
  if (status == signals::ChildStatus::Failed) {
    const std::optional<std::uint32_t> ordinal = attempt_ordinal(c.attempt_id.str());
    if (!ordinal)
      return base::err(error(KernelErrorCode::InvalidAuthority,
                             "attempt " + c.attempt_id.str() + " has no canonical ordinal"));
    const std::string reason = c.result.error.value_or("child attempt failed");
    KTRY(SemanticKernel * k, require_genesis_configuration(d));
    scheduler::TaskControlBlock* task = k->tasks.find(task_id);
    if (task == nullptr) return base::err(error(KernelErrorCode::InvalidAuthority, "unknown completed task " + task_id));
    scheduler::SupervisionPolicy policy;
    if (task->parent_task_id)
      if (const scheduler::TaskControlBlock* parent = k->tasks.find(*task->parent_task_id)) policy = parent->supervision;
    std::uint32_t used = 0;
    for (const auto& e : task->supervision_events)
      if (e.relaunched) ++used;
    const bool restarts = policy.child_failure == scheduler::ChildFailurePolicy::Restart ||
                          policy.child_failure == scheduler::ChildFailurePolicy::Retry;
    if (restarts && !held && !straggler && (!policy.max_restarts || used < *policy.max_restarts))
      return relaunch(d, ctx, *k, *task, policy.child_failure, *ordinal, reason);
    task->supervision_events.push_back(scheduler::SupervisionEvent{*ordinal, policy.child_failure, reason, true, false});
    k->note(projection::obs::ChildSupervised{k->turn, task_id, *ordinal, std::string(strategy_name(policy.child_failure)),
                                             reason, true, false});
    if (policy.child_failure == scheduler::ChildFailurePolicy::Ignore) status = signals::ChildStatus::Completed;
  }

  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  k->tasks.wake_waiters(scheduler::WaitKey{scheduler::WaitKey::Kind::Task, task_id, 0});
  d.drive.attempts.erase(task_id);
  std::uint32_t effect_seq = 0;
  std::vector<effects::KernelEffect> request_effects;
  d.published_this_step.clear();
  for (std::size_t i = 0; i < c.parent_requests.size(); ++i) {
    if (straggler) {
      reject_control_request(d, "parent_request",
                             "request " + std::to_string(i) + " not acted on: task " + task_id +
                                 " outlived the workflow run that launched it, and that run has ended",
                             task_id);
      continue;
    }
    effects::SyscallCausation causation{
        effects::ChildAttemptCausation{c.task_id, c.attempt_id, static_cast<std::uint32_t>(i)}};
    SyscallOutcome outcome = execute_syscall(d, ctx, causation, c.parent_requests[i], effect_seq);
    if (auto* failed = std::get_if<SyscallOutcome::Failed>(&outcome.v))
      reject_control_request(d, "parent_request", "request " + std::to_string(i) + " refused: " + failed->error.message,
                             task_id);
    else if (auto* refused = std::get_if<SyscallOutcome::Refused>(&outcome.v))
      reject_control_request(d, refused->operation, refused->message, task_id);
    else
      for (auto& e : std::get<SyscallOutcome::Completed>(outcome.v).effects) request_effects.push_back(std::move(e));
  }
  d.published_this_step.clear();
  k = &*d.semantic_kernel;
  if (held) return join_held(d, *k, c, status, std::move(request_effects));
  std::vector<projection::KernelObservation> set_aside = std::exchange(k->notes, {});
  scheduler::SubAgentJoin join = child_join_input(c, status);
  join.provider_call_outstanding = !d.drive.provider_calls.empty();
  KernelAction action = scheduler::join_sub_agent(*k, std::move(join));
  KTRY(PlannedTransition t, drive_and_settle_focus(d, ctx, std::move(action), d.root_kind, effect_seq));
  if (!set_aside.empty()) {
    auto& notes = d.semantic_kernel->notes;
    notes.insert(notes.begin(), std::make_move_iterator(set_aside.begin()), std::make_move_iterator(set_aside.end()));
  }
  if (!request_effects.empty()) {
    auto* effects = std::get_if<projection::EffectsDisposition>(&t.disposition.v);
    if (effects == nullptr) {
      // The last completion of a workflow root's run: the run's end is noted in this step,
      // and its terminal waits for the effects the requests published.
      if (auto outcomes = detail::completed_run_outcomes(*d.semantic_kernel);
          outcomes && d.root_kind == projection::RootKind::Workflow) {
        d.semantic_kernel->workflow_end = detail::run_end(d, std::move(*outcomes), false);
        t.disposition.v = projection::EffectsDisposition{std::move(request_effects)};
        return t;
      }
      return base::err(error(KernelErrorCode::InvalidLifecycle,
                             "a completion that terminates the operation cannot also publish the effects its parent "
                             "requests asked for (§7.12)"));
    }
    request_effects.insert(request_effects.end(), std::make_move_iterator(effects->effects.begin()),
                           std::make_move_iterator(effects->effects.end()));
    effects->effects = std::move(request_effects);
  }
  return t;
}

}  // namespace

scheduler::SubAgentJoin child_join_input(const signals::ChildCompleted& c, signals::ChildStatus status) {
  scheduler::SubAgentJoin join;
  join.task_id = c.task_id.str();
  types::LoopResult& r = join.result;
  r.termination = status == signals::ChildStatus::Completed ? types::TerminationReason::Completed
                  : status == signals::ChildStatus::Failed  ? types::TerminationReason::Error
                                                            : types::TerminationReason::UserAbort;
  if (c.result.output) {
    types::CoreMessage m;
    m.role = types::MessageRole::Assistant;
    m.content.v = *c.result.output;
    r.final_message = std::move(m);
  }
  if (const auto& u = c.result.usage) {
    r.total_tokens_used = base::saturate_safe_integer(
        u->total_tokens ? *u->total_tokens : base::sat_add(u->input_tokens.value_or(0), u->output_tokens.value_or(0)));
    r.turns_used = u->turns.value_or(0);
  }
  return join;
}

std::string_view attempt_ordinal_text(std::string_view attempt_id) {
  const std::size_t colon = attempt_id.rfind(':');
  return colon == std::string_view::npos ? attempt_id : attempt_id.substr(colon + 1);
}

std::optional<std::uint32_t> attempt_ordinal(std::string_view attempt_id) {
  const std::optional<std::uint64_t> value = base::parse_decimal_u64(attempt_ordinal_text(attempt_id));
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

base::Result<PlannedTransition, KernelError> external_event_body(Driver& driver, const TransitionContext& ctx,
                                                                 const signals::DeliverExternalEvent& event) {
  if (const auto* delivery = std::get_if<signals::DeliverSignal>(&event.event.v))
    return deliver_signal(driver, ctx, *delivery);
  return child_completed(driver, ctx, std::get<signals::ChildCompleted>(event.event.v));
}

}  // namespace kernel::driver
