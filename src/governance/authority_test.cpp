/*
 * Tests check_authority and check_spawn_admission against FakeKernel, which serves a task table
 * and the quota, grant, pipeline, turn and clock as plain fields. It records side effects in
 * fields the tests read back: the pending reservation, budget-exceeded observations, memory write
 * times and the pool each task hands out by pointer. Each test sets fields, calls a check, and
 * compares the verdict as the one string `show` renders, so rule names and message text are both
 * pinned.
 */
#include "governance/authority.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "types/lifecycle.hpp"

namespace kernel::governance {
namespace {

using types::Capability;
using types::CapabilityKind;
using types::Lease;
using types::ResourceBudget;
using types::TaskLifecycle;

// One row of the table: a task without a parent is a root, `process` marks a spawned subagent for
// the counting overrides, and `pool` is the remaining budget the code under test may reserve from.
struct Task {
  std::string name;
  std::optional<std::string> parent;
  bool process = false;
  TaskLifecycle lifecycle = TaskLifecycle::Ready;
  std::vector<Capability> capabilities;
  std::optional<ResourceBudget> pool;
};

// A task table and the kernel fields the checks use, as plain values.
struct FakeKernel : AuthorityKernel {
  std::uint32_t turn_ = 0;
  std::uint64_t now_ = 0;
  std::optional<config::ResourceQuota> quota_;
  std::optional<config::BudgetGrant> grant_;
  std::optional<GovernancePipeline> pipeline_;
  std::vector<Task> tasks;
  std::optional<std::uint64_t> nodes;
  std::vector<std::uint64_t> writes;
  // Starts as a stale reservation so a test can see admission clear it even when it refuses.
  std::optional<SpawnReservation> pending = SpawnReservation{"stale", "stale", {}};
  std::vector<projection::obs::BudgetExceeded> exceeded;

