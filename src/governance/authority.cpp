/*
 * Decides whether a tool call, child spawn, memory write or workflow growth may go ahead, reading
 * and changing kernel state only through `AuthorityKernel`. `check_authority` visits the action
 * variant and hands each kind to its own check. Tool calls are gated first by expired leases on
 * the root task's matching tool capabilities, then by the governance pipeline, whose decision is
 * mapped to a verdict. Spawn admission runs its steps in order and returns at the first refusal.
 * It clears the pending budget grant on entry and sets it only when a reservation is made. Memory
 * writes prune and extend the kernel's list of admission times, and workflow growth compares a
 * saturated node total with the cap.
 */
#include "governance/authority.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/saturating.hpp"
#include "governance/coverage.hpp"
#include "json/write.hpp"

namespace kernel::governance {

namespace {

using types::Capability;
using types::CapabilityKind;
using types::ResourceBudget;

// "CapabilityId(\"id\")": the id between double quotes, quotes and backslashes escaped.
std::string capability_id_form(std::string_view id) {
  // Only quotes and backslashes are escaped: the id a"b becomes CapabilityId("a\"b").
  std::string out = "CapabilityId(\"";
  for (char c : id) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

std::string u64_text(std::uint64_t v) {
  std::string s;
  json::append_u64(v, s);
  return s;
}

// Takes the decision by rvalue so its reason moves into the verdict; a deny's stage becomes the
// rule through `deny_stage_name`.
AuthorityVerdict from_decision(GovernanceDecision&& d) {
  switch (d.kind) {
    case GovernanceDecision::Kind::Allow: return AuthorityVerdict::allowed();
    case GovernanceDecision::Kind::Deny: return AuthorityVerdict::denied(deny_stage_name(d.stage), std::move(d.reason));
    case GovernanceDecision::Kind::RateLimited: return AuthorityVerdict::rate_limited(d.retry_after_ms);
    case GovernanceDecision::Kind::AskUser: return AuthorityVerdict::awaiting_approval(std::move(d.reason));
  }
  // Reached only when `kind` holds none of the four listed enumerators.
  return AuthorityVerdict::allowed();
}

// Budget members that enter checkpointed state stay within the plain-number range.
template <class T>
void clamp(std::optional<T>& v) {
  // A present value is replaced by `base::saturate_safe_integer`'s result cast back to T; an
  // absent value stays absent.
  if (v) *v = static_cast<T>(base::saturate_safe_integer(*v));
}

// Takes the budget by value, so the caller's request is left unchanged.
ResourceBudget clamped(ResourceBudget b) {
  clamp(b.tokens);
  clamp(b.cost_microunits);
  clamp(b.turns);
  clamp(b.wall_ms);
  clamp(b.child_tasks);
  clamp(b.concurrent_children);
  clamp(b.tool_calls);
  clamp(b.memory_writes);
  clamp(b.object_bytes);
  return b;
}

// The nine budget dimensions in declaration order, as (pool, request) pairs.
template <class F>
void each_dimension(ResourceBudget& pool, const ResourceBudget& req, F&& f) {
  f(pool.tokens, req.tokens);
  f(pool.cost_microunits, req.cost_microunits);
  f(pool.turns, req.turns);
  f(pool.wall_ms, req.wall_ms);
  f(pool.child_tasks, req.child_tasks);
  f(pool.concurrent_children, req.concurrent_children);
  f(pool.tool_calls, req.tool_calls);
  f(pool.memory_writes, req.memory_writes);
  f(pool.object_bytes, req.object_bytes);
}

}  // namespace

AuthorityVerdict check_tool_call(AuthorityKernel& kernel, std::string_view tool_name, const json::Node& args) {
  if (auto root = kernel.root_task()) {
    if (const std::vector<Capability>* caps = kernel.task_capabilities(*root)) {
      const std::uint32_t turn = kernel.turn();
      // The first expired matching capability answers; a live one later does not rescue the call.
      for (const Capability& c : *caps) {
        if (c.kind != CapabilityKind::Tool || !capability_pattern_matches(c.resource, tool_name) ||
            !lease_expired(c, turn))
          continue;
        return AuthorityVerdict::denied(
            "capability_lease", "tool " + std::string(tool_name) + " is gated by capability " + capability_id_form(c.id) +
                                    " whose lease expired at turn Some(" + u64_text(*c.lease->expires_at_turn) + ")");
      }
    }
  }
  GovernancePipeline* p = kernel.pipeline();
  // Without a pipeline, a call that passes lease gating is allowed.
  if (p == nullptr) return AuthorityVerdict::allowed();
  return from_decision(p->evaluate({tool_name, args, ""}));
}

AuthorityVerdict check_spawn_admission(AuthorityKernel& kernel, bool defer, const std::optional<std::string>& caller,
                                       const SpawnRequest& request) {
  // Clearing first means no refusal below can leave behind a grant from an earlier admission; only
  // step 5 sets a new one.
  kernel.set_pending_budget_grant(std::nullopt);
  const std::optional<config::ResourceQuota>& quota = kernel.quota();
  const std::optional<config::BudgetGrant>& grant = kernel.budget_grant();

  // 1. Concurrency.
  if (quota && quota->max_concurrent_subagents) {
    const std::uint32_t cap = *quota->max_concurrent_subagents;
    // A zero cap would refuse every spawn, so it is reported as a misconfiguration rather than as
    // the cap being reached.
    if (cap == 0)
      return AuthorityVerdict::denied("quota", "max_concurrent_subagents=0 permits no spawn (misconfigured quota)");
    const std::uint64_t running = kernel.running_subagents();
    // For example, with a cap of 3 and 3 running, defer mode returns Deferred with slot 3 (the
    // running count is saturated to 32 bits); otherwise the spawn is denied.
    if (cap <= running) {
      if (defer)
        return AuthorityVerdict::deferred(base::saturate_cast<std::uint32_t>(running));
      return AuthorityVerdict::denied("quota", "max_concurrent_subagents=" + u64_text(cap) + " reached (" +
                                                   u64_text(running) + " running)");
    }
  }

  // 2. Subagent total: the quota's cap and the grant's, the lower when both are set.
  const std::optional<std::uint32_t> by_quota = quota ? quota->max_total_subagents : std::nullopt;
  const std::optional<std::uint32_t> by_grant = grant ? grant->subagents : std::nullopt;
  if (by_quota || by_grant) {
    // A quota of 5 and a grant of 3 give a limit of 3; when only one is set, its value is the
    // limit. The refusal names the `budget_grant` rule even when only the quota is set.
    const std::uint32_t limit = by_quota && by_grant ? std::min(*by_quota, *by_grant) : by_quota ? *by_quota : *by_grant;
    const std::uint64_t spawned = kernel.spawned_subagents();
    if (limit <= spawned) {
      // The budget-exceeded note is recorded only when a grant is configured.
      if (by_grant) kernel.note_budget_exceeded({kernel.turn(), "subagents", "", grant->reservation_id});
      return AuthorityVerdict::denied("budget_grant", "subagent grant " + u64_text(limit) + " reached (" +
                                                          u64_text(spawned) + " spawned locally)");
    }
  }

  // 3. Depth: every spawn is at depth 1.
  if (quota && quota->max_spawn_depth && *quota->max_spawn_depth == 0)
    return AuthorityVerdict::denied("quota", "max_spawn_depth=0 exceeded (depth 1)");

  // Without a caller the root task is the parent, and there may still be no parent.
  const std::optional<std::string> parent = caller ? caller : kernel.root_task();

  // 4. Delegation: only delegatable, unexpired capabilities of the caller can be passed on.
  if (!request.capabilities.empty()) {
    // With no parent, or no task of that name, `held` stays empty and the requested capabilities
    // are checked against nothing.
    std::vector<Capability> held;
    if (parent) {
      if (const std::vector<Capability>* caps = kernel.task_capabilities(*parent)) {
        const std::uint32_t turn = kernel.turn();
        for (const Capability& c : *caps)
          if (c.delegatable && !lease_expired(c, turn)) held.push_back(c);
      }
    }
    if (auto uncovered = uncovered_capabilities(request.capabilities, held)) {
      std::string ids;
      for (std::size_t i = 0; i < uncovered->size(); ++i) {
        if (i) ids += ", ";
        ids += (*uncovered)[i].id;
      }
      return AuthorityVerdict::denied("capability_delegation", "capability delegation would widen authority beyond caller " +
                                                                   (parent ? *parent : std::string("<unknown>")) + ": " +
                                                                   ids);
    }
  }

  // 5. Budget reservation from the parent's pool.
  if (request.budget && parent) {
    std::optional<ResourceBudget>* pool = kernel.child_budget_remaining(*parent);
    // A parent without a task or without a pool is admitted with no reservation, and the pending
    // grant stays cleared.
    if (pool == nullptr || !pool->has_value()) return AuthorityVerdict::allowed();
    bool exceeds = false;
    // Checking every dimension before subtracting leaves the pool untouched on refusal. A
    // dimension absent from either side is not limited. For example, a pool of 100 tokens and a
    // request of 30 leave 70; a request of 130 is denied.
    each_dimension(**pool, *request.budget, [&](auto& have, const auto& want) {
      if (have && want && *want > *have) exceeds = true;
    });
    if (exceeds) return AuthorityVerdict::denied("budget_grant", "requested budget exceeds parent " + *parent + "'s remaining pool");
    each_dimension(**pool, *request.budget, [&](auto& have, const auto& want) {
      if (have && want) have = *have - *want;
    });
    // The recorded reservation holds the clamped budget, while the pool was reduced by the
    // unclamped amounts.
    kernel.set_pending_budget_grant(SpawnReservation{*parent, request.child, clamped(*request.budget)});
  }
  return AuthorityVerdict::allowed();
}

AuthorityVerdict check_memory_write_quota(AuthorityKernel& kernel) {
  const std::optional<config::ResourceQuota>& quota = kernel.quota();
  if (!quota || !quota->memory_writes_per_window) return AuthorityVerdict::allowed();
  const config::RateWindow w = *quota->memory_writes_per_window;
  const std::uint64_t now = kernel.now_ms();
  std::vector<std::uint64_t>& times = kernel.memory_write_times();
  // Drops times at least `window_ms` old, and a time later than now counts as age 0. With a window
  // of 1000 and now 5000, a time of 4000 is dropped and 4001 is kept.
  std::erase_if(times, [&](std::uint64_t t) { return (t > now ? 0 : now - t) >= w.window_ms; });
  if (w.max_events > times.size()) {
    times.push_back(now);
    return AuthorityVerdict::allowed();
  }
  // Only a `max_events` of 0 reaches this line with an empty list; the caller is asked to wait one
  // full window.
  if (times.empty()) return AuthorityVerdict::rate_limited(w.window_ms);
  const std::uint64_t age = times.front() > now ? 0 : now - times.front();
  // The wait is the oldest entry's remaining life: with a window of 1000, oldest 4200 and now
  // 5000, it is 200.
  return AuthorityVerdict::rate_limited(age >= w.window_ms ? 0 : w.window_ms - age);
}

AuthorityVerdict check_workflow_growth(AuthorityKernel& kernel, std::uint64_t count) {
  const std::optional<config::ResourceQuota>& quota = kernel.quota();
  if (!quota || !quota->max_workflow_nodes) return AuthorityVerdict::allowed();
  const std::uint64_t max = *quota->max_workflow_nodes;
  // Without a workflow run, the count alone is compared. Saturating addition keeps the total from
  // wrapping, and a total equal to the maximum is allowed.
  std::uint64_t total = count;
  if (auto nodes = kernel.workflow_node_count())
    total = base::sat_add(total, *nodes);
  if (total > max)
    return AuthorityVerdict::denied("workflow_growth", "submit_nodes would grow workflow to " + u64_text(total) +
                                                           " nodes (max " + u64_text(max) + ")");
  return AuthorityVerdict::allowed();
}

AuthorityVerdict check_authority(AuthorityKernel& kernel, const AuthorityAction& action) {
  struct Visit {
    AuthorityKernel& k;
    AuthorityVerdict operator()(const CallToolAction& a) const { return check_tool_call(k, a.tool_name, a.args.root()); }
    AuthorityVerdict operator()(const SpawnChildAction& a) const {
      // Actions spawn without defer mode and without a caller, so the root task becomes the
      // parent.
      return check_spawn_admission(k, false, std::nullopt, a.request);
    }
    AuthorityVerdict operator()(const WriteMemoryAction&) const { return check_memory_write_quota(k); }
    AuthorityVerdict operator()(const SubmitNodesAction& a) const { return check_workflow_growth(k, a.count); }
    AuthorityVerdict operator()(const StartWorkflowAction& a) const { return check_workflow_growth(k, a.count); }
  };
  return std::visit(Visit{kernel}, action);
}

}  // namespace kernel::governance
