/*
 * Tests child spawn planning. It covers id, token and attempt formatting across a first launch and
 * a retry, and refusal of an attempt id over its byte bound. It also covers how workflow child
 * names map to node ids, and the metadata a spawn with dependencies and limits produces. Each
 * planning test builds its kernel from the baseline configuration with a fresh drive state.
 */
#include "scheduler/spawn.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace kernel::scheduler {
namespace {

// A spawn whose role, isolation and inheritance strings all map to enum values.
projection::WorkflowSpawnInfo info(std::string agent_id) {
  projection::WorkflowSpawnInfo s;
  s.agent_id = std::move(agent_id);
  s.goal = "dig";
  s.role = "explore";
  s.isolation = "read_only";
  s.context_inheritance = "full";
  return s;
}

std::string compact(const wire::BoundedJson& v) {
  std::string out;
  json::write_compact(v.json().root(), out);
  return out;
}

TEST(SpawnPlan, IdsTokensAndAttempts) {
  SemanticKernel k = SemanticKernel::from_config(config::baseline_config());
  DriveState state;
  // "researcher" is not a workflow child name, so the node id is the agent id. No optional field
  // is set, so the metadata is an empty object.
  auto first = plan_child_spawns(k, state, "op-1", 7, info("researcher"), 1);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value().attempt_id.str(), "researcher:attempt:1");
  EXPECT_EQ(first.value().launch_token.str(), "op-1:step:7:launch:researcher");
  EXPECT_EQ(first.value().node_id.str(), "researcher");
  EXPECT_EQ(first.value().spec.role, control::AgentRole::Explore);
  EXPECT_EQ(first.value().spec.isolation, control::Isolation::ReadOnly);
  EXPECT_EQ(first.value().spec.context_inheritance, control::ContextInheritance::Full);
  EXPECT_EQ(compact(first.value().spec.metadata), "{}");
  // The retry at step 9 gets the attempt suffix on its token and overwrites the attempt map entry.
  auto second = plan_child_spawns(k, state, "op-1", 9, info("researcher"), 2);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().attempt_id.str(), "researcher:attempt:2");
  EXPECT_EQ(second.value().launch_token.str(), "op-1:step:9:launch:researcher:attempt:2");
  EXPECT_EQ(state.attempts.at("researcher"), "researcher:attempt:2");

  // The task id fits; its attempt id does not, and nothing is recorded for it.
  auto long_id = plan_child_spawns(k, state, "op-1", 1, info(std::string(250, 't')), 1);
  ASSERT_FALSE(long_id.ok());
  EXPECT_EQ(long_id.error(), "attempt id is 260 bytes; the bound is 256");
  EXPECT_EQ(state.attempts.count(std::string(250, 't')), 0u);
  // An empty agent id fails the task id check.
  EXPECT_FALSE(plan_child_spawns(k, state, "op-1", 1, info(""), 1).ok());
}

TEST(SpawnPlan, NodeIds) {
  const base::CowList<std::string> nodes = {"n0", "n1", "n2", "n3", "n4"};
  // "wf-node3-i2" still names node 3. "wf-node12" is past the five-entry list, and the empty,
  // non-numeric and over-long indexes also fall back to the task id.
  const std::pair<const char*, const char*> cases[] = {
      {"wf-node3", "n3"}, {"wf-node3-i2", "n3"}, {"wf-node12", "wf-node12"}, {"wf-node", "wf-node"},
      {"wf-nodex", "wf-nodex"}, {"wf-node99999999999999999999999", "wf-node99999999999999999999999"}, {"plain", "plain"},
  };
  for (const auto& [task, node] : cases) EXPECT_EQ(internal_agent_id(nodes, task).str(), node) << task;
}

TEST(SpawnPlan, MetadataAndDependencyOutputs) {
  SemanticKernel k = SemanticKernel::from_config(config::baseline_config());
  // Adds a root child with a process; only a given output sets a join result, so "running" stays
  // unjoined.
  auto child = [&](std::string name, std::optional<types::Content> output) {
    TaskControlBlock t;
    t.task_id = std::move(name);
    t.parent_task_id = "root";
    t.process = ChildProcess{};
    if (output) {
      types::LoopResult r;
      types::CoreMessage m;
      m.role = types::MessageRole::Assistant;
      m.content = std::move(*output);
      r.final_message = std::move(m);
      t.process->join_result = JoinResult{std::move(r), t.task_id};
    }
    k.tasks.insert_task(std::move(t));
  };
  child("done", types::Content{std::string("answer \"x\"")});
  child("running", std::nullopt);
  DriveState state;
  projection::WorkflowSpawnInfo s = info("wf-node1");
  // "custom", "shared" and "bogus" are all unmapped, so all three spec fields stay unset.
  s.role = "custom";
  s.isolation = "shared";
  s.context_inheritance = "bogus";
  // The inputs mix an unjoined child, an unknown id and a repeated id.
  s.input_agent_ids = {"running", "done", "missing", "done"};
  s.model_hint = "small";
  s.token_budget = UINT64_MAX;
  s.max_turns = 4;
  auto launch = plan_child_spawns(k, state, "op", 3, s, 1);
  ASSERT_TRUE(launch.ok()) << launch.error();
  const auto& spec = launch.value().spec;
  EXPECT_FALSE(spec.role.has_value());
  EXPECT_FALSE(spec.isolation.has_value());
  EXPECT_FALSE(spec.context_inheritance.has_value());
  EXPECT_EQ(spec.goal, "dig");
  // Only "done" gives an output, input ids stay as given, keys are sorted and token_budget
  // saturates to 2^53-1.
  EXPECT_EQ(compact(spec.metadata),
            "{\"dependency_outputs\":{\"done\":\"answer \\\"x\\\"\"},\"input_agent_ids\":[\"running\",\"done\","
            "\"missing\",\"done\"],\"max_turns\":4,\"model_hint\":\"small\",\"token_budget\":9007199254740991}");
}

}  // namespace
}  // namespace kernel::scheduler
