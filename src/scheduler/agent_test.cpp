#include "scheduler/agent.hpp"

#include <gtest/gtest.h>

#include "driver/driver.hpp"
#include "json/reader.hpp"

namespace kernel::scheduler {
namespace {

using types::MessageRole;
using types::TerminationReason;

config::ResolvedOperationConfig test_config() {
  config::ResolvedOperationConfig c = config::baseline_config();
  for (int i = 0; i < 10; ++i) c.host_effect_support.supported.push_back(static_cast<effects::HostEffectKind>(i));
  return c;
}

template <class B>
B brand(std::string_view text) {
  return B(B::make(text).value());
}

// Plays the driver's part: one kernel, one drive per input with a fresh effect counter.
struct Host {
  config::ResolvedOperationConfig config = test_config();
  SemanticKernel k = SemanticKernel::from_config(config);
  DriveState state;
  std::uint64_t step_seq = 0;

  DriveOutcome drive(KernelAction action) {
    ++step_seq;
    input::NormalizedInput in;
    in.operation_id = brand<wire::OperationId>("op-1");
    in.input_id = brand<wire::InputId>("in-" + std::to_string(step_seq));
    std::uint32_t seq = 0;
    DriveContext ctx{in, config, step_seq, state, nullptr, nullptr};
    auto r = drive_semantic_kernel(&k, ctx, std::move(action), false, seq);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return std::move(r).value();
  }

