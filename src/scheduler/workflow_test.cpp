/*
 * Tests for loading, advancing and ending workflow runs, resuming withheld tool calls, and walking
 * node outcomes. A run is installed by `load_workflow`, or built with `WorkflowRun::create` and
 * set on the kernel directly, and then advanced; each spawn action is answered with
 * `launch_started`, and each child reports through `join_sub_agent`. The order matters: a child is
 * joined only after its launch is answered. When the last node is joined the run is removed and
 * `WorkflowCompleted` is noted.
 */
#include "scheduler/workflow.hpp"

#include <gtest/gtest.h>

#include "scheduler/agent.hpp"
#include "scheduler/authority_view.hpp"
#include "scheduler/join.hpp"
#include "orchestration/records.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;

// Builds a node whose goal is "do <id>" and which depends on `deps`. `NodeId::make(...).value()`
// assumes each id is accepted, so only valid ids may be passed.
control::WorkflowNode node(std::string id, std::vector<std::string> deps = {}) {
  control::WorkflowNode n;
  n.node_id = wire::NodeId(wire::NodeId::make(id).value());
  n.task.goal = "do " + id;
  for (auto& d : deps) n.depends_on.push_back(wire::NodeId(wire::NodeId::make(d).value()));
  return n;
}

// A child's loop result: an assistant final message holding `text`, ending with `how` (`Completed`
// by default).
types::LoopResult done(std::string text, types::TerminationReason how = types::TerminationReason::Completed) {
  types::LoopResult r;
  r.termination = how;
  types::CoreMessage m;
  m.role = types::MessageRole::Assistant;
  m.content.v = std::move(text);
  r.final_message = std::move(m);
  return r;
}

// The agent ids of a spawn action, in order. `std::get` throws if the action is not `SpawnTasks`,
// so a wrong action fails the test instead of yielding an empty list.
std::vector<std::string> spawned(const KernelAction& a) {
  std::vector<std::string> out;
  for (const auto& s : std::get<KernelAction::SpawnTasks>(a.v).specs) out.push_back(s.agent_id);
  return out;
}

// The host answers the launch a spawn action published: every child of it started. A
// child reports only after that (one launch is out at a time).
void launch_started(SemanticKernel& k, const KernelAction& spawn) {
  // Answers the launch with every spawned id and an empty second argument; the outcome is
  // discarded.
  AuthorityView view(k);
  (void)orchestration::apply_spawn_outcome(view, spawned(spawn), {});
}

// A root controller built from the baseline config. Its constructor takes one
// `continue_or_terminate` step before any test loads a workflow.
struct Controller {
  SemanticKernel k = SemanticKernel::from_config(config::baseline_config());
  Controller() { (void)continue_or_terminate(k); }
};

// The first load is accepted and snapshotted. Each refused list must then continue the turn, leave
// a prompt and a `ControlRequestRejected` note with the exact reason, and leave the snapshot
// untouched.
TEST(WorkflowLoad, RefusalsKeepTheRunningWorkflow) {
  Controller c;
  auto first = load_workflow(c.k, {node("a")}, "root");
  EXPECT_EQ(spawned(first), std::vector<std::string>{"wf-node0"});
  ASSERT_TRUE(c.k.workflow.has_value());
  const auto before = *c.k.workflow;

  // Each case is a node list that the run builder refuses, with its exact display text: a node
  // depending on itself, and a two-node cycle.
  struct Case {
    std::vector<control::WorkflowNode> nodes;
    std::string reason;
  } cases[] = {
      {{node("x", {"x"})}, "invalid configuration: node 0 depends on itself"},
      {{node("x", {"y"}), node("y", {"x"})}, "orchestration cycle detected in task graph"},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.reason);
    // Notes are cleared per case so that the rejection found below belongs to this case alone.
    c.k.notes.clear();
    auto refused = load_workflow(c.k, cs.nodes, "root");
    // A refusal continues the turn through `continue_or_terminate`, which here asks the provider
    // again.
    EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(refused.v));
    // The refusal text pushed as a pending prompt is the last signal in the context.
    EXPECT_EQ(c.k.context.signals.back(),
              "Action `load_workflow` was not allowed (" + cs.reason + "). Please choose a different approach.");
    bool rejected = false;
    for (const auto& n : c.k.notes)
      if (const auto* r = std::get_if<obs::ControlRequestRejected>(&n.v)) {
        rejected = true;
        EXPECT_EQ(r->operation, "load_workflow");
        EXPECT_EQ(r->reason, cs.reason);
      }
    EXPECT_TRUE(rejected);
    // `install_workflow` replaces `k.workflow` only after both builders succeed, so a refused list
    // leaves the earlier run exactly as it was.
    EXPECT_EQ(*c.k.workflow, before);
  }

  // An accepted load replaces the running workflow wholesale.
  (void)load_workflow(c.k, {node("p"), node("q")}, "root");
  EXPECT_EQ(c.k.workflow->graph.size(), 2u);
}

