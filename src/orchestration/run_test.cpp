/*
 * Checks how WorkflowRun turns spec nodes into node run states and how a built run answers
 * queries. The helpers build spec nodes whose goal is "goal " plus the id, with optional agent
 * specs and JSON metadata. from_spec_error reduces a from_spec call to its refusal message. The
 * tests cover refusal messages and their precedence, metadata parsing, role defaults and
 * overrides, dependency order, weight order, the independence of copies, and the child ids, trust
 * checks and capture views of a live run.
 */
#include "orchestration/run.hpp"

#include <gtest/gtest.h>

#include "config/resolved.hpp"
#include "json/reader.hpp"

namespace kernel::orchestration {
namespace {

using control::AgentRole;
using control::ContextInheritance;
using control::Isolation;

// The text must parse and fit a BoundedJson, because both results are unwrapped with value().
wire::BoundedJson meta(std::string_view text) {
  json::Arena arena;
  auto n = json::parse(text, arena, json::Form::Content);
  return wire::BoundedJson::make(n.value()).value();
}

// Ids and deps must be valid node ids for the same reason. The goal makes each node's task
// distinct.
control::WorkflowNode spec(std::string_view id, std::vector<std::string_view> deps = {},
                           std::optional<control::LogicalAgentSpec> run_spec = std::nullopt) {
  control::WorkflowNode n;
  n.node_id = wire::NodeId::make(id).value();
  n.task.goal = "goal " + std::string(id);
  for (auto d : deps) n.depends_on.push_back(wire::NodeId::make(d).value());
  n.run_spec = std::move(run_spec);
  return n;
}

// The default metadata, null, is not an object, so from_spec reads none of it.
control::LogicalAgentSpec agent(std::string_view metadata = "null", std::optional<AgentRole> role = std::nullopt,
                                std::optional<Isolation> iso = std::nullopt) {
  control::LogicalAgentSpec a;
  a.goal = "g";
  a.role = role;
  a.isolation = iso;
  a.metadata = meta(metadata);
  return a;
}

// An empty result means from_spec accepted the nodes, so a row wanting "" asserts success. Every
// refusal is also checked for the InvalidConfig code.
std::string from_spec_error(const std::vector<control::WorkflowNode>& nodes) {
  auto r = WorkflowRun::from_spec(nodes);
  if (r) return "";
  EXPECT_EQ(r.error().code, wire::KernelErrorCode::InvalidConfig);
  return r.error().message;
}

TEST(WorkflowFromSpec, Refusals) {
  struct Row {
    const char* name;
    std::vector<control::WorkflowNode> nodes;
    std::string want;
  };
  // All metadata messages for node a start with this prefix.
  const std::string a = "workflow node NodeId(\"a\") metadata.";
  // The rows also fix precedence: a duplicate id is reported before b's undeclared dependency zz,
  // and a's bad token_budget before its undeclared zz.
  std::vector<Row> rows = {
      {"duplicate id names the second", {spec("a"), spec("b", {"zz"}), spec("b"), spec("a")},
       "workflow node id NodeId(\"b\") appears twice; node identity is unique within a DAG"},
      {"undeclared dependency", {spec("a", {"b", "q\"x"}), spec("b")},
       "workflow node NodeId(\"a\") depends on NodeId(\"q\\\"x\"), which this DAG does not declare"},
      {"metadata before dependency", {spec("a", {"zz"}, agent(R"({"token_budget": -1})"))},
       a + "token_budget must be a non-negative integer"},
      {"token budget float", {spec("a", {}, agent(R"({"token_budget": 5.0})"))},
       a + "token_budget must be a non-negative integer"},
      {"token budget beyond u64", {spec("a", {}, agent(R"({"token_budget": 18446744073709551616})"))},
       a + "token_budget must be a non-negative integer"},
      {"max_turns 2^32", {spec("a", {}, agent(R"({"max_turns": 4294967296})"))},
       a + "max_turns must be a 32-bit non-negative integer"},
      {"max_wall_ms string", {spec("a", {}, agent(R"({"max_wall_ms": "5"})"))},
       a + "max_wall_ms must be a non-negative integer"},
      {"factors of three", {spec("a", {}, agent(R"({"scheduling_factors": [1, 2, 3]})"))},
       a + "scheduling_factors is malformed: invalid length 3, expected struct SchedulingFactors with 4 elements"},
      {"factors missing keys", {spec("a", {}, agent(R"({"scheduling_factors": {"deadline_urgency": 1}})"))},
       a + "scheduling_factors is malformed: missing field `process_priority`"},
      {"budget malformed", {spec("a", {}, agent(R"({"requested_budget": 3})"))},
       a + "requested_budget is malformed: invalid type: integer `3`, expected struct ResourceBudget"},
      {"capabilities malformed", {spec("a", {}, agent(R"({"requested_capabilities": {}})"))},
       a + "requested_capabilities is malformed: invalid type: map, expected a sequence"},
      {"cycle", {spec("a", {"b"}), spec("b", {"a"})}, "orchestration cycle detected in task graph"},
      {"self", {spec("a", {"a"})}, "invalid configuration: node 0 depends on itself"},
      {"metadata not an object is not read", {spec("a", {}, agent(R"([1])"))}, ""},
  };
  // The row name labels which case failed.
  for (const Row& r : rows) EXPECT_EQ(from_spec_error(r.nodes), r.want) << r.name;
}

// Node a covers the edges: zero token_budget and the largest 32-bit max_turns are accepted, a
// non-string model_hint is dropped, a null output_schema is kept, and scheduling_factors comes as
// an array. Node b gives the factors as a map and sets no token_budget.
TEST(WorkflowFromSpec, MetadataValues) {
  auto states = WorkflowRun::from_spec(
                    {spec("a", {}, agent(R"({"token_budget": 0, "max_turns": 4294967295, "max_wall_ms": 9,
                                        "model_hint": 5, "output_schema": null,
                                        "scheduling_factors": [4, 3, 2, 1],
                                        "requested_budget": {"tokens": 10}})")),
                     spec("b", {}, agent(R"({"model_hint": "m", "scheduling_factors":
                        {"deadline_urgency": 1, "process_priority": 2, "resource_pressure": 3, "budget_pressure": 4}})"))})
                    .value();
  const NodeRunState& a = states[0];
  EXPECT_EQ(a.token_budget, 0u);
  EXPECT_EQ(a.max_turns, 4294967295u);
  EXPECT_EQ(a.max_wall_ms, 9u);
  EXPECT_FALSE(a.model_hint.has_value());
  ASSERT_TRUE(a.output_schema.has_value());
  EXPECT_TRUE(a.output_schema->root().is_null());
  EXPECT_EQ(a.scheduling_factors, (types::SchedulingFactors{4, 3, 2, 1}));
  ASSERT_TRUE(a.requested_budget.has_value());
  EXPECT_EQ(a.requested_budget->tokens, 10u);
  EXPECT_EQ(states[1].model_hint, "m");
  EXPECT_EQ(states[1].scheduling_factors, (types::SchedulingFactors{1, 2, 3, 4}));
  EXPECT_FALSE(states[1].token_budget.has_value());
}

// The rows cover no spec, a spec without a role, each role's defaults, and an explicit isolation
// or inheritance overriding the role.
TEST(WorkflowFromSpec, RolesAndDefaults) {
  struct Row {
    std::optional<control::LogicalAgentSpec> spec;
    AgentRole role;
    Isolation iso;
    ContextInheritance inh;
  };
  auto with_inh = [](control::LogicalAgentSpec a, ContextInheritance c) {
    a.context_inheritance = c;
    return a;
  };
  const Row rows[] = {
      {std::nullopt, AgentRole::Custom, Isolation::Shared, ContextInheritance::None},
      {agent(), AgentRole::Custom, Isolation::Shared, ContextInheritance::None},
      {agent("null", AgentRole::Explore), AgentRole::Explore, Isolation::ReadOnly, ContextInheritance::SystemOnly},
      {agent("null", AgentRole::Plan), AgentRole::Plan, Isolation::Shared, ContextInheritance::Full},
      {agent("null", AgentRole::Implement), AgentRole::Implement, Isolation::Worktree, ContextInheritance::Full},
      {agent("null", AgentRole::Verify), AgentRole::Verify, Isolation::ReadOnly, ContextInheritance::None},
      {agent("null", AgentRole::Verify, Isolation::Worktree), AgentRole::Verify, Isolation::Worktree,
       ContextInheritance::None},
      {with_inh(agent("null", AgentRole::Explore), ContextInheritance::Full), AgentRole::Explore, Isolation::ReadOnly,
       ContextInheritance::Full},
  };
  for (const Row& r : rows) {
    auto s = WorkflowRun::from_spec({spec("x", {}, r.spec)}).value().at(0);
    EXPECT_EQ(s.role, r.role);
    EXPECT_EQ(s.isolation, r.iso);
    EXPECT_EQ(s.context_inheritance, r.inh);
    // from_spec leaves kind, gating and trust at their defaults for every row.
    EXPECT_EQ(s.kind.tag, NodeKindTag::Spawn);
    EXPECT_EQ(s.gating, ReadinessGating::RequireCompleted);
    EXPECT_EQ(s.trust, NodeTrust::Trusted);
  }
}

TEST(WorkflowRun, DependenciesKeepOrderAndRepeats) {
  // Node a names c twice, so the repeat must survive into deps.
  auto states = WorkflowRun::from_spec({spec("a", {"c", "b", "c"}), spec("b"), spec("c")}).value();
  EXPECT_EQ(states[0].deps, (std::vector<NodeIndex>{2, 1, 2}));
  auto run = WorkflowRun::create(states).value();
  // Node 0 waits on its dependencies and stays Pending; node 1 has none and is Ready.
  EXPECT_EQ(run.graph.status(0), NodeStatus::Pending);
  EXPECT_EQ(run.graph.status(1), NodeStatus::Ready);
  // create leaves the weights at their default.
  EXPECT_EQ(run.weights, Weights{});
}

TEST(WorkflowRun, ConfiguredWeightsKeepTheirOrder) {
  // The fields are given in policy order. The last, 4000000000, must reach Weights unchanged and
  // in the last slot.
  const config::ResolvedSchedulerPolicy p{1, 2, 3, 4, 5, 6, 7, 4000000000u};
  EXPECT_EQ(weights_of(p), (Weights{1, 2, 3, 4, 5, 6, 7, 4000000000}));
}

// Three kinds of change to the copy (an appended node, a status and an in-flight entry) must leave
// the original equal to its snapshot.
TEST(WorkflowRun, CopiesAreIndependent) {
  std::vector<NodeRunState> states(70);
  auto run = WorkflowRun::create(states).value();
  const WorkflowRun before = run;
  WorkflowRun copy = run;
  NodeRunState extra;
  extra.task.goal = "extra";
  copy.append_node(extra);
  copy.graph.set_status(3, NodeStatus::Running);
  copy.in_flight["wf-node3"] = 3;
  EXPECT_EQ(run, before);
  EXPECT_EQ(run.node_states.size(), 70u);
  EXPECT_EQ(copy.node_states.back().task.goal, "extra");
  EXPECT_FALSE(copy == run);
}

TEST(WorkflowRun, TrustChildIdsAndCaptureView) {
  NodeRunState q;
  q.trust = NodeTrust::Quarantined;
  NodeRunState loop;
  loop.kind = NodeKind::loop(3);
  // Node 0 is quarantined and node 2 is a loop; none of the three has dependencies.
  auto run = WorkflowRun::create({q, NodeRunState{}, loop}).value();
  run.in_flight["wf-node0"] = 0;
  run.in_flight["wf-node1"] = 1;
  // Only an in-flight child of a quarantined node reads true, and an unknown id reads false.
  EXPECT_TRUE(run.node_trust("wf-node0"));
  EXPECT_FALSE(run.node_trust("wf-node1"));
  EXPECT_FALSE(run.node_trust("nobody"));

  EXPECT_EQ(run.child_task_id(1), "wf-node1");
  // The loop node has no iterations entry yet, so its suffix is -i0.
  EXPECT_EQ(run.child_task_id(2), "wf-node2-i0");
  run.iterations[2] = 2;
  EXPECT_EQ(run.child_task_id(2), "wf-node2-i2");

  // A ready node shows no active agent even with an in-flight entry.
  EXPECT_FALSE(run.node_view(0).active_agent_id.has_value());
  // Once running, node 0 shows its in-flight child.
  run.graph.set_status(0, NodeStatus::Running);
  // The end of 10 is clamped to the three nodes.
  auto views = run.node_views(0, 10);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].active_agent_id, "wf-node0");
  EXPECT_EQ(views[0].status, NodeStatus::Running);
  // The loop's iteration count set above appears in its view.
  EXPECT_EQ(views[2].iterations_completed, 2u);
  EXPECT_EQ(views[2].state, loop);
}

}  // namespace
}  // namespace kernel::orchestration
