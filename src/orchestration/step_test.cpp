/*
 * Checks the workflow step functions against FakeKernel, an in-memory WorkflowKernel whose task
 * table, pending-children list, spawn batch and budget pool are plain fields. Every note() call
 * becomes a short text in `notes`, and the payloads the tests inspect are kept in `trace`,
 * `outcomes`, `spawned` and `processes`. A typical test builds a run with kernel_with, calls
 * WorkflowScheduler::advance, append_dynamic_workflow_nodes or apply_spawn_outcome, and reads the
 * fields back. The spawn-outcome tests first run advance so that `spawn` holds a batch, then
 * answer that batch.
 */
#include "orchestration/step.hpp"

#include <gtest/gtest.h>

#include <map>

namespace kernel::orchestration {
namespace {

using types::TaskLifecycle;
using types::TerminationReason;

// A small kernel: a task table in insertion order, the fields the step uses, a budget
// pool with one pending grant, and the notes written as short texts.
struct FakeKernel : WorkflowKernel {
  // One row of the task table. `cause` feeds ready_process_tasks, and collect_local_runnables
  // turns cause c into kind min(c + 1, 4), so cause 2 traces as MessageWaiter and cause 0 as
  // NestedTask.
  struct Task {
    std::string name;
    std::optional<std::string> parent;
    TaskLifecycle lifecycle = TaskLifecycle::Ready;
    bool process = false;
    std::optional<types::LoopResult> result;
    std::uint8_t cause = 0;
    // create_child_task copies the pending reservation's tokens here when the reservation names
    // this child. refund_child_grant adds them to the parent's pool and clears them, so a second
    // refund adds nothing.
    std::optional<std::uint64_t> grant;  // reserved tokens moved into the child
    // Empty unless a test sets it. give_back_reservation only adds back when the pool is present,
    // so a task with an empty pool gets nothing returned.
    std::optional<types::ResourceBudget> pool = {};  // child_budget_remaining
  };
  std::optional<WorkflowRun> run;
  std::optional<std::vector<std::string>> awaiting;
  bool other_state = false;  // the third state of pending_children
  std::optional<SpawnBatch> spawn;
  bool workflow_root = true;
  bool dynamic_open = false;
  std::optional<config::ResourceQuota> quota_;
  std::optional<config::BudgetGrant> grant_;
  // workflow_spawn_budget reports `tokens` as used, and min(token_limit, grant tokens) as the
  // maximum when a grant sets tokens.
  std::uint64_t tokens = 0, token_limit = 0;
  std::vector<Task> tasks;
  // Written by set_pending_budget_grant and read back by pending_reservation. create_child_task
  // consumes it when it names the new child, and give_back_reservation clears it.
  std::optional<governance::SpawnReservation> pending_grant;
  std::vector<std::uint64_t> write_times;
  bool system_style = false;
  // Counts push_notice calls, so a test can check that exactly one notice was pushed.
  std::uint64_t generation = 0;
  std::vector<std::string> signals;
  std::vector<std::string> notes;
  // These hold the payloads of the last observation of each kind that note() received.
  std::vector<projection::LocalRunnable> trace;
  std::vector<projection::WorkflowNodeOutcome> outcomes;
  std::vector<projection::WorkflowSpawnInfo> spawned;
  std::vector<projection::obs::AgentProcessChanged> processes;
  std::optional<std::vector<std::string>> root_wait;

  // Linear search in insertion order. The first task with the name wins, and an unknown name gives
  // nullptr.
  Task* find(std::string_view name) {
    for (Task& t : tasks)
      if (t.name == name) return &t;
    return nullptr;
  }
  // Reuses the non-const lookup, which changes nothing.
  const Task* find(std::string_view name) const { return const_cast<FakeKernel*>(this)->find(name); }

