// The deliver_external_event body: a signal delivered to the operation or one of its
// tasks, or the completion of a child attempt the operation launched.
#include <limits>
#include <utility>

#include "driver/driver.hpp"
#include "driver/internal.hpp"
#include "json/write.hpp"
#include "scheduler/agent.hpp"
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
  if (immediate(s, ctx.config) && !d.drive.attempts.empty() &&
      !ctx.config.host_effect_support.supports(effects::HostEffectKind::PreemptTasks))
    return base::err(detail::host_lacks(effects::HostEffectKind::PreemptTasks));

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
    runtime.deadline_ms = *s.escalate_after_ms > std::numeric_limits<std::uint64_t>::max() - at
                              ? std::numeric_limits<std::uint64_t>::max()
                              : at + *s.escalate_after_ms;
  }

  KTRY(SemanticKernel * k, require_genesis_configuration(d));
  scheduler::RouteResult routed = scheduler::deliver_signal(*k, ctx.input.operation_id.str(), delivery.delivery_id.str(),
                                                            delivery.attempt, std::move(runtime),
                                                            d.drive.provider_calls.empty());
  k->tasks.wake_waiters(scheduler::WaitKey{scheduler::WaitKey::Kind::Signal, s.signal_id.str(), 0});
  if (!routed.action) return step_without_effects(d);
  std::uint32_t effect_seq = 0;
  return drive_and_settle_focus(d, ctx, std::move(*routed.action), d.root_kind, effect_seq);
}

Transition child_completed(Driver& d, const signals::ChildCompleted& c) {
  if (!d.root_kind) return base::err(no_root_error());
  const std::string& task_id = c.task_id.str();
  auto live = d.drive.attempts.find(task_id);
  const std::string recorded = live == d.drive.attempts.end() ? "none" : live->second;
  if (live == d.drive.attempts.end() || live->second != c.attempt_id.str())
    return base::err(error(KernelErrorCode::InvalidAuthority,
                           "task " + task_id + " has attempt " + recorded + " in this kernel, but the completion names " +
                               c.attempt_id.str() + "; a host does not mint or rewrite child identity (§10.4)"));
  if (c.result.status == signals::ChildStatus::Failed) {
    if (!attempt_ordinal(c.attempt_id.str()))
      return base::err(error(KernelErrorCode::InvalidAuthority,
                             "attempt " + c.attempt_id.str() + " has no canonical ordinal"));
    KTRY(SemanticKernel * k, require_genesis_configuration(d));
    if (k->tasks.find(task_id) == nullptr)
      return base::err(error(KernelErrorCode::InvalidAuthority, "unknown completed task " + task_id));
  }
  return base::err(error(KernelErrorCode::InvalidLifecycle,
                         "this kernel cannot join a child attempt yet; child supervision and the join are not wired in"));
}

}  // namespace

std::string_view attempt_ordinal_text(std::string_view attempt_id) {
  const std::size_t colon = attempt_id.rfind(':');
  return colon == std::string_view::npos ? attempt_id : attempt_id.substr(colon + 1);
}

std::optional<std::uint32_t> attempt_ordinal(std::string_view attempt_id) {
  std::string_view text = attempt_ordinal_text(attempt_id);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

base::Result<PlannedTransition, KernelError> external_event_body(Driver& driver, const TransitionContext& ctx,
                                                                 const signals::DeliverExternalEvent& event) {
  if (const auto* delivery = std::get_if<signals::DeliverSignal>(&event.event.v))
    return deliver_signal(driver, ctx, *delivery);
  return child_completed(driver, std::get<signals::ChildCompleted>(event.event.v));
}

}  // namespace kernel::driver
