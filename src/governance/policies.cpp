/*
 * Turns a resolved operation configuration into the kernel's installed policies. install_policies
 * uses quota_set and governance_section_set to decide which sections replace what is already
 * installed. build_pipeline builds each new GovernancePipeline, mapping every config constraint to
 * a ParamCheck through check_of. The new pipeline inherits the old one's call windows. The signal
 * queue is reassigned by value unless the reason is OtherPatch, and the two recovery bounds are
 * copied on every call.
 */
#include "governance/policies.hpp"

#include <type_traits>
#include <variant>

#include "signals/queue.hpp"

namespace kernel::governance {

namespace {

bool quota_set(const config::ResourceQuota& q) {
  // Each of the five limits is tested for truth; only when all five test false does the caller
  // keep its installed quota untouched.
  return q.max_concurrent_subagents || q.max_total_subagents || q.max_spawn_depth || q.max_workflow_nodes ||
         q.memory_writes_per_window;
}

std::optional<double> bound(const std::optional<std::int64_t>& micros) {
  if (!micros) return std::nullopt;
  // Millionths to a double: 1500000 gives 1.5 and -2 gives -0.000002; an absent bound stays absent
  // instead of turning into 0.
  return static_cast<double>(*micros) / 1000000.0;
}

ParamCheck check_of(const config::ParamConstraint& c) {
  return std::visit(
      [](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        ParamCheck p;
        p.tool = body.tool;
        p.param_path = body.param_path;
        // The final else takes every alternative that is neither RequiredParam nor EnumParam, so
        // any further variant alternative lands in the range branch unless given its own.
        if constexpr (std::is_same_v<T, config::RequiredParam>) {
          p.kind = ParamCheck::Kind::Required;
        } else if constexpr (std::is_same_v<T, config::EnumParam>) {
          p.kind = ParamCheck::Kind::Enum;
          p.values = body.values;
        } else {
          p.kind = ParamCheck::Kind::Range;
          p.min = bound(body.min_micros);
          p.max = bound(body.max_micros);
        }
        return p;
      },
      c.v);
}

}  // namespace

bool governance_section_set(const config::ResolvedGovernancePolicy& p) {
  return p.default_action != config::PolicyAction::Allow || p.hide_denied_tools || !p.rules.empty() ||
         !p.vetoed_tools.empty() || !p.rate_limits.empty() || !p.constraints.empty();
}

GovernancePipeline build_pipeline(const config::ResolvedGovernancePolicy& policy) {
  GovernancePipeline p(policy.default_action);
  for (const config::PolicyRule& r : policy.rules) p.add_rule(r.tool_pattern, r.action);
  for (const std::string& t : policy.vetoed_tools) p.veto(t);
  for (const config::RateLimitSpec& l : policy.rate_limits) p.set_rate_limit(l.tool, {l.window_ms, l.max_calls});
  for (const config::ParamConstraint& c : policy.constraints) p.add_constraint(check_of(c));
  p.set_hide_denied_tools(policy.hide_denied_tools);
  return p;
}

void install_policies(InstalledPolicies& kernel, signals::SignalQueue& queue, const config::ResolvedOperationConfig& cfg,
                      PolicyInstall why) {
  if (quota_set(cfg.resource_quota)) kernel.quota = cfg.resource_quota;
  if (governance_section_set(cfg.governance_policy)) {
    GovernancePipeline fresh = build_pipeline(cfg.governance_policy);
    // Read from the old pipeline before the move below overwrites it; without this copy a patch
    // would reset the rate-limit counts and grant a fresh burst.
    if (kernel.pipeline) fresh.set_call_windows(kernel.pipeline->call_windows());
    kernel.pipeline = std::move(fresh);
  }
  if (why != PolicyInstall::OtherPatch) {
    const config::ResolvedSignalPolicy& s = cfg.signal_policy;
    // Assigning a newly built queue discards the old one's entries along with its dedupe memory.
    queue = signals::SignalQueue(s.queue_max, s.ttl_ms, s.deadline_escalation);
  }
  kernel.provider_recovery_attempts = cfg.recovery_policy.provider_recovery_attempts;
  kernel.output_recovery_attempts = cfg.recovery_policy.output_recovery_attempts;
}

}  // namespace kernel::governance