// Node b depends on a, so only wf-node0 is spawned at first, and the root is suspended while its
// run is out. Children are named "wf-node" plus the node index.
TEST(WorkflowLoad, ChildrenJoinAndTheAgentCarriesOn) {
  Controller c;
  auto first = load_workflow(c.k, {node("a"), node("b", {"a"})}, "root");
  EXPECT_EQ(spawned(first), std::vector<std::string>{"wf-node0"});
  EXPECT_EQ(c.k.tasks.find("root")->lifecycle, TaskLifecycle::Suspended);
  ASSERT_NE(c.k.tasks.find("wf-node0"), nullptr);

  // The launch must be answered before its child can report.
  launch_started(c.k, first);
  // Joining a's result makes b ready, so b is spawned. a's message reaches the controller as a
  // signal prefixed with the child's id.
  auto second = join_sub_agent(c.k, SubAgentJoin{done("A"), "wf-node0"});
  EXPECT_EQ(spawned(second), std::vector<std::string>{"wf-node1"});
  EXPECT_EQ(c.k.tasks.find("wf-node0")->lifecycle, types::done_with(types::TerminationReason::Completed));
  EXPECT_EQ(c.k.context.signals.back(), "[sub-agent wf-node0] A");

  launch_started(c.k, second);
  auto last = join_sub_agent(c.k, SubAgentJoin{done("B"), "wf-node1"});
  // After the last join, the run is removed, `WorkflowCompleted` is noted, and the root goes back
  // to calling the provider.
  EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(last.v));
  EXPECT_FALSE(c.k.workflow.has_value());
  bool completed = false;
  for (const auto& n : c.k.notes) completed = completed || std::holds_alternative<obs::WorkflowCompleted>(n.v);
  EXPECT_TRUE(completed);
}

// A loop node with limit 3 is installed directly, bypassing `install_workflow`, so no weights are
// configured and no ordinal is taken. Its child is spawned again after each join until three laps
// have run.
TEST(WorkflowLoad, LoopNodeRunsToItsIterationLimit) {
  Controller c;
  std::vector<orchestration::NodeRunState> states(1);
  states[0].kind = orchestration::NodeKind::loop(3);
  states[0].task.goal = "again";
  c.k.workflow = orchestration::WorkflowRun::create(std::move(states)).value();
  auto action = advance_workflow_after_turn(c.k, "root");
  int runs = 0;
  while (std::holds_alternative<KernelAction::SpawnTasks>(action.v)) {
    ++runs;
    // The limit of 5 stops the test if the loop never ends, instead of spinning forever.
    ASSERT_LE(runs, 5);
    const std::string child = spawned(action).at(0);
    launch_started(c.k, action);
    action = join_sub_agent(c.k, SubAgentJoin{done("lap"), child});
  }
  EXPECT_EQ(runs, 3);
  EXPECT_FALSE(c.k.workflow.has_value());
}