  std::uint32_t turn() const override { return turn_; }
  std::uint64_t now_ms() const override { return now_; }
  const std::optional<config::ResourceQuota>& quota() const override { return quota_; }
  const std::optional<config::BudgetGrant>& budget_grant() const override { return grant_; }
  GovernancePipeline* pipeline() override { return pipeline_ ? &*pipeline_ : nullptr; }
  // The first parentless task wins; an empty table gives nullopt, which the Delegation test sees
  // reported as caller <unknown>.
  std::optional<std::string> root_task() const override {
    for (const Task& t : tasks)
      if (!t.parent) return t.name;
    return std::nullopt;
  }
  const Task* find(std::string_view n) const {
    for (const Task& t : tasks)
      if (t.name == n) return &t;
    return nullptr;
  }
  const std::vector<Capability>* task_capabilities(std::string_view n) const override {
    const Task* t = find(n);
    return t ? &t->capabilities : nullptr;
  }
  // Only process tasks in PendingLaunch, Starting or Running count, so a Ready child counts as
  // spawned but not as running.
  std::uint64_t running_subagents() const override {
    std::uint64_t n = 0;
    for (const Task& t : tasks)
      n += t.process && (t.lifecycle == TaskLifecycle::PendingLaunch || t.lifecycle == TaskLifecycle::Starting ||
                         t.lifecycle == TaskLifecycle::Running);
    return n;
  }
  // Every process task counts whatever its lifecycle, so completed children still use up a total
  // or grant limit.
  std::uint64_t spawned_subagents() const override {
    std::uint64_t n = 0;
    for (const Task& t : tasks) n += t.process;
    return n;
  }
  std::optional<ResourceBudget>* child_budget_remaining(std::string_view n) override {
    // Reuses the const lookup; the returned pointer lets the check rewrite a task's pool in place,
    // which BudgetReservation reads back.
    Task* t = const_cast<Task*>(find(n));
    return t ? &t->pool : nullptr;
  }
  std::optional<std::uint64_t> workflow_node_count() const override { return nodes; }
  std::vector<std::uint64_t>& memory_write_times() override { return writes; }
  void set_pending_budget_grant(std::optional<SpawnReservation> r) override { pending = std::move(r); }
  void note_budget_exceeded(projection::obs::BudgetExceeded o) override { exceeded.push_back(std::move(o)); }
};

// All fields other than id, resource and lease keep Capability's defaults; tests change kind
// afterwards where they need another one.
Capability tool_cap(std::string id, std::string resource, std::optional<Lease> lease = std::nullopt) {
  Capability c;
  c.id = std::move(id);
  c.resource = std::move(resource);
  c.lease = lease;
  return c;
}

// Flattens a verdict to one comparable string; a denial reads "rule: message".
std::string show(const AuthorityVerdict& v) {
  switch (v.kind) {
    case AuthorityVerdict::Kind::Allowed: return "allowed";
    case AuthorityVerdict::Kind::Denied: return std::string(v.rule) + ": " + v.message;
    case AuthorityVerdict::Kind::AwaitingApproval: return "awaiting approval: " + v.message;
    case AuthorityVerdict::Kind::Deferred: return "deferred at slot " + std::to_string(v.slot);
    case AuthorityVerdict::Kind::RateLimited: return "rate limited; retry after " + std::to_string(v.retry_after_ms) + "ms";
  }
  return "?";
}

// Issues a tool call with an empty JSON object as its arguments.
std::string call(FakeKernel& k, std::string tool) {
  return show(check_authority(k, CallToolAction{std::move(tool), json::parse_json("{}").value()}));
}

TEST(AuthorityToolCall, LeaseGatingThenPipeline) {
  FakeKernel k;
  // skill-cap has an already expired lease but is a Skill, so it never gates; c"1 expires at turn
  // 5; live has no lease.
  k.tasks = {{"root", {}, false, TaskLifecycle::Running,
              {tool_cap("skill-cap", "fs*", Lease{1}), tool_cap("c\"1", "fs/*", Lease{5}), tool_cap("live", "fs/*")}, {}}};
  k.tasks[0].capabilities[0].kind = CapabilityKind::Skill;  // other kinds are passed over
  k.turn_ = 4;
  // At turn 4 the turn is below c"1's expiry of 5, so the call passes the lease gate, and with no
  // pipeline it is allowed.
  EXPECT_EQ(call(k, "fs/read"), "allowed");  // no pipeline: allowed
  k.turn_ = 5;
  EXPECT_EQ(call(k, "fs/read"),
            "capability_lease: tool fs/read is gated by capability CapabilityId(\"c\\\"1\") whose lease expired at turn Some(5)");
  // No leased pattern matches "net", so the lease gate does not apply.
  EXPECT_EQ(call(k, "net"), "allowed");

  // A pipeline whose default action asks the user; "rm" is vetoed outright.
  k.pipeline_.emplace(config::PolicyAction::AskUser);
  k.pipeline_->veto("rm");
  EXPECT_EQ(call(k, "net"), "awaiting approval: tool 'net' requires user approval");
  EXPECT_EQ(call(k, "rm"), "veto: tool 'rm' is vetoed");
  // emplace replaces the pipeline, dropping the earlier veto and the ask-user default.
  k.pipeline_.emplace();
  k.pipeline_->set_rate_limit("once", {100, 0});
  EXPECT_EQ(call(k, "once"), "rate limited; retry after 100ms");
  EXPECT_EQ(call(k, "net"), "allowed");
  // An allowed call is recorded once in the pipeline's call window for that tool.
  EXPECT_EQ(k.pipeline_->call_windows().at("net").size(), 1u);
  // The gate answers before the pipeline sees (and records) the call.
  EXPECT_EQ(call(k, "fs/x").substr(0, 16), "capability_lease");
  EXPECT_FALSE(k.pipeline_->call_windows().contains("fs/x"));
}

// A root plus `children` process children named c0, c1, … under it, all in the given lifecycle.
FakeKernel spawn_kernel(std::size_t children, TaskLifecycle lifecycle) {
  FakeKernel k;
  k.tasks.push_back({"root", {}, false, TaskLifecycle::Running, {}, {}});
  for (std::size_t i = 0; i < children; ++i)
    k.tasks.push_back({"c" + std::to_string(i), "root", true, lifecycle, {}, {}});
  return k;
}

TEST(AuthoritySpawn, QuotaAndGrantCaps) {
  config::ResourceQuota conc;
  conc.max_concurrent_subagents = 2;
  FakeKernel k = spawn_kernel(2, TaskLifecycle::Running);
  k.tasks.push_back({"idle", "root", true, TaskLifecycle::Ready, {}, {}});
  k.quota_ = conc;
  // Two running children fill a concurrency limit of 2 (the Ready child is not running); with the
  // first argument true the full limit defers rather than denies.
  EXPECT_EQ(show(check_spawn_admission(k, true, std::nullopt, {})), "deferred at slot 2");
  EXPECT_FALSE(k.pending);  // cleared first, whatever the answer
  // With the first argument false the same full limit is a quota denial.
  EXPECT_EQ(show(check_spawn_admission(k, false, std::nullopt, {})), "quota: max_concurrent_subagents=2 reached (2 running)");
  k.quota_->max_concurrent_subagents = 0;
  // A limit of 0 is refused as misconfigured even when deferral is requested.
  EXPECT_EQ(show(check_spawn_admission(k, true, std::nullopt, {})),
            "quota: max_concurrent_subagents=0 permits no spawn (misconfigured quota)");

  // Grant 3 and quota 5 with three spawned children (any lifecycle).
  FakeKernel g = spawn_kernel(3, types::done_with(types::TerminationReason::Completed));
  g.quota_ = config::ResourceQuota{};
  g.quota_->max_total_subagents = 5;
  g.grant_ = config::BudgetGrant{"res-1", std::nullopt, 3u, std::nullopt};
  // Three children are spawned: the grant of 3 binds before the quota of 5, and the refusal
  // records a BudgetExceeded observation.
  EXPECT_EQ(show(check_spawn_admission(g, false, std::nullopt, {})), "budget_grant: subagent grant 3 reached (3 spawned locally)");
  g.turn_ = 6;
  EXPECT_EQ(show(check_spawn_admission(g, false, std::nullopt, {})), "budget_grant: subagent grant 3 reached (3 spawned locally)");
  // One observation per refusal, stamped with the turn at the time (0, then 6) and the grant's
  // reservation id.
  EXPECT_EQ(g.exceeded, (std::vector<projection::obs::BudgetExceeded>{{0, "subagents", "", "res-1"}, {6, "subagents", "", "res-1"}}));
  // The quota alone: the same text, no observation.
  g.grant_.reset();
  g.quota_->max_total_subagents = 3;
  g.exceeded.clear();
  // A total quota of 3 alone produces the same refusal text but records no observation.
  EXPECT_EQ(show(check_spawn_admission(g, false, std::nullopt, {})), "budget_grant: subagent grant 3 reached (3 spawned locally)");
  EXPECT_TRUE(g.exceeded.empty());
  // The grant alone applies without a quota.
  g.quota_.reset();
  g.grant_ = config::BudgetGrant{"r", std::nullopt, 4u, std::nullopt};
  // The grant applies on its own: 3 spawned under a grant of 4 is allowed.
  EXPECT_EQ(show(check_spawn_admission(g, false, std::nullopt, {})), "allowed");

  FakeKernel d = spawn_kernel(0, TaskLifecycle::Running);
  d.quota_ = config::ResourceQuota{};
  d.quota_->max_spawn_depth = 0;
  // With no caller the spawn is from the root at depth 1, so a maximum depth of 0 refuses it and 1
  // admits it.
  EXPECT_EQ(show(check_spawn_admission(d, false, std::nullopt, {})), "quota: max_spawn_depth=0 exceeded (depth 1)");
  d.quota_->max_spawn_depth = 1;
  EXPECT_EQ(show(check_spawn_admission(d, false, std::nullopt, {})), "allowed");
}

TEST(AuthoritySpawn, Delegation) {
  FakeKernel k;  // no root task, no caller
  SpawnRequest r;
  r.capabilities = {tool_cap("a", "x"), tool_cap("b", "y")};
  // No tasks and no caller: there is nothing held, so both requested capabilities are listed,
  // comma separated, in request order.
  EXPECT_EQ(show(check_spawn_admission(k, false, std::nullopt, r)),
            "capability_delegation: capability delegation would widen authority beyond caller <unknown>: a, b");

  Capability held = tool_cap("h", "*");
  held.delegatable = true;
  Capability expired = tool_cap("e", "y", Lease{3});
  expired.delegatable = true;
  Capability private_cap = tool_cap("p", "*");
  k.tasks = {{"root", {}, false, TaskLifecycle::Running, {private_cap}, {}},
             {"boss", "root", true, TaskLifecycle::Running, {held, expired}, {}}};
  // Without a caller the root is checked; its only capability is not delegatable, so it covers
  // neither request.
  EXPECT_EQ(show(check_spawn_admission(k, false, std::nullopt, r)),
            "capability_delegation: capability delegation would widen authority beyond caller root: a, b");
  // boss holds a delegatable "*" capability, which covers both requests.
  EXPECT_EQ(show(check_spawn_admission(k, true, std::string("boss"), r)), "allowed");
  k.tasks[1].capabilities = {expired};
  k.turn_ = 3;
  r.capabilities = {tool_cap("b", "y")};
  // With boss left holding only the capability leased until turn 3, and the turn now 3, "b" is
  // refused.
  EXPECT_EQ(show(check_spawn_admission(k, true, std::string("boss"), r)),
            "capability_delegation: capability delegation would widen authority beyond caller boss: b");
}

TEST(AuthoritySpawn, BudgetReservation) {
  FakeKernel k = spawn_kernel(0, TaskLifecycle::Running);
  k.tasks[0].pool = ResourceBudget{};
  k.tasks[0].pool->tokens = 1000;
  SpawnRequest r;
  r.child = "kid";
  r.budget = ResourceBudget{};
  r.budget->tokens = 400;
  r.budget->turns = 3;
  // Admission reserves the request from the parent's pool: 1000 − 400 leaves 600 tokens; turns,
  // absent from the pool, stay absent.
  EXPECT_EQ(show(check_spawn_admission(k, false, std::nullopt, r)), "allowed");
  ResourceBudget left;
  left.tokens = 600;
  EXPECT_EQ(k.tasks[0].pool, left);
  ASSERT_TRUE(k.pending);
  // The reservation names the parent, the child and the requested budget.
  EXPECT_EQ(*k.pending, (SpawnReservation{"root", "kid", *r.budget}));

  r.budget->tokens = 1500;
  const auto before = k.tasks[0].pool;
  // 1500 tokens exceed the 600 left, so admission is refused, the pool is untouched and the
  // pending reservation is cleared.
  EXPECT_EQ(show(check_spawn_admission(k, false, std::nullopt, r)), "budget_grant: requested budget exceeds parent root's remaining pool");
  EXPECT_EQ(k.tasks[0].pool, before);
  EXPECT_FALSE(k.pending);

  // A parent without a pool admits anything and reserves nothing.
  k.tasks[0].pool.reset();
  EXPECT_EQ(show(check_spawn_admission(k, false, std::nullopt, r)), "allowed");
  EXPECT_FALSE(k.pending);

  // A reservation beyond the plain-number range saturates; the pool goes to 0.
  k.tasks[0].pool = ResourceBudget{};
  k.tasks[0].pool->wall_ms = ~std::uint64_t{0};
  r.budget = ResourceBudget{};
  r.budget->wall_ms = ~std::uint64_t{0};
  // Subtracting the requested maximum from the maximum leaves a pool of 0, while the recorded
  // reservation is clamped to 9007199254740991 (2^53 − 1).
  EXPECT_EQ(show(check_spawn_admission(k, false, std::nullopt, r)), "allowed");
  EXPECT_EQ(k.tasks[0].pool->wall_ms, 0u);
  EXPECT_EQ(k.pending->reserved.wall_ms, 9007199254740991u);
}

TEST(AuthorityMemoryWindow, Window) {
  FakeKernel k;
  // Without a quota a write is allowed and no write time is recorded.
  EXPECT_EQ(show(check_authority(k, WriteMemoryAction{})), "allowed");
  EXPECT_TRUE(k.writes.empty());
  k.quota_ = config::ResourceQuota{};
  k.quota_->memory_writes_per_window = config::RateWindow{2, 1000};
  k.writes = {100, 600};
  k.now_ = 1000;
  // Two writes per 1000 ms: writes at 100 and 600 are both inside the window at 1000, and the
  // oldest leaves it at 1100, so the retry is after 100 ms. A refused write is not recorded.
  EXPECT_EQ(show(check_authority(k, WriteMemoryAction{})), "rate limited; retry after 100ms");
  EXPECT_EQ(k.writes, (std::vector<std::uint64_t>{100, 600}));
  k.now_ = 1100;
  // At 1100 the write at 100 has aged a full window and is dropped; the new write is appended.
  EXPECT_EQ(show(check_authority(k, WriteMemoryAction{})), "allowed");
  EXPECT_EQ(k.writes, (std::vector<std::uint64_t>{600, 1100}));
  k.quota_->memory_writes_per_window->max_events = 0;
  // A limit of 0 always refuses; the retry is when the oldest write, at 600, leaves the window:
  // 1600 − 1100 = 500 ms.
  EXPECT_EQ(show(check_authority(k, WriteMemoryAction{})), "rate limited; retry after 500ms");
  k.writes.clear();
  // With no recorded writes and a limit of 0, the retry is a whole window.
  EXPECT_EQ(show(check_authority(k, WriteMemoryAction{})), "rate limited; retry after 1000ms");
  EXPECT_TRUE(k.writes.empty());
  // A time ahead of the clock counts as age 0.
  k.quota_->memory_writes_per_window->max_events = 1;
  k.writes = {5000};
  // A write at 5000, ahead of the clock at 1100, has age 0, so it occupies the single slot for a
  // full 1000 ms.
  EXPECT_EQ(show(check_authority(k, WriteMemoryAction{})), "rate limited; retry after 1000ms");
}

TEST(AuthorityGrowth, NodeCap) {
  FakeKernel k;
  // Without a quota even the largest node count is allowed.
  EXPECT_EQ(show(check_authority(k, StartWorkflowAction{~std::uint64_t{0}})), "allowed");
  k.quota_ = config::ResourceQuota{};
  k.quota_->max_workflow_nodes = 10;
  k.nodes = 8;
  // 8 + 2 = 10 reaches the maximum of 10 and is allowed; 8 + 3 = 11 is not.
  EXPECT_EQ(show(check_authority(k, SubmitNodesAction{2})), "allowed");
  EXPECT_EQ(show(check_authority(k, SubmitNodesAction{3})), "workflow_growth: submit_nodes would grow workflow to 11 nodes (max 10)");
  EXPECT_EQ(show(check_authority(k, SubmitNodesAction{~std::uint64_t{0}})),
            "workflow_growth: submit_nodes would grow workflow to 18446744073709551615 nodes (max 10)");
  k.nodes.reset();
  // An unknown node count counts as 0, and starting a workflow is reported with the submit_nodes
  // wording.
  EXPECT_EQ(show(check_authority(k, StartWorkflowAction{11})), "workflow_growth: submit_nodes would grow workflow to 11 nodes (max 10)");
}

}  // namespace
}  // namespace kernel::governance
