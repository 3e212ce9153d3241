/*
 * Checks the prompt renderer and its helpers against hand-built managers. Most tests seed history
 * through `with_history`, which records a fixed token count for each message, so a budget can be
 * written as the empty-string count plus an exact margin and the expected totals traced by hand.
 * Table-driven tests loop over named cases and tag each failure with the case name. Render tests
 * read three results together: the surviving turns, the per-message selections (reason and
 * action), and the projected total with its overflow report.
 */
#include "context/render.hpp"

#include <gtest/gtest.h>

#include "config/resolved.hpp"
#include "context/measure.hpp"
#include "context/test_support.hpp"

namespace kernel::context {
namespace {

using namespace testing;

// Callers check `state_turn` first; the content must hold plain text, or std::get throws.
std::string state_text(const RenderedPrompt& p) { return std::get<std::string>(p.state_turn->content.v); }

// A manager whose history messages carry the given measured counts.
ContextManager with_history(std::vector<std::pair<CoreMessage, std::uint32_t>> messages) {
  // The given counts are recorded as the messages' measurements, so history totals in the tests
  // below are exact sums of these numbers.
  ContextManager m = manager();
  for (auto& [msg, tokens] : messages) append_measured_message(m.history, msg, tokens);
  return m;
}

TEST(FromConfig, TakesTheResolvedValues) {
  const config::ResolvedOperationConfig& base = config::baseline_config();
  ContextManager m = ContextManager::from_config(base, counter());
  EXPECT_EQ(m.max_context_tokens, base.execution_policy.max_context_tokens);
  EXPECT_DOUBLE_EQ(m.knowledge_budget, 0.25);
  EXPECT_TRUE(m.collapse_old_assistant_narration);
  EXPECT_EQ(m.compaction_strategies.size(), 4u);
  EXPECT_EQ(m.compaction_strategies[0].kind, 1);
  EXPECT_EQ(m.compaction_strategies[3].kind, 4);
  // For the baseline configuration the input budget equals the full context limit.
  EXPECT_EQ(m.input_budget(), base.execution_policy.max_context_tokens);
}

// Pressure is tokens over max_context_tokens: 64000 / 128000 gives 0.5. Once an observed prompt
// count of 256000 is set, it gives 2.0 instead. A zero limit yields 0 rather than a division.
TEST(FromConfig, DefaultManagerAndPressure) {
  ContextManager m;
  EXPECT_EQ(m.max_context_tokens, 128000u);
  EXPECT_EQ(m.pressure(), 0.0);
  m.history.tokens = 64000;
  EXPECT_DOUBLE_EQ(m.pressure(), 0.5);
  m.observed_prompt_tokens = 256000;
  EXPECT_DOUBLE_EQ(m.pressure(), 2.0);
  m.max_context_tokens = 0;
  EXPECT_EQ(m.pressure(), 0.0);
}

TEST(TaskStateBlock, Lines) {
  ContextManager m = manager();
  EXPECT_EQ(render_task_state_block(m), "");
  m.task_state.criteria = {"c1", "c2"};
  m.task_state.scratchpad = "pad";
  EXPECT_EQ(render_task_state_block(m), "") << "goal, plan and progress all empty";
  m.task_state.goal = "ship";
  m.task_state.directives = {"d1", "d2"};
  m.task_state.plan = {{"a", true}, {"b", false}, {"c", false}};
  m.task_state.current_step = 1;
  m.task_state.progress = "half";
  m.task_state.blocked_on = {"x", "y"};
  // Only the last three of the four log entries appear in the expected text, and the empty detail
  // prints the bracketed strategy name alone.
  m.task_state.compression_log = {{"snip_compact", "s1"}, {"micro_compact", ""}, {"auto_compact", "s3"},
                                  {"auto_compact", "s4"}};
  // current_step 1 marks plan index 1 as active, while done flags mark earlier steps. Steps are
  // numbered from 1 in the text.
  EXPECT_EQ(render_task_state_block(m),
            "[TASK STATE] goal: ship\n"
            "criteria: c1 | c2\n"
            "active_directives (most recent last):\n  - d1\n  - d2\n"
            "plan:\n  [done] 1. a\n  [active] 2. b\n  [todo] 3. c\n"
            "progress: half\n"
            "blocked_on: x, y\n"
            "scratchpad: pad\n"
            "compression_history:\n  [micro_compact]\n  [auto_compact] s3\n  [auto_compact] s4");
}

TEST(StateTurn, PiecesAndProgressDigest) {
  struct Case {
    const char* name;
    void (*setup)(ContextManager&);
    const char* text;  // nullptr: no state turn
  };
  const Case cases[] = {
      {"empty", [](ContextManager&) {}, nullptr},
      {"one signal", [](ContextManager& m) { m.signals = {"note"}; }, "note\n\nProceed."},
      {"goal only", [](ContextManager& m) { m.task_state.goal = "g"; },
       "[TASK STATE] goal: g\n\n→ focus: g\n\nProceed."},
      {"repeat warning",
       [](ContextManager& m) {
         m.task_state.goal = "g";
         // Only the call names show in the trail. The two equal trailing actions produce the STOP
         // warning with a count of 2.
         m.task_state.recent_actions = {"b(y)", "a(x)", "a(x)"};
       },
       "[TASK STATE] goal: g\n\n→ did: b → a → a · STOP: `a` repeated 2× unchanged — do something different or "
       "report · next: advance the goal\n\nProceed."},
      {"next step and must",
       [](ContextManager& m) {
         m.task_state.goal = "g";
         m.task_state.plan = {{"first", true}, {"second", false}};
         m.task_state.current_step = 1;
         // The "must" hint carries only the most recent directive, "be brief".
         m.task_state.directives = {"old", "be brief"};
       },
       "[TASK STATE] goal: g\nactive_directives (most recent last):\n  - old\n  - be brief\nplan:\n  [done] 1. "
       "first\n  [active] 2. second\n\n→ next: step 2 — second · must: be brief\n\nProceed."},
      {"step past the plan without actions",
       [](ContextManager& m) {
         m.task_state.goal = "g";
         // A step index past an empty plan with no actions falls back to the goal as focus.
         m.task_state.current_step = 5;
       },
       "[TASK STATE] goal: g\n\n→ focus: g\n\nProceed."},
      {"done step with actions",
       [](ContextManager& m) {
         m.task_state.goal = "g";
         m.task_state.plan = {{"p", true}};
         m.task_state.current_step = 0;
         m.task_state.recent_actions = {"run"};
       },
       "[TASK STATE] goal: g\nplan:\n  [done] 1. p\n\n→ did: run · next: advance the goal\n\nProceed."},
      {"progress without goal and signals",
       [](ContextManager& m) {
         m.task_state.progress = "p";
         // Progress alone still opens the block, with an empty goal. Signals follow it, one per
         // line, before "Proceed.".
         m.signals = {"s1", "s2"};
       },
       "[TASK STATE] goal: \nprogress: p\n\ns1\ns2\n\nProceed."},
  };
  // Each case renders at the manager's own input budget.
  for (const Case& c : cases) {
    ContextManager m = manager();
    c.setup(m);
    const RenderedPrompt p = render_prompt(m, m.input_budget());
    if (!c.text) {
      EXPECT_FALSE(p.state_turn) << c.name;
      continue;
    }
    ASSERT_TRUE(p.state_turn) << c.name;
    EXPECT_EQ(p.state_turn->role, MessageRole::User);
    EXPECT_EQ(state_text(p), c.text) << c.name;
  }
}

TEST(Grouping, Units) {
  using U = std::vector<HistoryUnit>;
  // Expected units show the grouping rules: a user request opens a unit, each further tool round
  // opens its own, and a final answer joins the last round. A second plain answer, or an orphan
  // tool result, starts a new unit. Consecutive system messages stay together until the user
  // message.
  const struct {
    const char* name;
    std::vector<CoreMessage> messages;
    U units;
  } cases[] = {
      {"round then answer, then a new request",
       {user("u"), assistant_calls("", {call("c1", "f")}), tool("c1", "r"), assistant("done"), user("u2"),
        assistant("a2")},
       U{{0, 4}, {4, 6}}},
      {"each round its own unit, answer joins the last",
       {user("u"), assistant_calls("", {call("c1", "f")}), tool("c1", "r"), assistant_calls("", {call("c2", "g")}),
        tool("c2", "r"), assistant("done")},
       U{{0, 3}, {3, 6}}},
      {"two plain answers", {user("u"), assistant("a"), assistant("b")}, U{{0, 2}, {2, 3}}},
      {"orphan tool result", {user("u"), assistant("a"), tool("zz", "r")}, U{{0, 2}, {2, 3}}},
      {"empty", {}, U{}},
      {"system messages open nothing", {system("s"), system("t"), user("u")}, U{{0, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    CowList<CoreMessage> l;
    for (const CoreMessage& m : c.messages) l.push_back(m);
    EXPECT_EQ(segment_history_units(l), c.units) << c.name;
  }
}

// Trace: 200 bytes keep 160 and report 40 omitted. A notice already present for the same call id,
// even followed by a newline, is left as is, while another id truncates again.
TEST(ReadResultNotice, CutsAt160BytesOnceOnly) {
  const std::string notice =
      "…\n[Output truncated: 40 bytes omitted. Call the read_result tool with call_id \"c1\" to re-read the full "
      "result.]";
  const std::string cut = truncate_with_read_result_notice(std::string(200, 'x'), "c1");
  EXPECT_EQ(cut, std::string(160, 'x') + notice);
  EXPECT_EQ(truncate_with_read_result_notice(cut, "c1"), cut) << "already notified";
  EXPECT_EQ(truncate_with_read_result_notice(cut + "\n", "c1"), cut + "\n");
  EXPECT_NE(truncate_with_read_result_notice(cut, "c2"), cut) << "another call id";
  // 159 ASCII bytes and a 3-byte character: the cut moves back to 159.
  const std::string cjk = truncate_with_read_result_notice(std::string(159, 'a') + "世界", "c1");
  EXPECT_TRUE(cjk.starts_with(std::string(159, 'a') + "…\n[Output truncated: 6 bytes omitted."));
  // Empty output still gets the notice, with 0 bytes omitted.
  EXPECT_TRUE(truncate_with_read_result_notice("", "c").starts_with("…\n[Output truncated: 0 bytes omitted."));
}

// Trace at fixed + 100: u4 and u3 (protected) take 20, and u2 brings it to 30. u1 at 1000 cannot
// fit, so the walk ends there, and u0 is dropped even though its 5 would fit.
TEST(Render, BudgetWalkStopsAtTheFirstOlderGroupThatDoesNotFit) {
  // Units: [u0], [u1 big], [u2], [u3] [u4]; the last two are protected.
  ContextManager m = with_history(
      {{user("u0"), 5}, {user("u1"), 1000}, {user("u2"), 10}, {user("u3"), 10}, {user("u4"), 10}});
  const std::uint32_t fixed = m.token_counter().count("");
  const RenderedPrompt p = render_prompt(m, fixed + 100);
  ASSERT_EQ(p.turns.size(), 3u);
  EXPECT_EQ(*p.turns[0], user("u2"));
  EXPECT_EQ(p.selections[0].reason, "history_budget_selection") << "u0 would fit but the walk stopped";
  EXPECT_EQ(p.selections[1].reason, "history_budget_selection");
  EXPECT_EQ(p.selections[2], (HistorySelection{"history_rendered", ContextSelectionAction::Include}));
  EXPECT_EQ(p.projected_tokens, fixed + 30);
  EXPECT_EQ(p.overflow.kind, OverflowKind::None);
}

TEST(Render, OverflowKinds) {
  {
    // Both single-message units are protected, so they render although 510 history tokens exceed
    // the margin of 100. The overflow reports ProtectedTail.
    ContextManager m = with_history({{user("u0"), 10}, {user("u1"), 500}});
    const std::uint32_t fixed = m.token_counter().count("");
    const RenderedPrompt p = render_prompt(m, fixed + 100);
    EXPECT_EQ(p.turns.size(), 2u) << "protected groups render anyway";
    EXPECT_EQ(p.overflow, (BudgetOverflow{OverflowKind::ProtectedTail, fixed + 510, fixed + 100}));
  }
  {
    ContextManager m = with_history({{user("u0"), 10}});
    // The measured system message alone (111) exceeds the budget of 50, so required_tokens reports
    // that fixed part. The projected total still adds u0's 10, for 121.
    append_measured_message(m.system, system(tokens_text(100)), 111);
    const RenderedPrompt p = render_prompt(m, 50);
    EXPECT_EQ(p.overflow, (BudgetOverflow{OverflowKind::FixedContext, 111, 50}));
    EXPECT_EQ(p.projected_tokens, 121u);
  }
}

TEST(Render, ResumeMarkerAndZeroGroups) {
  ContextManager m = with_history({{user("u0"), 5000},
                                   {assistant_calls("", {call("c1", "f")}), 5},
                                   {tool("c1", "r"), 5},
                                   {assistant("done"), 5},
                                   {user("u1"), 0},
                                   {assistant("a1"), 0}});
  // Units [0,4) (the request with its round and answer) and [4,6) of zero tokens.
  const std::uint32_t fixed = m.token_counter().count("");
  // The second unit measures zero, so its messages are omitted with their own reason rather than
  // by the budget.
  const RenderedPrompt p = render_prompt(m, fixed + 20);
  EXPECT_EQ(p.selections[4].reason, "history_zero_measurement");
  EXPECT_EQ(p.selections[5].action, ContextSelectionAction::Omit);
  ASSERT_FALSE(p.turns.empty());
  // The first unit [0,4) is 5015 tokens and protected, so it renders whole: no marker.
  EXPECT_EQ(*p.turns.front(), user("u0"));

  ContextManager t = with_history({{tool("zz", "orphan"), 5}, {user("u"), 5}});
  // A history that opens with an orphan tool result gets a "[context resumed]" user turn in front,
  // hence three turns. The marker's tokens count in the projection.
  const RenderedPrompt q = render_prompt(t, 1000);
  ASSERT_EQ(q.turns.size(), 3u);
  EXPECT_EQ(*q.turns.front(), user("[context resumed]"));
  EXPECT_EQ(q.projected_tokens, t.token_counter().count("") + 10 + t.token_counter().count("[context resumed]"));
}

TEST(Render, NarrationCollapseInOlderGroupsOnly) {
  const std::string forty(40, 'n'), thirty_nine(39, 'n');
  // Units are three request-call-result triples and a final request. The third triple is
  // protected, so only the first two are older groups.
  ContextManager m = with_history({{user("a"), 1},
                                   {assistant_calls(forty, {call("c1", "f")}), 1},
                                   {tool("c1", "r"), 1},
                                   {user("b"), 1},
                                   {assistant_calls(thirty_nine, {call("c2", "f")}), 1},
                                   {tool("c2", "r"), 1},
                                   {user("c"), 1},
                                   {assistant_calls(forty, {call("c3", "f")}), 1},
                                   {tool("c3", "r"), 1},
                                   {user("d"), 1}});
  const RenderedPrompt p = render_prompt(m, 100000);
  // In an older group, 40 bytes of narration collapse to the fixed text while the tool call is
  // kept. The 39-byte narration at turn 4 stays as it is.
  EXPECT_EQ(std::get<std::string>(p.turns[1]->content.v), kNarrationCollapsed);
  EXPECT_EQ(p.turns[1]->tool_calls.size(), 1u);
  EXPECT_EQ(p.selections[1], (HistorySelection{"history_projected_compaction", ContextSelectionAction::Collapse}));
  EXPECT_EQ(std::get<std::string>(p.turns[4]->content.v), thirty_nine);
  EXPECT_EQ(std::get<std::string>(p.turns[7]->content.v), forty) << "protected group";
  m.collapse_old_assistant_narration = false;
  EXPECT_EQ(std::get<std::string>(render_prompt(m, 100000).turns[1]->content.v), forty);
}

TEST(Render, PagedOutToolResults) {
  // Paging is driven by the handle registered for the call id, not by the message itself.
  ContextManager m = with_history({{user("a"), 1}, {tool("c1", std::string(200, 'x')), 50}, {user("b"), 1}});
  m.put_handle("c1", HandleResidency{HandleResidency::PagedOut{"p", "d"}}, 50, HandleKind::ToolResult);
  RenderedPrompt p = render_prompt(m, 100000);
  EXPECT_EQ(p.selections[1], (HistorySelection{"history_payload_paged_out", ContextSelectionAction::PageOut}));
  const auto& r = std::get<ContentPart::ToolResult>(std::get<1>(p.turns[1]->content.v)[0].v);
  EXPECT_TRUE(r.output.starts_with(std::string(160, 'x') + "…\n[Output truncated: 40 bytes omitted."));
  // The cut shows only in the rendered copy.
  EXPECT_EQ(m.history.messages[1], tool("c1", std::string(200, 'x'))) << "rendering never changes the manager";
  // A Collapsed residency maps to the Collapse action, and an External one to Include.
  m.put_handle("c1", HandleResidency{HandleResidency::Collapsed{}}, 50, HandleKind::ToolResult);
  p = render_prompt(m, 100000);
  EXPECT_EQ(p.selections[1].action, ContextSelectionAction::Collapse);
  m.put_handle("c1", HandleResidency{HandleResidency::External{"p", "d", 1}}, 50, HandleKind::ToolResult);
  p = render_prompt(m, 100000);
  EXPECT_EQ(p.selections[1].action, ContextSelectionAction::Include);
}

TEST(Render, FrozenPrefix) {
  const struct {
    std::uint64_t frozen;
    bool orphan_first;
    std::optional<std::uint64_t> len;
  } cases[] = {{0, false, std::nullopt}, {2, false, 2}, {4, false, std::nullopt}, {9, false, std::nullopt},
               {2, true, 3}};
  for (const auto& c : cases) {
    ContextManager m = with_history({{c.orphan_first ? tool("z", "r") : user("u0"), 1},
                                     {user("u1"), 1},
                                     {user("u2"), 1},
                                     {user("u3"), 1}});
    m.frozen_history_len = c.frozen;
    EXPECT_EQ(render_prompt(m, 100000).frozen_prefix_len, c.len) << c.frozen << " " << c.orphan_first;
  }
}

TEST(Render, MeasuredHistoryIsNotRecounted) {
  auto counting = std::make_shared<CountingCounter>();
  ContextManager m(ContextSettings{}, counting);
  for (int i = 0; i < 20; ++i) append_measured_message(m.history, user("message " + std::to_string(i)), 3);
  m.task_state.goal = "g";
  counting->counts = 0;
  render_prompt(m, 100000);
  // Twenty measured messages cost no counting; only the system text and the state turn are
  // counted.
  EXPECT_EQ(counting->counts, 2u) << "the system text and the state turn only";
}

}  // namespace
}  // namespace kernel::context