// Node 0 routes "yes" to node 1 and "no" to node 2, and both depend on it. Naming "yes" spawns
// wf-node1 and leaves node 2 failed; naming no branch spawns nothing.
TEST(WorkflowLoad, ClassifierPrunesTheBranchesItDidNotName) {
  struct Case {
    std::optional<std::string> branch;
    std::vector<std::string> next;
  } cases[] = {{"yes", {"wf-node1"}}, {std::nullopt, {}}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.branch.value_or("none"));
    Controller c;
    std::vector<orchestration::NodeRunState> states(3);
    states[0].kind = orchestration::NodeKind::classify({{"yes", {1}}, {"no", {2}}});
    states[1].deps = {0};
    states[2].deps = {0};
    // Quarantine changes the prefix of the child's signal, as checked below.
    states[0].trust = orchestration::NodeTrust::Quarantined;
    states[0].isolation = control::Isolation::ReadOnly;  // a quarantined node runs only read-only
    c.k.workflow = orchestration::WorkflowRun::create(std::move(states)).value();
    auto first = advance_workflow_after_turn(c.k, "root");
    ASSERT_EQ(spawned(first), std::vector<std::string>{"wf-node0"});
    launch_started(c.k, first);
    types::LoopResult r = done("route");
    r.classify_branch = cs.branch;
    auto next = join_sub_agent(c.k, SubAgentJoin{r, "wf-node0"});
    EXPECT_EQ(c.k.context.signals.back(), "[quarantined sub-agent wf-node0] route");
    if (cs.next.empty()) {
      EXPECT_FALSE(std::holds_alternative<KernelAction::SpawnTasks>(next.v));
    } else {
      EXPECT_EQ(spawned(next), cs.next);
      EXPECT_EQ(c.k.workflow->graph.status(2), orchestration::NodeStatus::Failed);
    }
  }
}

// The latest assistant message has two calls, and only "s" has a result. Resuming runs "c" alone
// as the batch. Once "c" is answered, nothing is left to run or deferred, so the turn continues
// with a provider call.
TEST(WithheldCalls, OrdinaryCallsOfAWorkflowTurnStillRun) {
  Controller c;
  types::CoreMessage m;
  m.role = types::MessageRole::Assistant;
  m.content.v = std::string("plan");
  json::Json null;
  m.tool_calls = {types::ToolCall{"s", "start_workflow", null}, types::ToolCall{"c", "search", null}};
  context::note_history_references(c.k.context, m);
  // This result answers "s", so "s" is no longer among the unanswered latest calls.
  append_synthetic_tool_result(c.k, "s", "{\"status\":\"started\"}", false);
  auto action = resume_withheld_calls(c.k);
  const auto& calls = std::get<KernelAction::ExecuteTools>(action.v).calls;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "c");
  EXPECT_TRUE(c.k.tool_batch.has_value());
  append_synthetic_tool_result(c.k, "c", "found", false);
  EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(resume_withheld_calls(c.k).v));
}

