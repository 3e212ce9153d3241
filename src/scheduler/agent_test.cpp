/*
 * Tests of the agent loop on a semantic kernel held by the test `Host`: each test sets fields of
 * `h.k` directly, calls `continue_or_terminate`, `step` or the cancel and sort helpers, then
 * checks the returned action, the kernel's notes, prompts and task table. Some tests pass actions
 * through `h.drive`, which lets them read the published effect and the shared `h.state`. Others
 * inspect the raw `KernelAction` variant. Entropy, knowledge-budget and pressure tests set token
 * counts so that ratios land on or just off their thresholds.
 */
#include "scheduler/agent.hpp"

#include <gtest/gtest.h>

#include "scheduler/test_host.hpp"

namespace kernel::scheduler {
namespace {

using types::MessageRole;
using types::TerminationReason;
using namespace testing;

// Walks one whole operation: the first provider call, a tool call, its results, then a final
// answer. The effect id expected here names operation op-1, step 1 and effect 0.
TEST(AgentLoop, ScriptedOperation) {
  Host h;
  // Clock and start time are set equal, so no time has elapsed when the first provider call is
  // made.
  h.k.now_ms = 1000;
  h.k.started_at_ms = 1000;
  h.k.context.task_state.goal = "answer";
  // First turn: a provider call.
  auto first = h.drive(continue_or_terminate(h.k));
  const auto& e0 = Host::only_effect(first);
  EXPECT_EQ(e0.effect_id.str(), "op-1:step:1:effect:0");
  EXPECT_EQ(e0.effect.kind(), wire::HostEffectKind::CallProvider);
  EXPECT_EQ(h.state.provider_calls.count("op-1:step:1:effect:0"), 1u);
  EXPECT_EQ(h.state.provider_calls.at("op-1:step:1:effect:0").task_id, "root");

  // The model asks for an offered tool: one execute_tools batch, the root keeps running.
  h.k.advertised_tool_ids.value().insert("search");
  auto batch = h.drive(step(h.k, StepInput{StepInput::ModelResponse{assistant("looking", {call("c1", "search")})}}));
  const auto& e1 = Host::only_effect(batch);
  ASSERT_EQ(e1.effect.kind(), wire::HostEffectKind::ExecuteTools);
  EXPECT_EQ(std::get<effects::ExecuteToolsEffect>(e1.effect.v).calls.at(0).call_id.str(), "c1");
  EXPECT_TRUE(h.k.tool_batch.has_value());
  EXPECT_EQ(h.k.tasks.find("root")->lifecycle, TaskLifecycle::Running);

  // Results: the turn advances, an entropy sample is taken, the next provider call follows.
  auto next = h.drive(step(h.k, StepInput{StepInput::ToolResults{{outcome("c1", "found it")}}}));
  EXPECT_EQ(Host::only_effect(next).effect.kind(), wire::HostEffectKind::CallProvider);
  // Only the tool results advance the turn, so one round trip leaves it at 1, which is the
  // `turns_used` the terminal reports below.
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

// With acceptance criteria set, the first final answer does not end the root. The gate fires once
// and queues a check prompt listing the criteria joined by " | ", and only the following final
// answer ends the root.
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
  // With a limit of zero turns, the very first continuation already sets `pending_termination` to
  // MaxTurns and offers no tools. The response that follows then ends the root, even if it carries
  // a tool call.
  t.k.max_turns = 0;
  auto last = continue_or_terminate(t.k);
  EXPECT_TRUE(std::get<KernelAction::CallProvider>(last.v).tools.empty());
  EXPECT_EQ(t.k.pending_termination, TerminationReason::MaxTurns);
  auto ended = step(t.k, StepInput{StepInput::ModelResponse{assistant("x", {call("c9", "search")})}});
  EXPECT_EQ(std::get<KernelAction::Terminal>(ended.v).result.termination, TerminationReason::MaxTurns);
}

// Three of the four outcomes are failures (the third argument), so failure_rate is 3/4 = 0.75.
// With pressure and repeats at zero, the score is just the failure weight 0.3 × 0.75 = 0.225 over
// a one-turn window.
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

// The pressure term alone drives the score here (empty batches, no repeats, no
// rollbacks): score = 0.2 x rho, with rho set through the stored measurement.
TEST(AgentLoop, EntropyAlertHysteresisAndCooldown) {
  struct Turn {
    std::uint32_t prompt_tokens;  // of 1000
    bool alert;
    bool disarmed_after;
  };
  // threshold 0.14, hysteresis 0.02 (re-arm below 0.12), cooldown 4 turns.
  const std::vector<std::vector<Turn>> scripts = {
      // 0.15 alerts; again 0.15 does not; 0.13 does not re-arm; 0.11 re-arms; 0.15 at
      // turn 5, four turns after the alert, alerts again.
      {{750, true, true}, {750, false, true}, {650, false, true}, {550, false, false}, {750, true, true}},
      // Re-armed at turn 2, but turn 3 is inside the cooldown: no alert, still armed;
      // turn 5 alerts.
      {{750, true, true}, {550, false, false}, {750, false, false}, {750, false, false}, {750, true, true}},
  };
  for (const auto& script : scripts) {
    Host h;
    h.k.context.max_context_tokens = 1000;
    h.k.entropy_watch = EntropyWatch{0.14, 0.02, 4, true, true};
    // The root is put in Running by hand, because these tests step without a prior provider call
    // having run it.
    h.k.tasks.find("root")->lifecycle = TaskLifecycle::Running;
    for (std::size_t i = 0; i < script.size(); ++i) {
      SCOPED_TRACE(i);
      // The stored measurement drives the pressure ratio: 750 of 1000 gives rho 0.75 and a score
      // of 0.2 × 0.75 = 0.15, above 0.14. 650 gives 0.13, which stays inside the hysteresis band,
      // and 550 gives 0.11, which re-arms.
      h.k.context.observed_prompt_tokens = script[i].prompt_tokens;
      const std::size_t prompts = h.k.context.signals.size();
      (void)step(h.k, StepInput{StepInput::ToolResults{{}}});
      // `begin_step` clears the notes, so the alerts counted here are only those of the step just
      // taken.
      const auto alerts = notes_of<projection::obs::EntropyAlert>(h.k);
      EXPECT_EQ(alerts.size(), script[i].alert ? 1u : 0u);
      EXPECT_EQ(h.k.entropy.disarmed, script[i].disarmed_after);
      if (!script[i].alert) continue;
      EXPECT_EQ(alerts[0].turn, h.k.turn);
      EXPECT_EQ(alerts[0].threshold, 0.14);
      // The model is told with the next prompt; the alert is never queued.
      ASSERT_EQ(h.k.context.signals.size(), prompts + 1);
      EXPECT_EQ(h.k.context.signals.back(),
                "[SIGNAL] [entropy] session disorder 0.15 \u2265 0.14 (repeat 0.00 / failures 0.00 / pressure 0.75). "
                "Stop and reassess: state what is not working and try a different approach.");
      // The alert's text reaches the prompt within the same step, leaving nothing behind in the
      // signal queue.
      EXPECT_EQ(h.k.signals.depth(), 0u);
    }
  }
}

// The alert's signal is routed like any other: a queued signal its ingestion expires is
// observed as signal_expired, and the alert still reaches the next prompt.
TEST(AgentLoop, EntropyAlertIsRoutedThroughTheSignalRouter) {
  Host h;
  h.k.context.max_context_tokens = 1000;
  h.k.context.observed_prompt_tokens = 750;
  h.k.entropy_watch = EntropyWatch{0.14, 0.02, 4, true, true};
  h.k.tasks.find("root")->lifecycle = TaskLifecycle::Running;
  // A fresh queue replaces the Host's, so that the single "old" signal ingested below is the only
  // entry.
  h.k.signals = signals::SignalQueue(4, 100, false);
  auto waiting = signals::RuntimeSignal::with_id("old", signals::SignalSource::Custom, signals::SignalType::Event,
                                                 signals::SignalUrgency::Normal, "stale");
  waiting.timestamp_ms = 1000;
  ASSERT_EQ(h.k.signals.ingest(waiting, static_cast<signals::LifecycleCode>(TaskLifecycle::Running), 1000).disposition,
            signals::SignalDisposition::Queue);
  // The clock jumps from 1000 to 5000 before the step, so the signal queued at 1000 has expired by
  // the time the alert's own signal is ingested.
  h.k.now_ms = 5000;
  (void)step(h.k, StepInput{StepInput::ToolResults{{}}});
  ASSERT_EQ(notes_of<projection::obs::EntropyAlert>(h.k).size(), 1u);
  const auto expired = notes_of<projection::obs::SignalExpired>(h.k);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].signal_id, "old");
  // The expiry note reports the queue as already empty once the stale signal has left.
  EXPECT_EQ(expired[0].queue_depth, 0u);
  EXPECT_EQ(h.k.signals.depth(), 0u);
  // `rfind` with start 0 is a prefix check: the alert's text leads the last pending prompt.
  EXPECT_EQ(h.k.context.signals.back().rfind("[SIGNAL] [entropy] session disorder 0.15", 0), 0u);
}