  std::optional<WorkflowRun>& workflow() override { return run; }
  // Gives nullptr when nothing is awaited. The step tells "not awaiting" apart from "awaiting an
  // empty list", and only the second is emptied by erase and then cleared.
  std::vector<std::string>* awaiting_children() override { return awaiting ? &*awaiting : nullptr; }
  void await_children(std::vector<std::string> ids) override {
    awaiting = std::move(ids);
    other_state = false;
  }
  void clear_pending_children() override {
    awaiting.reset();
    other_state = false;
  }
  std::optional<SpawnBatch>& pending_spawn() override { return spawn; }
  bool root_is_workflow() const override { return workflow_root; }
  bool dynamic_workflow_open() const override { return dynamic_open; }
  std::uint64_t tokens_used() const override { return tokens; }
  std::uint64_t max_total_tokens() const override { return token_limit; }
  std::uint64_t now_ms() const override { return 0; }
  const std::optional<config::ResourceQuota>& quota() const override { return quota_; }
  const std::optional<config::BudgetGrant>& budget_grant() const override { return grant_; }
  governance::GovernancePipeline* pipeline() override { return nullptr; }
  const std::vector<types::Capability>* task_capabilities(std::string_view) const override { return nullptr; }
  // Counts every task that has a process record, whatever its lifecycle.
  std::uint64_t spawned_subagents() const override {
    std::uint64_t n = 0;
    for (const Task& t : tasks) n += t.process ? 1 : 0;
    return n;
  }
  // Points into the named task's pool, so give_back_reservation writes straight into the table.
  // Gives nullptr for an unknown name such as "ghost".
  std::optional<types::ResourceBudget>* child_budget_remaining(std::string_view name) override {
    Task* t = find(name);
    return t ? &t->pool : nullptr;
  }
  std::optional<std::uint64_t> workflow_node_count() const override {
    if (!run) return std::nullopt;
    return run->graph.size();
  }
  std::vector<std::uint64_t>& memory_write_times() override { return write_times; }
  void set_pending_budget_grant(std::optional<governance::SpawnReservation> r) override { pending_grant = std::move(r); }
  void note_budget_exceeded(projection::obs::BudgetExceeded) override { notes.push_back("budget_exceeded"); }
  std::optional<TaskLifecycle> task_lifecycle(std::string_view name) const override {
    if (const Task* t = find(name)) return t->lifecycle;
    return std::nullopt;
  }
  void set_task_lifecycle(std::string_view name, TaskLifecycle l) override {
    if (Task* t = find(name)) t->lifecycle = l;
  }
  // The first task without a parent. kernel_with inserts "root" first, so parentless extras added
  // later never take its place.
  std::optional<std::string> root_task() const override {
    for (const Task& t : tasks)
      if (!t.parent) return t.name;
    return std::nullopt;
  }
  // The std::map yields name order and keeps one entry per name. Only Ready tasks that carry a
  // process record are listed.
  std::vector<std::pair<std::string, std::uint8_t>> ready_process_tasks() const override {
    std::map<std::string, std::uint8_t> by_name;
    for (const Task& t : tasks)
      if (t.process && t.lifecycle == TaskLifecycle::Ready) by_name[t.name] = t.cause;
    return {by_name.begin(), by_name.end()};
  }
  // Counts process tasks in PendingLaunch, Starting or Running. A child counts from the moment
  // create_child_task inserts it as PendingLaunch, so a cap of 1 is full after one launch in the
  // same step. apply_spawn_outcome compares this count with the batch's published figure.
  std::uint64_t running_subagents() const override {
    std::uint64_t n = 0;
    for (const Task& t : tasks)
      if (t.process && (t.lifecycle == TaskLifecycle::PendingLaunch || t.lifecycle == TaskLifecycle::Starting ||
                        t.lifecycle == TaskLifecycle::Running))
        ++n;
    return n;
  }
  // The grant move mirrors the interface contract. After a launch, the reserved tokens sit on the
  // child, the parent's pool stays reduced and the pending reservation is gone.
  void create_child_task(ChildTaskSpec spec) override {
    Task t{spec.name, spec.parent, TaskLifecycle::PendingLaunch, true, {}, 0, {}};
    if (pending_grant && pending_grant->child == spec.name) {
      t.grant = pending_grant->reserved.tokens;
      pending_grant.reset();
    }
    tasks.push_back(std::move(t));
  }
  // Copies only name, parent, lifecycle, process flag and result. The other ChildTaskFacts fields
  // keep their defaults.
  std::optional<ChildTaskFacts> task_facts(std::string_view name) const override {
    const Task* t = find(name);
    if (!t) return std::nullopt;
    ChildTaskFacts f;
    f.name = t->name;
    f.parent = t->parent;
    f.lifecycle = t->lifecycle;
    f.has_process = t->process;
    f.result = t->result;
    return f;
  }
  // Adds the child's granted tokens back to its parent's pool and drops the grant.
  void refund_child_grant(std::string_view name) override {
    if (Task* t = find(name); t && t->grant) {
      if (Task* p = find(t->parent.value_or(""))) *p->pool->tokens += *t->grant;
      t->grant.reset();
    }
  }
  // Inserts "root" when the table lacks it, as for the kernel built without kernel_with. The wait
  // set goes to `root_wait`, so tests can compare it with `awaiting`.
  void set_root_lifecycle(TaskLifecycle l, std::optional<std::vector<std::string>> wait) override {
    if (!find("root")) tasks.push_back(Task{"root", std::nullopt, TaskLifecycle::Ready, false, {}, 0, {}});
    find("root")->lifecycle = l;
    root_wait = std::move(wait);
  }
  std::optional<governance::SpawnReservation> pending_reservation() const override { return pending_grant; }
  bool system_notice_style() const override { return system_style; }
  void push_notice(std::string text) override {
    signals.push_back(std::move(text));
    ++generation;
  }
  // The turn is fixed at 7, and note() checks it on every observation that carries a turn field.
  std::uint32_t turn() const override { return 7; }
  // Assumes the task exists and that its pool has tokens set.
  std::uint64_t pool_tokens(std::string_view name) { return *find(name)->pool->tokens; }
  // Replaces the whole quota with one that sets only the concurrency cap.
  void cap(std::uint32_t n) {
    quota_ = config::ResourceQuota{};
    quota_->max_concurrent_subagents = n;
  }
  // Any observation kind not handled below is recorded as "unexpected", so tests that compare the
  // full notes list catch stray observations.
  void note(projection::KernelObservation o) override {
    namespace obs = projection::obs;
    std::visit(
        [this](auto& v) {
          using T = std::decay_t<decltype(v)>;
          // The requires-expression keeps the turn check to observation types that have a turn
          // member.
          if constexpr (requires { v.turn; }) {
            EXPECT_EQ(v.turn, 7u);
          }
          if constexpr (std::is_same_v<T, obs::LocalRunnableTrace>) {
            notes.push_back("trace");
            trace = std::move(v.runnable);
          } else if constexpr (std::is_same_v<T, obs::ControlRequestRejected>) {
            notes.push_back("rejected " + v.operation + " " + v.subject.value_or("-") + " " + v.reason);
          } else if constexpr (std::is_same_v<T, obs::WorkflowCompleted>) {
            notes.push_back("completed");
            outcomes = std::move(v.node_outcomes);
          } else if constexpr (std::is_same_v<T, obs::Resumed>) {
            notes.push_back("resumed " + v.approved.at(0));
          } else if constexpr (std::is_same_v<T, obs::NodesRejected>) {
            notes.push_back("nodes_rejected " + std::to_string(v.node_index) + " " + v.reason);
          } else if constexpr (std::is_same_v<T, obs::WorkflowNodesSubmitted>) {
            notes.push_back("submitted " + std::to_string(v.base) + " " + std::to_string(v.count) + " " +
                            v.submitter.value_or("-"));
          } else if constexpr (std::is_same_v<T, obs::WorkflowBatchSpawned>) {
            notes.push_back("batch_spawned");
            spawned = std::move(v.nodes);
          } else if constexpr (std::is_same_v<T, obs::Suspended>) {
            std::string t = "suspended " + v.reason;
            for (auto& c : v.pending_calls) t += " " + c;
            notes.push_back(t);
          } else if constexpr (std::is_same_v<T, obs::AgentProcessChanged>) {
            notes.push_back("process " + v.agent_id + " " + v.state);
            processes.push_back(std::move(v));
          } else {
            notes.push_back("unexpected");
          }
        },
        o.v);
  }
};

// A spawn node with goal "do" and the given dependency indexes. Everything else is left at
// NodeRunState's defaults.
NodeRunState node(std::vector<NodeIndex> deps = {}) {
  NodeRunState s;
  s.task.goal = "do";
  s.deps = std::move(deps);
  return s;
}

// The root task is Running, has no process record, and holds a pool of 100 tokens for reservations
// to draw from and return to. value() assumes WorkflowRun::create accepts the states.
FakeKernel kernel_with(std::vector<NodeRunState> states) {
  FakeKernel k;
  k.tasks.push_back({"root", std::nullopt, TaskLifecycle::Running, false, {}, 0, {}, types::ResourceBudget{}});
  k.tasks[0].pool->tokens = 100;
  k.run = WorkflowRun::create(std::move(states)).value();
  return k;
}

std::vector<std::string> ids(const SpawnBatch& b) {
  std::vector<std::string> out;
  for (auto& n : b.nodes) out.push_back(n.agent_id);
  return out;
}

// std::get throws when the action is not a Spawn, which fails the calling test.
const SpawnBatch& spawn_of(const StepAction& a) { return std::get<StepAction::Spawn>(a.v).batch; }

// Nodes 0 and 2 are ready, while node 1 waits on node 0. The loop node's child carries an
// iteration suffix "-i0" and the plain node's child does not. One advance ticks the ready clock
// once, so it reads 1.
TEST(SchedulerStep, LaunchesReadyNodesAndWaits) {
  NodeRunState loop = node();
  loop.kind = NodeKind::loop(3);
  FakeKernel k = kernel_with({node(), node({0}), loop});
  auto a = WorkflowScheduler::advance(k, std::nullopt, std::string("root"));
  EXPECT_EQ(ids(spawn_of(a)), (std::vector<std::string>{"wf-node0", "wf-node2-i0"}));
  EXPECT_EQ(k.run->graph.status(0), NodeStatus::Running);
  EXPECT_EQ(k.run->in_flight.at("wf-node2-i0"), 2u);
  EXPECT_EQ(k.awaiting, (std::vector<std::string>{"wf-node0", "wf-node2-i0"}));
  EXPECT_EQ(k.find("root")->lifecycle, TaskLifecycle::Suspended);
  EXPECT_EQ(k.root_wait, k.awaiting);
  EXPECT_EQ(k.find("wf-node0")->parent, "root");
  EXPECT_EQ(k.find("wf-node0")->lifecycle, TaskLifecycle::PendingLaunch);
  EXPECT_EQ(k.spawn, spawn_of(a));
  EXPECT_EQ(spawn_of(a).nodes[1].loop_max_iters, 3u);
  EXPECT_FALSE(spawn_of(a).budget.has_value());
  EXPECT_EQ(k.run->graph.ready_clock(), 1u);

  // Nothing more to launch while children are out.
  EXPECT_EQ(WorkflowScheduler::advance(k, std::nullopt, std::nullopt), StepAction{StepAction::Idle{}});
}

// start_tournament appends the two entrants as spawn nodes 2 and 3, and those are what launch. The
// tournament node is set Running with no child and no in_flight entry, and it counts its pending
// entrants.
TEST(SchedulerStep, ReadyTournamentLaunchesItsEntrants) {
  NodeRunState t = node();
  t.kind = NodeKind::tournament({control::LogicalTask{"first", {}, {}, {}}, control::LogicalTask{"second", {}, {}, {}}});
  FakeKernel k = kernel_with({t, node({0})});
  auto a = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  // The tournament node itself runs without a child; its entrants are nodes 2 and 3.
  EXPECT_EQ(ids(spawn_of(a)), (std::vector<std::string>{"wf-node2", "wf-node3"}));
  EXPECT_EQ(spawn_of(a).nodes[0].goal, "first");
  EXPECT_EQ(spawn_of(a).nodes[0].isolation, "read_only");
  EXPECT_EQ(k.run->graph.status(0), NodeStatus::Running);
  EXPECT_FALSE(k.run->in_flight.contains("wf-node0"));
  EXPECT_EQ(k.run->tournaments.at(0).pending_entrants, 2u);
}

// Node 1 lists node 0 twice, so only nodes 0 and 2 are ready. The batch order follows ready
// priority, so the test picks the classify and reduce records by agent id. The judge match on node
// 2 comes from judge_matches.
TEST(SchedulerStep, SpawnInfoOfEachKind) {
  NodeRunState classify = node();
  classify.kind = NodeKind::classify({ClassifyBranch{"yes", {1}}, ClassifyBranch{"no", {}}});
  classify.role = control::AgentRole::Plan;
  classify.isolation = control::Isolation::Shared;
  classify.context_inheritance = control::ContextInheritance::Full;
  NodeRunState reduce = node();
  reduce.kind = NodeKind::reduce("concat");
  reduce.model_hint = "small";
  reduce.token_budget = 10;
  reduce.max_turns = 3;
  reduce.max_wall_ms = 99;
  reduce.trust = NodeTrust::Quarantined;
  reduce.isolation = control::Isolation::ReadOnly;
  FakeKernel k = kernel_with({classify, node({0, 0}), reduce});
  k.run->judge_matches[2] = {"wf-node7", "wf-node8"};
  auto a = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  const auto& nodes = spawn_of(a).nodes;
  ASSERT_EQ(nodes.size(), 2u);
  const auto& c = nodes[0].agent_id == "wf-node0" ? nodes[0] : nodes[1];
  const auto& r = nodes[0].agent_id == "wf-node0" ? nodes[1] : nodes[0];
  EXPECT_EQ(c.classify_labels, (std::vector<std::string>{"yes", "no"}));
  EXPECT_EQ(c.role, "plan");
  EXPECT_EQ(c.context_inheritance, "full");
  EXPECT_EQ(c.trust, "trusted");
  EXPECT_FALSE(c.reducer.has_value());
  EXPECT_FALSE(c.judge_match.has_value());
  EXPECT_EQ(r.reducer, "concat");
  EXPECT_EQ(r.trust, "quarantined");
  EXPECT_EQ(r.judge_match, (projection::JudgeMatch{"wf-node7", "wf-node8"}));
  EXPECT_EQ(r.model_hint, "small");
  EXPECT_EQ(r.token_budget, 10u);
  EXPECT_EQ(r.max_turns, 3u);
  EXPECT_EQ(r.max_wall_ms, 99u);
  EXPECT_TRUE(r.classify_labels.empty());

  // The dependent lists its inputs in declared order, repeats kept.
  k.run->graph.complete_node(0, types::LoopResult{});
  k.awaiting.reset();
  k.spawn.reset();  // the launch was answered
  auto b = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  ASSERT_EQ(spawn_of(b).nodes.size(), 1u);
  EXPECT_EQ(spawn_of(b).nodes[0].input_agent_ids, (std::vector<std::string>{"wf-node0", "wf-node0"}));
}

// Node 0 is Running, node 1 is Ready and node 2 waits on node 1. With max_spawn_depth 0, admission
// refuses node 1 with a verdict other than Deferred, so fail_node marks it Failed. finish_workflow
// then turns Running node 0 into Failed and Pending node 2 into SkippedUpstreamFailed.
TEST(SchedulerStep, EndOfWorkflowReportsEveryNode) {
  FakeKernel k = kernel_with({node(), node({0}), node({1})});
  k.run->graph.set_status(0, NodeStatus::Running);
  k.run->graph.mark_ready(1);
  k.quota_ = config::ResourceQuota{};
  k.quota_->max_spawn_depth = 0;  // every spawn is refused
  k.awaiting = std::vector<std::string>{"wf-node0", "wf-node0"};
  // The settled id leaves the list (both entries), nothing can launch: the workflow ends.
  auto a = WorkflowScheduler::advance(k, std::string("wf-node0"), std::nullopt);
  EXPECT_EQ(a, StepAction{StepAction::Idle{}});
  EXPECT_FALSE(k.run.has_value());
  EXPECT_FALSE(k.awaiting.has_value());
  ASSERT_EQ(k.outcomes.size(), 3u);
  EXPECT_EQ(k.outcomes[0].status, projection::NodeOutcomeStatus::Failed);
  EXPECT_EQ(k.outcomes[1].status, projection::NodeOutcomeStatus::Failed);
  EXPECT_EQ(k.outcomes[2].status, projection::NodeOutcomeStatus::SkippedUpstreamFailed);
  EXPECT_EQ(k.outcomes[2].node_id, "wf-node2");
  EXPECT_EQ(k.notes, (std::vector<std::string>{"trace", "resumed wf-node0", "completed"}));
  EXPECT_EQ(k.find("root")->lifecycle, types::done_with(TerminationReason::Completed));

  // An agent's workflow hands control back to the agent.
  FakeKernel agent = kernel_with({});
  agent.workflow_root = false;
  EXPECT_EQ(WorkflowScheduler::advance(agent, std::nullopt, std::nullopt), StepAction{StepAction::Continue{}});
}

// The Running "busy" process child fills a cap of 1, so admission defers the first node and
// nothing launches. Under a workflow root a deferral does not hold the run open, so
// finish_workflow skips both still-Ready nodes.
TEST(SchedulerStep, DeferralOnTheFirstNodeEndsTheWorkflow) {
  FakeKernel k = kernel_with({node(), node()});
  k.cap(1);
  k.tasks.push_back({"busy", std::string("root"), TaskLifecycle::Running, true, {}, 0, {}});
  auto a = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  EXPECT_EQ(a, StepAction{StepAction::Idle{}});
  ASSERT_EQ(k.outcomes.size(), 2u);
  EXPECT_EQ(k.outcomes[0].status, projection::NodeOutcomeStatus::SkippedUpstreamFailed);

  // A deferral after a launch keeps the rest ready for a later step.
  FakeKernel two = kernel_with({node(), node()});
  two.cap(1);
  auto b = WorkflowScheduler::advance(two, std::nullopt, std::nullopt);
  EXPECT_EQ(ids(spawn_of(b)), (std::vector<std::string>{"wf-node0"}));
  EXPECT_EQ(two.run->graph.status(1), NodeStatus::Ready);
}

// No nodes are ready and no tasks are runnable, so no trace is noted. The open dynamic workflow
// makes the step answer Idle before it would finish the run.
TEST(SchedulerStep, OpenDynamicWorkflowStaysIdle) {
  FakeKernel k = kernel_with({});
  k.dynamic_open = true;
  EXPECT_EQ(WorkflowScheduler::advance(k, std::nullopt, std::nullopt), StepAction{StepAction::Idle{}});
  EXPECT_TRUE(k.run.has_value());
  EXPECT_TRUE(k.notes.empty());
}

// Node 1 is a quarantined loop node that node 0 depends on. ReadOnly isolation launches it under
// its loop child name. Any other isolation fails it in the walk, with a notice whose subject uses
// node_child_name, so it reads "wf-node1" without the suffix.
TEST(SchedulerStep, QuarantineNotice) {
  struct Row {
    control::Isolation iso;
    bool style;
    std::string notice;
  };
  const Row rows[] = {
      {control::Isolation::ReadOnly, false, ""},
      {control::Isolation::Shared, false,
       "Action `workflow-node:wf-node1` was not allowed (quarantine: quarantined node requested write-capable "
       "isolation). Please choose a different approach."},
      {control::Isolation::Worktree, true,
       "[SYSTEM] Control request rejected: workflow-node:wf-node1: quarantine: quarantined node requested "
       "write-capable isolation"},
  };
  for (const Row& r : rows) {
    NodeRunState q = node();
    q.trust = NodeTrust::Quarantined;
    q.isolation = r.iso;
    q.kind = NodeKind::loop(2);  // the subject keeps the plain node name
    FakeKernel k = kernel_with({node({1}), q});
    k.system_style = r.style;
    auto a = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
    if (r.notice.empty()) {
      EXPECT_EQ(ids(spawn_of(a)), (std::vector<std::string>{"wf-node1-i0"}));
      EXPECT_TRUE(k.signals.empty());
    } else {
      EXPECT_EQ(k.signals, (std::vector<std::string>{r.notice}));
      EXPECT_EQ(k.generation, 1u);
      // The node failed and its dependent was skipped; the workflow then ended.
      ASSERT_EQ(k.outcomes.size(), 2u);
      // Outcomes come in node index order: node 0 was skipped behind node 1, and node 1 failed.
      EXPECT_EQ(k.outcomes[1].status, projection::NodeOutcomeStatus::Failed);
      EXPECT_EQ(k.outcomes[0].status, projection::NodeOutcomeStatus::SkippedUpstreamFailed);
    }
  }
}

// The chain is 5 → 6 → {0, 1, 3, 4}, so nodes 2 and 5 are ready, with 5 ranked first. The trace
// sorts by (rank, id, kind): node 5 has rank 0 and "wf-node5" < "x", so it comes before task x
// (rank 0, cause 2 → MessageWaiter). Node 2 follows at rank 1. No task shares a child name, so the
// launch order is the ready order.
TEST(SchedulerStep, TraceOrderAndLaunchOrder) {
  // Node 5 outranks node 2 (it heads a chain); a ready task "x" joins the trace.
  std::vector<NodeRunState> s(7, node());
  s[5] = node();
  s[6] = node({5});
  for (NodeIndex i : {0, 1, 3, 4}) s[i] = node({6});
  FakeKernel k = kernel_with(s);
  k.tasks.push_back({"x", std::string("root"), TaskLifecycle::Ready, true, {}, 2, {}});
  auto a = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  ASSERT_EQ(k.trace.size(), 3u);
  EXPECT_EQ(k.trace[0], (projection::LocalRunnable{"wf-node5", projection::LocalRunnableKind::WorkflowNode, 0}));
  EXPECT_EQ(k.trace[1], (projection::LocalRunnable{"x", projection::LocalRunnableKind::MessageWaiter, 0}));
  EXPECT_EQ(k.trace[2], (projection::LocalRunnable{"wf-node2", projection::LocalRunnableKind::WorkflowNode, 1}));
  EXPECT_EQ(ids(spawn_of(a)), (std::vector<std::string>{"wf-node5", "wf-node2"}));
}

// The task "wf-node2" (cause 0 → NestedTask, rank 0) sorts after "wf-node0", so the trace is
// wf-node0, task wf-node2, wf-node5, then node wf-node2 at rank 2. Launch takes the first
// appearance of each node id, giving 0, 2, 5. The Ready task does not count toward the cap of 2.
TEST(SchedulerStep, ATaskNamedLikeAChildTakesItsPlace) {
  // Ready order 0, 5, 2; a ready task "wf-node2" ranks with node 0, so node 2 is walked
  // second (and refused as a duplicate) before node 5 launches.
  std::vector<NodeRunState> s = {node(), node({0}), node(), node({1}), node({3}), node(), node({5})};
  FakeKernel k = kernel_with(s);
  k.tasks.push_back({"wf-node2", std::string("root"), TaskLifecycle::Ready, true, {}, 0, {}});
  k.cap(2);
  auto a = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  EXPECT_EQ(ids(spawn_of(a)), (std::vector<std::string>{"wf-node0", "wf-node5"}));
  ASSERT_EQ(k.trace.size(), 4u);
  EXPECT_EQ(k.trace[1], (projection::LocalRunnable{"wf-node2", projection::LocalRunnableKind::NestedTask, 0}));
  ASSERT_GE(k.notes.size(), 2u);
  // notes[0] is the trace, so the refusal of node 2 comes second.
  EXPECT_EQ(k.notes[1], "rejected spawn_workflow_node wf-node2 kernel-owned child creation rejected duplicate task identity");
}

// Each row gets past admission and then fails one ownership check on the caller named as parent.
// The caller is also given to advance as settled_id, where erasing it finds no awaited list. Node
// 0 asks for 30 tokens, so the test checks that the caller's pool is back at 100 and that no
// reservation remains pending.
TEST(SchedulerStep, OwnershipRefusals) {
  struct Row {
    const char* name;
    std::optional<std::string> caller;
    std::vector<FakeKernel::Task> extra;
    std::string reason;
  };
  const Row rows[] = {
      {"unknown caller", std::string("ghost"), {}, "unknown caller"},
      {"terminal caller", std::string("done"), {{"done", std::nullopt, types::done_with(TerminationReason::Completed), false, {}, 0, {},
         types::ResourceBudget{100, {}, {}, {}, {}, {}, {}, {}, {}}}},
       "terminal caller"},
      {"duplicate", std::string("root"), {{"wf-node0", std::string("root"), TaskLifecycle::Running, false, {}, 0, {}}},
       "duplicate task identity"},
  };
  for (const Row& r : rows) {
    NodeRunState n = node();
    n.requested_budget = types::ResourceBudget{};
    n.requested_budget->tokens = 30;
    FakeKernel k = kernel_with({n, node()});
    for (auto t : r.extra) k.tasks.push_back(t);
    WorkflowScheduler::advance(k, r.caller, r.caller);
    ASSERT_FALSE(k.notes.empty()) << r.name;
    // notes[0] is the runnable trace, so the refusal is the second note.
    EXPECT_EQ(k.notes[1], "rejected spawn_workflow_node wf-node0 kernel-owned child creation rejected " + r.reason)
        << r.name;
    // The reservation made for the child that was never created goes back.
    if (k.find(*r.caller)) {
      EXPECT_EQ(k.pool_tokens(*r.caller), 100u) << r.name;
    }
    EXPECT_FALSE(k.pending_grant.has_value()) << r.name;
  }
}

// The child receives the 30 reserved tokens, and root's pool drops from 100 to 70.
TEST(SchedulerStep, GrantMovesIntoTheChildAndBudgetFigures) {
  NodeRunState n = node();
  n.requested_budget = types::ResourceBudget{};
  n.requested_budget->tokens = 30;
  FakeKernel k = kernel_with({n});
  k.quota_ = config::ResourceQuota{};
  k.quota_->max_workflow_nodes = 10;
  k.quota_->max_concurrent_subagents = 4;
  k.grant_ = config::BudgetGrant{"r", 500, {}, {}};
  k.tokens = 900;
  k.token_limit = 1000;
  auto a = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  EXPECT_EQ(k.find("wf-node0")->grant, 30u);
  EXPECT_EQ(k.pool_tokens("root"), 70u);
  // Traced through workflow_spawn_budget: nodes_used 1 (graph size), nodes_max 10, remaining 9;
  // running 1 (the new child), cap 4, concurrency remaining 3; tokens used 900, maximum min(1000,
  // 500) = 500, remaining 0 because 500 < 900.
  const projection::WorkflowBudget want{1, 10, 9, 1, 4, 3, 900, 500, 0};
  EXPECT_EQ(spawn_of(a).budget, want);
}

// Every row fails validation before anything is appended, so the run is unchanged. The only note
// is NodesRejected with a batch-relative index, and no notice is pushed.
TEST(DynamicAppend, ValidationRows) {
  auto loop0 = [] {
    NodeRunState s = node();
    s.kind = NodeKind::loop(0);
    return s;
  };
  auto classify = [](std::vector<NodeIndex> targets, std::vector<NodeIndex> deps = {}) {
    NodeRunState s = node(std::move(deps));
    s.kind = NodeKind::classify({ClassifyBranch{"b", std::move(targets)}});
    return s;
  };
  NodeRunState tourney = node();
  tourney.kind = NodeKind::tournament({control::LogicalTask{}});
  struct Row {
    std::vector<NodeRunState> batch;
    std::string want;
  };
  // The branch-dependency row reports target 2, not the classifier, and the cycle row always
  // reports index 0.
  const Row rows[] = {
      {{node(), loop0()}, "nodes_rejected 1 loop max_iters must be greater than zero"},
      {{tourney}, "nodes_rejected 0 tournament requires at least two entrants"},
      {{node(), node({3}), node()}, "nodes_rejected 1 dependency 3 out of range for batch of 3 nodes"},
      {{node({0})}, "nodes_rejected 0 node depends on itself"},
      {{classify({4})}, "nodes_rejected 0 classify branch node 4 out of range"},
      {{classify({0})}, "nodes_rejected 0 classifier cannot select itself as a branch node"},
      {{classify({2}), node(), node()}, "nodes_rejected 2 classify branch node must depend on classifier 0"},
      {{node({1}), node({0})}, "nodes_rejected 0 submission introduces a dependency cycle"},
  };
  for (const Row& r : rows) {
    FakeKernel k = kernel_with({node()});
    const WorkflowRun before = *k.run;
    EXPECT_FALSE(append_dynamic_workflow_nodes(k, r.batch, std::nullopt, governance::SubmitNodesAction{}, "submit_workflow_nodes"));
    EXPECT_EQ(k.notes, (std::vector<std::string>{r.want}));
    EXPECT_EQ(*k.run, before);
    EXPECT_TRUE(k.signals.empty());
  }
}

// The run has 5 nodes, so base is 5. Batch node 1's dependency 0 becomes 5. sweep_readiness makes
// node 5 Ready and leaves node 6 Pending.
TEST(DynamicAppend, ShiftsIndexesPastTheRun) {
  FakeKernel k = kernel_with({node(), node(), node(), node(), node()});
  EXPECT_TRUE(append_dynamic_workflow_nodes(k, {node(), node({0})}, std::string("agent"), governance::SubmitNodesAction{}, "op"));
  EXPECT_EQ(k.run->graph.size(), 7u);
  EXPECT_EQ(k.run->node_states[6].deps, (std::vector<NodeIndex>{5}));
  EXPECT_EQ(k.run->graph.status(5), NodeStatus::Ready);
  EXPECT_EQ(k.run->graph.status(6), NodeStatus::Pending);
  EXPECT_EQ(k.notes, (std::vector<std::string>{"submitted 5 2 agent"}));
}

// The in_flight entry ties submitter "wf-node0" to quarantined node 0, so the submitted node
// becomes quarantined too.
TEST(DynamicAppend, QuarantineIsInherited) {
  NodeRunState q = node();
  q.trust = NodeTrust::Quarantined;
  FakeKernel k = kernel_with({q});
  k.run->in_flight["wf-node0"] = 0;
  EXPECT_TRUE(append_dynamic_workflow_nodes(k, {node()}, std::string("wf-node0"), governance::SubmitNodesAction{}, "op"));
  EXPECT_EQ(k.run->node_states[1].trust, NodeTrust::Quarantined);
}

// Before the check, the step sets both action kinds' counts to the batch size, so 1 existing + 2
// submitted = 3 exceeds the cap of 2, whatever count the action carried.
TEST(DynamicAppend, RefusalsAndNoWorkflow) {
  struct Row {
    governance::AuthorityAction action;
    std::string reason;
  };
  const Row rows[] = {
      // The node cap counts the batch (2 nodes), not the action's own count.
      {governance::SubmitNodesAction{0}, "submit_nodes would grow workflow to 3 nodes (max 2)"},
      {governance::StartWorkflowAction{0}, "submit_nodes would grow workflow to 3 nodes (max 2)"},
      // A rate-limited answer reads as the generic denial.
      {governance::WriteMemoryAction{}, "workflow node submission denied"},
  };
  // Each refusal pushes a notice and notes a rejection naming the submitter, and the graph stays
  // at one node.
  for (const Row& r : rows) {
    FakeKernel k = kernel_with({node()});
    k.quota_ = config::ResourceQuota{};
    k.quota_->max_workflow_nodes = 2;
    k.quota_->memory_writes_per_window = config::RateWindow{0, 1000};
    EXPECT_FALSE(append_dynamic_workflow_nodes(k, {node(), node()}, std::string("agent"), r.action, "submit_workflow_nodes"));
    EXPECT_EQ(k.signals, (std::vector<std::string>{control_notice(false, "submit_workflow_nodes", r.reason)}));
    EXPECT_EQ(k.notes, (std::vector<std::string>{"rejected submit_workflow_nodes agent " + r.reason}));
    EXPECT_EQ(k.run->graph.size(), 1u);
  }
  // With no workflow the authority still allows the batch, and the append reports true without
  // noting anything. handle_submit_workflow_nodes returns Idle before asking.
  FakeKernel none;
  EXPECT_TRUE(append_dynamic_workflow_nodes(none, {node()}, std::nullopt, governance::SubmitNodesAction{}, "op"));
  EXPECT_TRUE(none.notes.empty());
  EXPECT_EQ(handle_submit_workflow_nodes(none, {node()}), StepAction{StepAction::Idle{}});
  // An empty batch returns Idle without consulting the authority or noting anything.
  FakeKernel empty = kernel_with({node()});
  EXPECT_EQ(handle_submit_workflow_nodes(empty, {}), StepAction{StepAction::Idle{}});
  EXPECT_TRUE(empty.notes.empty());
}

// Node 0 is Running and awaited. The appended node 1 is ready at once, launches, and joins the
// existing awaited list instead of replacing it.
TEST(DynamicAppend, HostAppendLaunchesTheBatch) {
  FakeKernel k = kernel_with({node()});
  k.run->graph.set_status(0, NodeStatus::Running);
  k.awaiting = std::vector<std::string>{"wf-node0"};
  auto a = handle_submit_workflow_nodes(k, {node()});
  EXPECT_EQ(ids(spawn_of(a)), (std::vector<std::string>{"wf-node1"}));
  EXPECT_EQ(k.awaiting, (std::vector<std::string>{"wf-node0", "wf-node1"}));
}

// Nodes 0, 1 and 2 launch, and node 3 waits on node 2. The answer walks the batch in its own
// order, so process notes come for wf-node0 and then wf-node1, while the Suspended note keeps
// started_ids as given. Children are still out and no place came free, so the answer is Idle.
TEST(SpawnOutcome, PartialFailure) {
  FakeKernel k = kernel_with({node(), node(), node(), node({2})});
  auto a = WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  ASSERT_EQ(ids(spawn_of(a)).size(), 3u);
  k.notes.clear();
  auto b = apply_spawn_outcome(k, {"wf-node1", "wf-node0"}, {"wf-node2"});
  EXPECT_EQ(b, StepAction{StepAction::Idle{}});
  EXPECT_EQ(k.find("wf-node2")->lifecycle, types::done_with(TerminationReason::Error));
  EXPECT_EQ(k.run->graph.status(2), NodeStatus::Failed);
  EXPECT_EQ(k.run->graph.status(3), NodeStatus::SkippedUpstreamFailed);
  EXPECT_FALSE(k.run->in_flight.contains("wf-node2"));
  EXPECT_EQ(k.find("wf-node0")->lifecycle, TaskLifecycle::Running);
  EXPECT_EQ(k.notes, (std::vector<std::string>{"process wf-node0 running", "process wf-node1 running", "batch_spawned",
                                               "suspended workflow_batch wf-node1 wf-node0"}));
  EXPECT_EQ(k.spawned.size(), 2u);
  EXPECT_EQ(k.spawned[0].agent_id, "wf-node0");
  EXPECT_EQ(k.awaiting, (std::vector<std::string>{"wf-node0", "wf-node1"}));
  EXPECT_FALSE(k.spawn.has_value());

  // A second outcome for the same batch changes nothing.
  FakeKernel before = k;
  EXPECT_EQ(apply_spawn_outcome(k, {"wf-node1"}, {"wf-node0"}), StepAction{StepAction::Idle{}});
  EXPECT_EQ(k.notes, before.notes);
  EXPECT_EQ(*k.run, *before.run);
}

// The failure empties the awaited list, so the step runs and ends the run. Only "completed" is
// noted, with no trace (nothing runnable) and no Resumed (no settled id).
TEST(SpawnOutcome, AllFailedRunsTheStep) {
  FakeKernel k = kernel_with({node()});
  WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  k.notes.clear();
  auto a = apply_spawn_outcome(k, {}, {"wf-node0"});
  EXPECT_EQ(a, StepAction{StepAction::Idle{}});
  EXPECT_EQ(k.notes, (std::vector<std::string>{"completed"}));
  EXPECT_FALSE(k.run.has_value());
  EXPECT_FALSE(k.awaiting.has_value());
}

TEST(SpawnOutcome, ANodeReadyWhileTheLaunchIsOutWaitsForItsAnswer) {
  // wf-node0 reports before its launch is answered and makes wf-node1 ready: the step holds
  // wf-node1 back (one launch is out at a time) and creates no child, and the answer, with
  // nothing else of the run out, launches it.
  FakeKernel k = kernel_with({node(), node({0})});
  WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  const SpawnBatch out = *k.spawn;
  // These lines mark node 0 finished in the run and its child task done.
  k.run->in_flight.erase("wf-node0");
  k.run->graph.complete_node(0, types::LoopResult{});
  k.find("wf-node0")->lifecycle = types::done_with(TerminationReason::Completed);
  EXPECT_EQ(WorkflowScheduler::advance(k, std::string("wf-node0"), std::nullopt), StepAction{StepAction::Idle{}});
  EXPECT_EQ(k.run->graph.status(1), NodeStatus::Ready);
  EXPECT_EQ(k.find("wf-node1"), nullptr);
  EXPECT_EQ(k.spawn, out);
  // Erasing wf-node0 from the started set leaves the awaited list empty, so the answer clears it
  // and runs the step, which launches the held node.
  auto a = apply_spawn_outcome(k, {"wf-node0"}, {});
  EXPECT_EQ(ids(spawn_of(a)), (std::vector<std::string>{"wf-node1"}));
}

// A child already done keeps its lifecycle rather than being set Running. "stranger" is not in the
// batch, so it yields no process note, but it still appears in the Suspended note's ids.
TEST(SpawnOutcome, StartedChildAlreadyDone) {
  FakeKernel k = kernel_with({node()});
  WorkflowScheduler::advance(k, std::nullopt, std::nullopt);
  k.find("wf-node0")->lifecycle = types::done_with(TerminationReason::NoProgress);
  apply_spawn_outcome(k, {"wf-node0", "stranger"}, {});
  EXPECT_EQ(k.find("wf-node0")->lifecycle, types::done_with(TerminationReason::NoProgress));
  ASSERT_EQ(k.processes.size(), 1u);
  EXPECT_EQ(k.processes[0].state, "failed");
  EXPECT_EQ(k.notes.back(), "suspended workflow_batch wf-node0 stranger");
}

// The PendingLaunch record delivers state "running". Done records deliver "joined" for Completed
// and "failed" for the other reasons, with the termination name in snake case. Without a process
// record there is no record at all.
TEST(ChildProcess, RecordAndObservation) {
  ChildTaskFacts f;
  f.name = "c";
  f.has_process = true;
  f.capability_ids = {"cap"};
  f.role = control::AgentRole::Verify;
  f.isolation = control::Isolation::ReadOnly;
  f.context_inheritance = control::ContextInheritance::SystemOnly;
  f.lifecycle = TaskLifecycle::PendingLaunch;
  auto running = deliver_child_completion(3, child_completion_record(f).value());
  EXPECT_EQ(running, (projection::obs::AgentProcessChanged{3, "c", "", "Verify", "ReadOnly", "SystemOnly", "running", {"cap"}, {}}));

  struct Row {
    TerminationReason t;
    const char* state;
    const char* name;
  };
  const Row rows[] = {{TerminationReason::Completed, "joined", "completed"},
                      {TerminationReason::NoProgress, "failed", "no_progress"},
                      {TerminationReason::UserAbort, "failed", "user_abort"}};
  for (const Row& r : rows) {
    f.parent = "root";
    f.lifecycle = types::done_with(r.t);
    f.result = types::LoopResult{};
    f.result->termination = r.t;
    auto o = deliver_child_completion(1, child_completion_record(f).value());
    EXPECT_EQ(o.state, r.state);
    EXPECT_EQ(o.result_termination, r.name);
    EXPECT_EQ(o.parent_task_id, "root");
  }
  f.has_process = false;
  EXPECT_FALSE(child_completion_record(f).has_value());
}

}  // namespace
}  // namespace kernel::orchestration