  static const effects::KernelEffect& only_effect(const DriveOutcome& o) {
    const auto& list = std::get<std::vector<effects::KernelEffect>>(o.v);
    EXPECT_EQ(list.size(), 1u);
    return list.front();
  }
};

types::CoreMessage assistant(std::string text, std::vector<types::ToolCall> calls = {}) {
  types::CoreMessage m;
  m.role = MessageRole::Assistant;
  m.content.v = std::move(text);
  m.tool_calls = std::move(calls);
  return m;
}

types::ToolCall call(std::string id, std::string name) {
  json::Arena a;
  return types::ToolCall{std::move(id), std::move(name), json::Json::copy_of(json::parse("{\"q\":1}", a).value())};
}

ToolOutcome outcome(std::string call_id, std::string text, bool error = false) {
  ToolOutcome o;
  o.content.v = std::move(text);
  o.call_id = std::move(call_id);
  o.is_error = error;
  return o;
}

TEST(AgentLoop, ScriptedOperation) {
  Host h;
  h.k.now_ms = 1000;
  h.k.started_at_ms = 1000;
  h.k.context.task_state.goal = "answer";
  // First turn: a provider call.
  auto first = h.drive(continue_or_terminate(h.k));
  const auto& e0 = Host::only_effect(first);
  EXPECT_EQ(e0.effect_id.str(), "op-1:step:1:effect:0");
  EXPECT_EQ(e0.effect.kind(), effects::HostEffectKind::CallProvider);
  EXPECT_EQ(h.state.provider_calls.count("op-1:step:1:effect:0"), 1u);
  EXPECT_EQ(h.state.provider_calls.at("op-1:step:1:effect:0").task_id, "root");

  // The model asks for an offered tool: one execute_tools batch, the root keeps running.
  h.k.advertised_tool_ids.insert("search");
  auto batch = h.drive(step(h.k, StepInput{StepInput::ModelResponse{assistant("looking", {call("c1", "search")})}}));
  const auto& e1 = Host::only_effect(batch);
  ASSERT_EQ(e1.effect.kind(), effects::HostEffectKind::ExecuteTools);
  EXPECT_EQ(std::get<effects::ExecuteToolsEffect>(e1.effect.v).calls.at(0).call_id.str(), "c1");
  EXPECT_TRUE(h.k.tool_batch.has_value());
  EXPECT_EQ(h.k.tasks.find("root")->lifecycle, TaskLifecycle::Running);

  // Results: the turn advances, an entropy sample is taken, the next provider call follows.
  auto next = h.drive(step(h.k, StepInput{StepInput::ToolResults{{outcome("c1", "found it")}}}));
  EXPECT_EQ(Host::only_effect(next).effect.kind(), effects::HostEffectKind::CallProvider);
  EXPECT_EQ(h.k.turn, 1u);
  EXPECT_FALSE(h.k.tool_batch.has_value());
  bool sampled = false;
  for (const auto& n : h.k.notes) sampled = sampled || std::holds_alternative<projection::obs::EntropySample>(n.v);
  EXPECT_TRUE(sampled);

  // A final answer ends the root.
  auto end = h.drive(step(h.k, StepInput{StepInput::ModelResponse{assistant("the answer")}}));
  const auto& terminal = std::get<projection::KernelTerminal>(end.v);
  const auto& agent = std::get<projection::AgentTerminal>(terminal.v);
  EXPECT_EQ(agent.result.termination, projection::AgentTermination::Completed);
  EXPECT_EQ(agent.result.turns_used, 1u);
  ASSERT_TRUE(agent.result.final_message.has_value());
  EXPECT_EQ(agent.result.final_message->content, "the answer");
  EXPECT_EQ(h.k.tasks.find("root")->lifecycle, types::done_with(TerminationReason::Completed));
}

TEST(AgentLoop, CriteriaGateAndPendingTermination) {
  Host h;
  h.k.context.task_state.criteria = {"cite a source", "be brief"};
  (void)continue_or_terminate(h.k);
  auto again = step(h.k, StepInput{StepInput::ModelResponse{assistant("done")}});
  ASSERT_TRUE(std::holds_alternative<KernelAction::CallProvider>(again.v));
  EXPECT_TRUE(h.k.criteria_gate_fired);
  ASSERT_FALSE(h.k.context.signals.empty());
  EXPECT_EQ(h.k.context.signals.back(),
            "[CRITERIA CHECK] You are about to finish. Verify each acceptance criterion first: cite a source | be "
            "brief. If any is NOT met, continue working on it now. If all are met, give the final answer.");
  // The next final answer completes the root once the gate's prompt was delivered.
  auto end = step(h.k, StepInput{StepInput::ModelResponse{assistant("done, with sources")}});
  ASSERT_TRUE(std::holds_alternative<KernelAction::Terminal>(end.v));

  // A turn limit: the next provider call has no tools, and any response ends the root.
  Host t;
  t.k.max_turns = 0;
  auto last = continue_or_terminate(t.k);
  EXPECT_TRUE(std::get<KernelAction::CallProvider>(last.v).tools.empty());
  EXPECT_EQ(t.k.pending_termination, TerminationReason::MaxTurns);
  auto ended = step(t.k, StepInput{StepInput::ModelResponse{assistant("x", {call("c9", "search")})}});
  EXPECT_EQ(std::get<KernelAction::Terminal>(ended.v).result.termination, TerminationReason::MaxTurns);
}

TEST(AgentLoop, EntropyScoreIsExact) {
  Host h;
  h.k.context.max_context_tokens = 0;  // rho 0
  (void)step(h.k, StepInput{StepInput::ToolResults{
                      {outcome("a", "x", true), outcome("b", "x", true), outcome("c", "x", true), outcome("d", "x")}}});
  const projection::obs::EntropySample* sample = nullptr;
  for (const auto& n : h.k.notes)
    if (auto* s = std::get_if<projection::obs::EntropySample>(&n.v)) sample = s;
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->failure_rate, 0.75);
  EXPECT_EQ(sample->score, 0.3 * 0.75);
  EXPECT_EQ(sample->window_turns, 1u);
}

TEST(AgentLoop, KnowledgeOverBudgetMarksLowScoredSlotsOnce) {
  Host h;
  h.k.max_context_tokens = 1000;
  h.k.context.knowledge_budget = 0.1;  // 100 tokens
  auto add = [&](std::optional<std::string> key, std::uint32_t tokens, bool pinned) {
    h.k.context.upsert_knowledge(std::move(key), assistant("k"), tokens, pinned);
  };
  add("a", 60, false);
  add("skill:x", 60, false);
  add("b", 60, false);
  add("pinned", 10, true);
  (void)step(h.k, StepInput{StepInput::ToolResults{{}}});
  int marked = 0;
  for (const auto& s : h.k.context.knowledge.slots) {
    if (s.evict_at_boundary) ++marked;
    if (s.pinned || (s.key && s.key->starts_with("skill:"))) {
      EXPECT_FALSE(s.evict_at_boundary);
    }
  }
  EXPECT_EQ(marked, 2);  // 190 tokens: both ordinary slots leave, skill and pinned stay
  int warned = 0;
  for (const auto& n : h.k.notes)
    if (auto* w = std::get_if<projection::obs::KnowledgeBudgetExceeded>(&n.v)) {
      ++warned;
      EXPECT_EQ(w->used, 190u);
      EXPECT_EQ(w->budget, 100u);
    }
  EXPECT_EQ(warned, 1);
  (void)step(h.k, StepInput{StepInput::ToolResults{{}}});
  for (const auto& n : h.k.notes) EXPECT_FALSE(std::holds_alternative<projection::obs::KnowledgeBudgetExceeded>(n.v));
}

TEST(AgentLoop, RefusedDriveLeavesNothingToTheCaller) {
  Host h;
  h.config.host_effect_support.supported.clear();
  const SemanticKernel before = h.k;
  SemanticKernel k = h.k;
  input::NormalizedInput in;
  in.operation_id = brand<wire::OperationId>("op-1");
  in.input_id = brand<wire::InputId>("in");
  std::uint32_t seq = 0;
  DriveContext ctx{in, h.config, 1, h.state, nullptr, nullptr};
  auto r = drive_semantic_kernel(&k, ctx, continue_or_terminate(k), false, seq);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, wire::KernelErrorCode::UnsupportedEffect);
  EXPECT_EQ(seq, 0u);
  EXPECT_TRUE(h.state.provider_calls.empty());
  // The refused step already changed its working copy (checkpoint, notes); the caller
  // drops that copy and keeps the one it took before.
  EXPECT_NE(k, before);
}

TEST(AgentLoop, CancelEndsLiveTasksDeepestFirst) {
  Host h;
  auto child = [](std::string name, std::string parent) {
    TaskControlBlock b;
    b.task_id = std::move(name);
    b.parent_task_id = std::move(parent);
    b.lifecycle = TaskLifecycle::Running;
    return b;
  };
  h.k.tasks.insert_task(child("a", "root"));
  h.k.tasks.insert_task(child("b", "a"));
  h.k.tasks.insert_task(child("c", "root"));
  std::vector<std::string> order = {"a", "b", "c"};
  sort_tasks_by_depth(order, h.k.tasks);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  auto end = cancel_operation(h.k, "op-1", control::CancelReason::User, {"call-1"});
  EXPECT_EQ(std::get<KernelAction::Terminal>(end.v).result.termination, TerminationReason::UserAbort);
  for (const auto& t : h.k.tasks.tasks) EXPECT_FALSE(t.live()) << t.task_id;
  ASSERT_EQ(h.k.notes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<projection::obs::OperationCancelled>(h.k.notes[0].v));
}

}  // namespace
}  // namespace kernel::scheduler