// Counts output-limit recoveries per run of truncated answers. With one attempt, the first
// truncation gets the resume prompt and a new call, and the second truncation is accepted as
// final. A normal answer in between resets the count, so the next truncation is recovered again.
TEST(AgentLoop, OutputLimitRecoveryCounts) {
  const std::string resume =
      "Output token limit hit. Resume directly \u2014 no apology, no recap of what you were doing. Pick up "
      "mid-thought if that is where the cut happened. Break remaining work into smaller pieces.";
  struct Response {
    bool truncated;
    bool ends;  // the root ends on it
  };
  struct Case {
    const char* name;
    std::uint8_t attempts;
    std::vector<Response> responses;
  };
  const Case cases[] = {
      {"one attempt: the second truncated answer is final", 1, {{true, false}, {true, true}}},
      {"a normal answer between resets the count", 1, {{true, false}, {false, false}, {true, false}, {true, true}}},
      {"no attempts", 0, {{true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.k.policies.output_recovery_attempts = c.attempts;
    for (std::size_t i = 0; i < c.responses.size(); ++i) {
      SCOPED_TRACE(i);
      (void)continue_or_terminate(h.k);
      // Setting `output_limit_hit` before the step makes the response count as cut off by the
      // output token limit.
      h.k.output_limit_hit = c.responses[i].truncated;
      // A normal answer that should not end the root carries a pending prompt.
      if (!c.responses[i].truncated && !c.responses[i].ends) h.k.context.push_pending_prompt("keep going");
      auto action = step(h.k, StepInput{StepInput::ModelResponse{assistant("partial")}});
      EXPECT_EQ(std::holds_alternative<KernelAction::Terminal>(action.v), c.responses[i].ends);
      if (c.responses[i].truncated && !c.responses[i].ends) {
        EXPECT_EQ(h.k.context.signals.back(), resume);
      }
    }
  }
}

// Each case feeds one model response and checks which kind of action `step` chooses for it.
TEST(AgentLoop, ResponseBranches) {
  enum class Kind { Tools, Call, Terminal };
  struct Case {
    const char* name;
    bool truncated;
    bool signal_waiting;  // a signal sits in the queue
    bool with_call;
    Kind expected;
  };
  const Case cases[] = {
      {"a truncated answer with a call runs the call", true, false, true, Kind::Tools},
      {"a final answer with a queued signal shows it first", false, true, false, Kind::Call},
      {"a plain final answer ends the root", false, false, false, Kind::Terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    h.k.policies.output_recovery_attempts = 1;
    (void)continue_or_terminate(h.k);
    h.k.advertised_tool_ids.value().insert("search");
    h.k.output_limit_hit = c.truncated;
    // The signal is ingested with the root reported as running and timestamp 1, so it waits in the
    // queue. The final answer then absorbs it as "[SIGNAL] …" instead of ending the root.
    if (c.signal_waiting)
      (void)h.k.signals.ingest(signals::RuntimeSignal::with_id("s1", signals::SignalSource::Cron,
                                                               signals::SignalType::Job, signals::SignalUrgency::Normal,
                                                               "nightly job done"),
                               signals::lifecycle::kRunning, 1);
    std::vector<types::ToolCall> calls;
    if (c.with_call) calls.push_back(call("c1", "search"));
    auto action = step(h.k, StepInput{StepInput::ModelResponse{assistant("text", calls)}});
    switch (c.expected) {
      case Kind::Tools:
        EXPECT_TRUE(std::holds_alternative<KernelAction::ExecuteTools>(action.v));
        // A truncated answer that still carries a call runs the call and spends no recovery
        // attempt.
        EXPECT_EQ(h.k.output_recovery_used, 0u);
        break;
      case Kind::Call:
        ASSERT_TRUE(std::holds_alternative<KernelAction::CallProvider>(action.v));
        EXPECT_EQ(h.k.context.signals.back(), "[SIGNAL] nightly job done");
        break;
      case Kind::Terminal:
        EXPECT_TRUE(std::holds_alternative<KernelAction::Terminal>(action.v));
        break;
    }
  }
}

// Knowledge budget 0.1 of 1000 is 100 tokens, against 60 + 60 + 60 + 10 = 190 used. The two
// ordinary slots are marked for eviction at the boundary, while the "skill:" slot and the pinned
// one are exempt. The second step emits no further budget warning.
TEST(AgentLoop, KnowledgeOverBudgetMarksLowScoredSlotsOnce) {
  Host h;
  // Sets the kernel's own `max_context_tokens`, the one the knowledge budget fraction is taken
  // against in this test.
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

// Residency of the first handle whose source matches. Collapsed is checked before external and
// paged-out, anything else counts as resident, and "missing" is returned when no handle matches.
std::string residency_of(const SemanticKernel& k, std::string_view source) {
  for (const auto& h : k.context.handles)
    if (h.source && *h.source == source) {
      if (h.residency.is_collapsed()) return "collapsed";
      if (h.residency.is_external()) return "external";
      if (h.residency.is_paged_out()) return "paged_out";
      return "resident";
    }
  return "missing";
}

// At 900 of 1000 tokens pressure reaches the threshold. c1 is external and keeps that residency,
// c2 is preserved, and the page is not a tool result. Of c3..c9 the newest five (c5..c9) stay
// resident, while c3 and c4 collapse; at 899 nothing moves.
TEST(AgentLoop, HighPressureCollapsesAllButTheNewestFiveToolOutputs) {
  struct Case {
    std::uint32_t observed_prompt_tokens;  // of a 1000-token budget
    std::vector<std::string> expected;     // residency of c1..c9, then the memory page
  };
  const std::string R = "resident", C = "collapsed", X = "external";
  const Case cases[] = {
      // Just under the threshold nothing moves.
      {899, {X, R, R, R, R, R, R, R, R, R}},
      // At the threshold: of the eight taking part (c2 is preserved, the memory page is no
      // tool result), the newest five stay, the older resident ones collapse and the
      // external one keeps its residency.
      {900, {X, R, C, C, R, R, R, R, R, R}},
  };
  for (const auto& c : cases) {
    Host h;
    h.k.max_context_tokens = h.k.context.max_context_tokens = 1000;
    (void)step(h.k, StepInput{StepInput::ToolResults{
                        {outcome("c1", "a"), outcome("c2", "b"), outcome("c3", "c"), outcome("c4", "d")}}});
    // The first handle, made from c1's result, is switched to external storage before the second
    // step.
    h.k.context.handles.edit()[0].residency.v = context::HandleResidency::External{"ref", "sha256:x", 10};
    h.k.context.put_handle("page-1", context::HandleResidency{}, 3, context::HandleKind::MemoryPage);
    h.k.context.task_state.preserved_refs = {"c2"};
    h.k.context.observed_prompt_tokens = c.observed_prompt_tokens;
    const std::uint64_t generation = h.k.context.state_generation;
    (void)step(h.k, StepInput{StepInput::ToolResults{{outcome("c5", "e"), outcome("c6", "f"), outcome("c7", "g"),
                                                      outcome("c8", "h"), outcome("c9", "i")}}});
    std::vector<std::string> got;
    for (int i = 1; i <= 9; ++i) got.push_back(residency_of(h.k, "c" + std::to_string(i)));
    got.push_back(residency_of(h.k, "page-1"));
    EXPECT_EQ(got, c.expected) << c.observed_prompt_tokens;
    // The generation rises in both cases, since the second step's appended results change the
    // context even when nothing collapses.
    EXPECT_GT(h.k.context.state_generation, generation);
  }
}

// With no host effects supported, driving the provider call is refused as UnsupportedEffect. The
// effect sequence stays at 0 and no provider call is recorded in the shared state.
TEST(AgentLoop, RefusedDriveLeavesNothingToTheCaller) {
  Host h;
  h.config.host_effect_support.supported.clear();
  // A copy taken before driving, to show the working copy `k` was changed by the refused drive.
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
  // Depths are b = 2, a = 1 and c = 1, so b comes first. The sort is stable, so a stays ahead of
  // c.
  sort_tasks_by_depth(order, h.k.tasks);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  // The pending call id is passed with the cancel. Afterwards no task is live, the root included,
  // and the only note left is `OperationCancelled`.
  auto end = cancel_operation(h.k, "op-1", control::CancelReason::User, {"call-1"});
  EXPECT_EQ(std::get<KernelAction::Terminal>(end.v).result.termination, TerminationReason::UserAbort);
  for (const auto& t : h.k.tasks.tasks) EXPECT_FALSE(t.live()) << t.task_id;
  ASSERT_EQ(h.k.notes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<projection::obs::OperationCancelled>(h.k.notes[0].v));
}

}  // namespace
}  // namespace kernel::scheduler