// Nine independent nodes are given fixed statuses and results. Walking them checks each node's
// name, outcome, termination and whether an output is present. Windows are then checked, including
// one whose end lies past the last node.
TEST(WorkflowNodeResults, EachStatusGivesItsOutcomeBetweenTheBounds) {
  using orchestration::NodeStatus;
  using S = projection::NodeOutcomeStatus;
  using R = types::TerminationReason;
  struct Case {
    NodeStatus status;
    std::optional<R> result;  // the node's result, with a final message when present
    S outcome;
    std::optional<R> termination;
  };
  // For example, a skipped node with a `Timeout` result reports no termination, because skipping
  // ignores the result. A running node with no result reports `UserAbort`.
  const Case cases[] = {
      {NodeStatus::Completed, R::Completed, S::Completed, R::Completed},
      {NodeStatus::Completed, std::nullopt, S::Completed, std::nullopt},
      {NodeStatus::CompletedPartial, R::MaxTurns, S::CompletedPartial, R::MaxTurns},
      {NodeStatus::Pending, std::nullopt, S::SkippedUpstreamFailed, std::nullopt},
      {NodeStatus::SkippedUpstreamFailed, R::Timeout, S::SkippedUpstreamFailed, std::nullopt},
      {NodeStatus::Ready, std::nullopt, S::Failed, R::UserAbort},
      {NodeStatus::Running, std::nullopt, S::Failed, R::UserAbort},
      {NodeStatus::Failed, R::TokenBudget, S::Failed, R::TokenBudget},
      {NodeStatus::Failed, std::nullopt, S::Failed, R::UserAbort},
  };
  const std::size_t n = std::size(cases);
  std::vector<orchestration::NodeRunState> states(n);
  for (auto& st : states) st.task.goal = "g";
  auto graph = orchestration::TaskGraph::build(states).value();
  std::vector<NodeStatus> statuses;
  std::vector<std::optional<types::LoopResult>> results;
  for (const auto& c : cases) {
    statuses.push_back(c.status);
    if (c.result)
      results.push_back(done("out", *c.result));
    else
      results.push_back(std::nullopt);
  }
  // Each node takes its case's status and, when present, its result.
  graph.restore_progress(statuses, results);

  // The ordinal is left at its default, 1, so the names come out as wf-node<i>.
  WorkflowNodeResults it{&graph, 0, n};
  for (std::size_t i = 0; i < n; ++i) {
    auto o = next_workflow_node_result(it);
    ASSERT_TRUE(o.has_value()) << i;
    EXPECT_EQ(o->node_id, "wf-node" + std::to_string(i));
    EXPECT_EQ(o->status, cases[i].outcome) << i;
    EXPECT_EQ(o->termination, cases[i].termination) << i;
    EXPECT_EQ(o->output.has_value(), cases[i].result.has_value()) << i;
  }
  // Past the last node the walk yields nothing.
  EXPECT_FALSE(next_workflow_node_result(it).has_value());

  // A window inside the graph, and one reaching past its last node.
  WorkflowNodeResults window{&graph, 3, 5};
  EXPECT_EQ(next_workflow_node_result(window)->node_id, "wf-node3");
  EXPECT_EQ(next_workflow_node_result(window)->node_id, "wf-node4");
  EXPECT_FALSE(next_workflow_node_result(window).has_value());
  // Starting at n-1 gives one node and moves the position to n. The next call finds n at or past
  // the size, returns none, and raises the position to max(n, n+10) = n+10.
  WorkflowNodeResults past{&graph, n - 1, n + 10};
  EXPECT_EQ(next_workflow_node_result(past)->node_id, "wf-node" + std::to_string(n - 1));
  EXPECT_FALSE(next_workflow_node_result(past).has_value());
  EXPECT_EQ(past.position, n + 10);
}

// Each role, isolation and inheritance value must have a debug name equal to its enumerator's
// spelling.
TEST(ProcessRecords, DebugNamesOfRoleIsolationAndInheritance) {
  using control::AgentRole;
  using control::ContextInheritance;
  using control::Isolation;
  const std::pair<AgentRole, std::string_view> roles[] = {{AgentRole::Explore, "Explore"},
                                                          {AgentRole::Plan, "Plan"},
                                                          {AgentRole::Implement, "Implement"},
                                                          {AgentRole::Verify, "Verify"},
                                                          {AgentRole::Custom, "Custom"}};
  for (const auto& [v, name] : roles) EXPECT_EQ(orchestration::agent_role_debug(v), name);
  const std::pair<Isolation, std::string_view> isolations[] = {{Isolation::Shared, "Shared"},
                                                               {Isolation::ReadOnly, "ReadOnly"},
                                                               {Isolation::Worktree, "Worktree"},
                                                               {Isolation::Remote, "Remote"}};
  for (const auto& [v, name] : isolations) EXPECT_EQ(orchestration::isolation_debug(v), name);
  const std::pair<ContextInheritance, std::string_view> inheritances[] = {
      {ContextInheritance::None, "None"}, {ContextInheritance::SystemOnly, "SystemOnly"}, {ContextInheritance::Full, "Full"}};
  for (const auto& [v, name] : inheritances) EXPECT_EQ(orchestration::context_inheritance_debug(v), name);
}

}  // namespace
}  // namespace kernel::scheduler
