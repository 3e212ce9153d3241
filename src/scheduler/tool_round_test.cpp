/*
 * Drives the tool round through a real kernel and checks what it leaves behind: the returned
 * action, the tool-result messages in the history, the notes, and fields such as the pace
 * decision, the repeat streak and the pending approval. The Round fixture builds each kernel from
 * the baseline config, steps it once and fixes the advertised toolset. Its helpers install
 * loop-round settings or a governance pipeline before a model response is stepped. The tests
 * follow the round in order: pace, call labels, the repeat fuse, the toolset and governance,
 * approvals, and last the tool-result batch with its fatal cut-off, measurements and external
 * results.
 */
#include "scheduler/tool_round.hpp"

#include <gtest/gtest.h>

#include "governance/policies.hpp"
#include "json/reader.hpp"
#include "scheduler/agent.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;
using types::ToolCall;

// Parses the text in a local arena and returns it through Json::copy_of, because the arena ends
// when this function returns.
json::Json args(std::string_view text) {
  json::Arena a;
  return json::Json::copy_of(json::parse(text, a).value());
}

// Calls that keep the default arguments get equal labels, so repeated calls of one tool look
// identical to the repeat fuse.
ToolCall call(std::string id, std::string name, std::string_view arguments = "{\"q\":1}") {
  return ToolCall{std::move(id), std::move(name), args(arguments)};
}

// The content is a plain string, so results() never counts this assistant message as a tool
// result.
types::CoreMessage response(std::vector<ToolCall> calls) {
  types::CoreMessage m;
  m.role = types::MessageRole::Assistant;
  m.content.v = std::string("working");
  m.tool_calls = std::move(calls);
  return m;
}

// A kernel that has offered "search" and "read_file" on its last provider call.
struct Round {
  SemanticKernel k = SemanticKernel::from_config(config::baseline_config());
  Round() {
    (void)continue_or_terminate(k);
    k.advertised_tool_ids = std::set<std::string>{"search", "read_file"};
  }
  KernelAction respond(std::vector<ToolCall> calls) {
    return step(k, StepInput{StepInput::ModelResponse{response(std::move(calls))}});
  }
  // Replaces the whole run spec, so loop_round is the only setting it carries.
  void loop_round(control::LogicalLoopRoundSpec round) {
    control::LogicalAgentSpec spec;
    spec.loop_round = std::move(round);
    k.run_spec = std::move(spec);
  }
  void govern(std::vector<config::PolicyRule> rules, std::vector<config::RateLimitSpec> limits = {}) {
    config::ResolvedGovernancePolicy p;
    p.rules = std::move(rules);
    p.rate_limits = std::move(limits);
    // Builds a new pipeline from these rules and limits alone, with no rules kept from the
    // baseline config.
    k.policies.pipeline = governance::build_pipeline(p);
  }
  // The tool result texts of the history, in order, as (call id, text, is_error).
  std::vector<std::tuple<std::string, std::string, bool>> results() const {
    std::vector<std::tuple<std::string, std::string, bool>> out;
    for (const auto& m : k.context.history.messages) {
      const auto* parts = std::get_if<std::vector<types::ContentPart>>(&m.content.v);
      // Only messages whose content is a one-part list count, and only when that part is a
      // ToolResult. Assistant messages with string content are skipped.
      if (parts == nullptr || parts->size() != 1) continue;
      if (const auto* r = std::get_if<types::ContentPart::ToolResult>(&(*parts)[0].v))
        out.emplace_back(r->call_id, r->output, r->is_error);
    }
    return out;
  }
  // Returns the notes of one observation type, in note order. Tests use it to count trips, gated
  // calls and resumptions.
  template <class T>
  std::vector<T> noted() const {
    std::vector<T> out;
    for (const auto& n : k.notes)
      if (const auto* o = std::get_if<T>(&n.v)) out.push_back(*o);
    return out;
  }
};

// ---- pace ----

struct PaceCase {
  // One row holds the pace arguments, the loop-round limits, the rounds already completed and an
  // optional grant round count. It then holds the expected action, delay, coercion text and
  // acknowledgement.
  const char* name;
  const char* arguments;
  std::optional<std::uint32_t> max_rounds;
  std::optional<std::uint64_t> min_sleep, max_sleep;
  std::uint32_t rounds_completed;
  std::optional<std::uint32_t> grant_rounds;
  types::PaceAction action;
  std::optional<std::uint64_t> delay;
  std::optional<std::string> coerced_from;
  std::string ack;
};

TEST(Pace, DecisionsAndCoercions) {
  using A = types::PaceAction;
  // Traced rows. With max_rounds 3 and 2 rounds done, continue would reach the limit, so it
  // becomes stop. A grant of 0 rounds replaces max_rounds 1, even in the coercion text. A 500 ms
  // sleep with minimum 1000 and maximum 800 ends at 800, so the maximum wins. A missing, negative
  // or fractional delay_ms takes the minimum when one is set (2000, no coercion), else 60000,
  // which a 3000 maximum clamps.
  const PaceCase cases[] = {
      {"continue", R"({"next":"continue","reason":"r"})", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt,
       A::Continue, std::nullopt, std::nullopt, "pace acknowledged: continue \u2014 wrap up with a brief round report."},
      {"continue at the round limit", R"({"next":"continue"})", 3, std::nullopt, std::nullopt, 2, std::nullopt, A::Stop,
       std::nullopt, "continue (max_rounds=3)", "pace acknowledged: stop \u2014 wrap up with a brief round report."},
      {"first continue with one round", R"({"next":"continue"})", 1, std::nullopt, std::nullopt, 0, std::nullopt,
       A::Stop, std::nullopt, "continue (max_rounds=1)", "pace acknowledged: stop \u2014 wrap up with a brief round report."},
      {"grant of zero rounds wins over max_rounds", R"({"next":"sleep"})", 1, std::nullopt, std::nullopt, 0, 0, A::Stop,
       std::nullopt, "sleep (max_rounds=0)", "pace acknowledged: stop \u2014 wrap up with a brief round report."},
      {"sleep clamped, maximum over minimum", R"({"next":"sleep","delay_ms":500})", std::nullopt, 1000, 800, 0,
       std::nullopt, A::Sleep, 800, "sleep 500ms (clamped)",
       "pace acknowledged: sleep 800ms \u2014 wrap up with a brief round report."},
      {"sleep default", R"({"next":"sleep"})", std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, A::Sleep, 60000,
       std::nullopt, "pace acknowledged: sleep 60000ms \u2014 wrap up with a brief round report."},
      {"negative delay is no delay", R"({"next":"sleep","delay_ms":-5})", std::nullopt, 2000, std::nullopt, 0,
       std::nullopt, A::Sleep, 2000, std::nullopt, "pace acknowledged: sleep 2000ms \u2014 wrap up with a brief round report."},
      {"fractional delay is no delay", R"({"next":"sleep","delay_ms":1.5})", std::nullopt, std::nullopt, 3000, 0,
       std::nullopt, A::Sleep, 3000, "sleep 60000ms (clamped)",
       "pace acknowledged: sleep 3000ms \u2014 wrap up with a brief round report."},
  };
  // Every accepted decision ends the round the same way. There is a provider call for the wrap-up,
  // one more completed round and a pending Completed termination. There is one RoundPaced note
  // with the new round number and one acknowledgement that is not an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Round r;
    // The columns max_rounds, min_sleep and max_sleep go in that order; the fourth field stays
    // empty.
    r.loop_round({c.max_rounds, c.min_sleep, c.max_sleep, std::nullopt});
    r.k.rounds_completed = c.rounds_completed;
    // Only the round count of the grant is set. The table expects it to override max_rounds.
    if (c.grant_rounds) r.k.budget_grant = config::BudgetGrant{"res-1", std::nullopt, std::nullopt, c.grant_rounds};
    auto action = r.respond({call("p", "pace", c.arguments)});
    ASSERT_TRUE(std::holds_alternative<KernelAction::CallProvider>(action.v));
    ASSERT_TRUE(r.k.pace_decision.has_value());
    EXPECT_EQ(r.k.pace_decision->action, c.action);
    EXPECT_EQ(r.k.pace_decision->delay_ms, c.delay);
    EXPECT_EQ(r.k.pace_decision->coerced_from, c.coerced_from);
    EXPECT_EQ(r.k.rounds_completed, c.rounds_completed + 1);
    EXPECT_EQ(r.k.pending_termination, types::TerminationReason::Completed);
    auto paced = r.noted<obs::RoundPaced>();
    ASSERT_EQ(paced.size(), 1u);
    EXPECT_EQ(paced[0].round, c.rounds_completed + 1);
    ASSERT_EQ(r.results().size(), 1u);
    EXPECT_EQ(std::get<1>(r.results()[0]), c.ack);
    EXPECT_FALSE(std::get<2>(r.results()[0]));
  }
}

TEST(Pace, RejectionGateAndSupersededCalls) {
  Round r;
  r.loop_round({});
  // "Stop" is not an accepted next value, so this pace call is rejected. The search and the second
  // pace are answered first, in call order, as superseded. The rejection comes last.
  auto action = r.respond({call("a", "search"), call("p", "pace", R"({"next":"Stop","delay_ms":5})"), call("b", "pace")});
  ASSERT_TRUE(std::holds_alternative<KernelAction::CallProvider>(action.v));
  const auto results = r.results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], std::make_tuple(std::string("a"), std::string("not executed: superseded by pace \u2014 the round is ending"), false));
  EXPECT_EQ(std::get<1>(results[1]), "not executed: superseded by pace \u2014 the round is ending");
  // The rejection is not an error result. The model learns why through a separate not-allowed
  // signal.
  EXPECT_EQ(results[2], std::make_tuple(std::string("p"), std::string("pace rejected: next must be continue|sleep|stop"), false));
  EXPECT_EQ(r.k.context.signals.back(),
            "Action `pace` was not allowed (invalid pace next=\"Stop\" (expected continue|sleep|stop)). Please choose a "
            "different approach.");
  // A rejected pace changes nothing: no round, no decision, no fuse signature and no recent
  // action.
  EXPECT_EQ(r.k.rounds_completed, 0u);
  EXPECT_FALSE(r.k.pace_decision.has_value());
  EXPECT_FALSE(r.k.repeat_signature.has_value());  // pace responses leave the fuse alone
  EXPECT_TRUE(r.k.context.task_state.recent_actions.empty());

  // The criteria gate holds the first stop (a coercion included) and lets the second pass.
  Round g;
  // max_rounds 1 with no rounds done turns the first continue into a stop by coercion, so the gate
  // sees a stop.
  g.loop_round({1, std::nullopt, std::nullopt, std::nullopt});
  g.k.context.task_state.criteria = {"tests pass", "docs"};
  (void)g.respond({call("p1", "pace", R"({"next":"continue"})")});
  EXPECT_EQ(g.k.rounds_completed, 0u);
  EXPECT_FALSE(g.k.pace_decision.has_value());
  EXPECT_EQ(std::get<1>(g.results().back()), "pace(stop) noted \u2014 verify the acceptance criteria first, then pace again.");
  EXPECT_EQ(g.k.context.signals.back(),
            "[CRITERIA CHECK] You proposed stopping the loop. Verify each acceptance criterion first: tests pass | docs. "
            "If any is NOT met, continue working (or pace(continue)). If all are met, call pace(stop) again.");
  ASSERT_EQ(g.noted<obs::CriteriaGateFired>().size(), 1u);
  (void)g.respond({call("p2", "pace", R"({"next":"stop"})")});
  EXPECT_EQ(g.k.rounds_completed, 1u);
  EXPECT_EQ(g.k.pace_decision->action, types::PaceAction::Stop);

  // Without loop-round settings pace is an ordinary call.
  Round plain;
  // With no loop-round settings in the run spec, the pace call reaches the batch like any other
  // call.
  auto batch = plain.respond({call("p", "pace", R"({"next":"stop"})")});
  ASSERT_TRUE(std::holds_alternative<KernelAction::ExecuteTools>(batch.v));
}

// ---- labels ----

TEST(CallLabels, Excerpts) {
  auto repeat = [](std::string_view unit, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Quoted strings: the quotes count, so 46 letters make 48 scalar values.
  const std::string fits = "\"" + repeat("a", 46) + "\"";
  const std::string over = "\"" + repeat("a", 47) + "\"";
  // Each é takes two UTF-8 bytes, so this is 94 bytes. The limit counts scalar values, so it still
  // fits.
  const std::string wide_fits = "\"" + repeat("\u00e9", 46) + "\"";   // 48 values, 94 bytes
  // Each character takes three bytes. The expected cut keeps the quote plus 47 characters, which
  // is 48 values, and never splits a character.
  const std::string wide_over = "\"" + repeat("\u4e2d", 47) + "\"";   // 49 values
  struct Case {
    std::string arguments;
    std::string prefix;  // the label, or its part before the hash
    bool hashed;
  } cases[] = {
      {"{}", "t", false},
      {"null", "t", false},
      {"[1,2]", "t([1,2])", false},
      {fits, "t(" + fits + ")", false},
      {over, "t(" + over.substr(0, 48) + "\u2026#", true},
      {wide_fits, "t(" + wide_fits + ")", false},
      {wide_over, "t(\"" + repeat("\u4e2d", 47) + "\u2026#", true},
  };
  // Unhashed cases compare the whole label. Hashed cases check the prefix, the 8 hex digits plus
  // ")" in the length, and the closing parenthesis.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::string label = call_label(call("1", "t", c.arguments));
    if (!c.hashed) {
      EXPECT_EQ(label, c.prefix);
      continue;
    }
    // For "over" this is "t(", 48 bytes, "…#", 8 hex digits and ")".
    ASSERT_EQ(label.size(), c.prefix.size() + 8 + 1);
    EXPECT_TRUE(label.starts_with(c.prefix));
    EXPECT_EQ(label.back(), ')');
  }

  // The fold of FNV-1a 64 over all bytes of the text, as 8 lowercase hex digits.
  const std::string text = "\"" + std::string(60, 'b') + "\"";
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : text) h = (h ^ ch) * 0x100000001b3ull;
  char hex[9];
  // XORs the high and low halves, keeps 32 bits and prints them zero-padded, so the suffix is
  // always 8 digits.
  std::snprintf(hex, sizeof hex, "%08x", static_cast<std::uint32_t>((h >> 32) ^ h));
  // The excerpt alone has no tool name and no parentheses.
  EXPECT_EQ(call_arguments_excerpt(args(text)), text.substr(0, 48) + "\u2026#" + hex);
  // A known value: FNV-1a 64 of "a" is 0xaf63dc4c8601ec8c.
  std::uint64_t ha = (0xcbf29ce484222325ull ^ 'a') * 0x100000001b3ull;
  EXPECT_EQ(ha, 0xaf63dc4c8601ec8cull);
}

// ---- repeat fuse ----

TEST(RepeatFuse, DenyThenTerminateAndResets) {
  Round r;
  std::vector<std::string> actions;
  for (int i = 1; i <= 8; ++i) {
    // memory is a kernel meta tool, so the signature is only "read_file([1,2])". With baseline
    // settings, responses 1 to 4 run, 5 to 7 are denied and 8 terminates.
    auto a = r.respond({call("c" + std::to_string(i), "read_file", "[1,2]"), call("k" + std::to_string(i), "memory")});
    actions.push_back(std::holds_alternative<KernelAction::ExecuteTools>(a.v) ? "run" : "refused");
    if (i >= 5) {
      auto trips = r.noted<obs::RepeatFuseTripped>();
      ASSERT_EQ(trips.size(), 1u);
      EXPECT_EQ(trips[0].signature, "read_file([1,2])");
      // The trip count equals the streak, and the action stays deny until the eighth response.
      EXPECT_EQ(trips[0].count, static_cast<std::uint32_t>(i));
      EXPECT_EQ(trips[0].action, i == 8 ? "terminate" : "deny");
      // Every call of the response is answered, kernel tools included, with disposition none.
      const auto results = r.results();
      EXPECT_EQ(std::get<0>(results[results.size() - 2]), "c" + std::to_string(i));
      EXPECT_EQ(std::get<0>(results.back()), "k" + std::to_string(i));
      EXPECT_TRUE(std::get<2>(results.back()));
      EXPECT_TRUE(std::get<1>(results.back()).starts_with("not executed: this exact call (same tool, same arguments) has "
                                                           "been issued " + std::to_string(i) + "x consecutively"));
    } else {
      // Simulate the batch's answer so the next response starts clean.
      (void)step(r.k, StepInput{StepInput::ToolResults{}});
    }
    // Offers the same two tools again before each response, as the constructor does.
    r.k.advertised_tool_ids = std::set<std::string>{"search", "read_file"};
  }
  EXPECT_EQ(actions, (std::vector<std::string>{"run", "run", "run", "run", "refused", "refused", "refused", "refused"}));
  // After the eighth response termination is pending, and the next response ends the run whatever
  // its calls.
  EXPECT_EQ(r.k.pending_termination, types::TerminationReason::NoProgress);
  EXPECT_TRUE(r.k.context.signals.back().starts_with("[NO-PROGRESS] `read_file([1,2])` was re-issued 8x"));
  auto end = r.respond({call("z", "search")});
  EXPECT_EQ(std::get<KernelAction::Terminal>(end.v).result.termination, types::TerminationReason::NoProgress);

  // Only a different non-empty signature resets the streak.
  Round s;
  // Lower thresholds make the streak effects show within a few responses.
  s.k.repeat_fuse.deny_after = 2;
  s.k.repeat_fuse.terminate_after = 5;
  // Clearing the batch and the deferred results takes the place of answering them, so no batch is
  // open at the next response.
  auto respond_and_clear = [&](std::vector<ToolCall> calls) {
    auto a = s.respond(std::move(calls));
    s.k.tool_batch.reset();
    s.k.deferred_tool_results.clear();
    s.k.advertised_tool_ids = std::set<std::string>{"search", "read_file"};
    return a;
  };
  (void)respond_and_clear({call("1", "search")});
  (void)respond_and_clear({call("2", "memory")});  // only kernel tools: no signature
  // The streak is still 1 from the first search.
  EXPECT_EQ(s.k.repeat_streak, 1u);
  // A second identical search makes the streak 2, which equals deny_after, so the response is
  // refused.
  EXPECT_FALSE(std::holds_alternative<KernelAction::ExecuteTools>(respond_and_clear({call("3", "search")}).v));
  EXPECT_EQ(s.k.repeat_streak, 2u);
  (void)respond_and_clear({call("4", "search", "{\"q\":2}")});
  EXPECT_EQ(s.k.repeat_streak, 1u);

  Round off;
  // A disabled fuse neither refuses at deny_after 1 nor records a signature.
  off.k.repeat_fuse.enabled = false;
  off.k.repeat_fuse.deny_after = 1;
  EXPECT_TRUE(std::holds_alternative<KernelAction::ExecuteTools>(off.respond({call("1", "search")}).v));
  EXPECT_FALSE(off.k.repeat_signature.has_value());
}

// ---- toolset and governance ----

TEST(Toolset, RefusalsWaitOrAnswerAtOnce) {
  Round r;
  // shell is not advertised. skill is a kernel meta tool, so it passes without being advertised.
  // The batch keeps call order.
  auto a = r.respond({call("1", "shell"), call("2", "search"), call("3", "skill")});
  const auto& batch = std::get<KernelAction::ExecuteTools>(a.v).calls;
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].id, "2");
  EXPECT_EQ(batch[1].id, "3");
  ASSERT_EQ(r.k.deferred_tool_results.size(), 1u);
  const ToolOutcome& refused = r.k.deferred_tool_results[0];
  EXPECT_EQ(std::get<std::string>(refused.content.v),
            "Tool 'shell' is not part of this run's toolset. Choose from the tools listed in your tools schema.");
  EXPECT_EQ(refused.disposition, OutcomeDisposition::Refused);
  EXPECT_TRUE(refused.is_error);
  // The refusal joins the batch's results.
  (void)step_with_tool_results(r.k, {ToolOutcome{types::Content{std::string("ok")}, std::nullopt, "2"}}, {});
  EXPECT_TRUE(r.k.deferred_tool_results.empty());
  EXPECT_EQ(r.results().size(), 2u);

  // Every call outside the toolset: the nested step answers at once, its observations
  // after the step's own.
  Round all;
  // Turning off the fuse leaves the toolset check as the only source of refusals.
  all.k.repeat_fuse.enabled = false;
  // No call is accepted, so the nested step answers both refusals at once. It calls the provider
  // again, moves turn to 1 and notes an entropy sample.
  auto nested = all.respond({call("1", "shell"), call("2", "ssh")});
  EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(nested.v));
  EXPECT_TRUE(all.k.deferred_tool_results.empty());
  EXPECT_EQ(all.results().size(), 2u);
  EXPECT_EQ(all.k.turn, 1u);
  EXPECT_FALSE(all.noted<obs::EntropySample>().empty());
}

TEST(Governance, DenyAskAllowAndRateLimit) {
  using PA = config::PolicyAction;
  Round r;
  r.k.advertised_tool_ids = std::set<std::string>{"rm", "deploy", "search", "fetch"};
  // rm is denied by rule and deploy awaits the user. search is allowed, the first fetch is allowed
  // and the second fetch is rate limited. The repeated id 2 awaits the user again.
  r.govern({{"rm", PA::Deny}, {"deploy", PA::AskUser}}, {{"fetch", 1, 60000}});
  auto a = r.respond({call("1", "rm"), call("2", "deploy"), call("3", "search"), call("4", "fetch"),
                      call("5", "fetch", "{\"q\":2}"), call("2", "deploy", "{\"again\":true}")});
  const auto& req = std::get<KernelAction::RequestApproval>(a.v).requests;
  // One request goes out per awaited call, so id 2 appears twice. No batch starts while approval
  // is pending.
  ASSERT_EQ(req.size(), 2u);  // the repeated id is asked about twice, with one reason
  EXPECT_EQ(req[0].call_id, "2");
  EXPECT_EQ(req[0].reason, "tool 'deploy' requires user approval");
  ASSERT_TRUE(r.k.pending_approval.has_value());
  std::vector<std::string> held;
  // The held calls are the awaited and the allowed ones, in call order with duplicates. The
  // refusals wait in the deferred list, also in call order.
  for (const auto& c : r.k.pending_approval->calls) held.push_back(c.id);
  EXPECT_EQ(held, (std::vector<std::string>{"2", "3", "4", "2"}));
  EXPECT_FALSE(r.k.tool_batch.has_value());
  ASSERT_EQ(r.k.deferred_tool_results.size(), 2u);
  EXPECT_EQ(std::get<std::string>(r.k.deferred_tool_results[0].content.v),
            "permission denied: tool 'rm' denied by rule 'rm'");
  EXPECT_TRUE(std::get<std::string>(r.k.deferred_tool_results[1].content.v).starts_with("permission denied: rate limited, retry after "));
  // The root task stays suspended, waiting on an approval condition, until resolve_approval runs.
  const auto* root = r.k.tasks.find("root");
  EXPECT_EQ(root->lifecycle, TaskLifecycle::Suspended);
  ASSERT_TRUE(root->wait_set.has_value());
  EXPECT_EQ(root->wait_set->conditions.at(0).kind, WaitCondition::Kind::Approval);
  auto suspended = r.noted<obs::Suspended>();
  ASSERT_EQ(suspended.size(), 1u);
  EXPECT_EQ(suspended[0].pending_calls, (std::vector<std::string>{"2", "2"}));
}

// ---- approvals ----

TEST(Approval, Partitions) {
  using PA = config::PolicyAction;
  // Each row gives the ids passed to resolve_approval, then the calls expected to run and the
  // calls expected to be denied.
  struct Case {
    const char* name;
    std::vector<std::string> approved, denied;
    std::vector<std::string> run;     // none: the nested step
    std::vector<std::string> denials;
  } cases[] = {
      {"nothing approved runs the allowed call", {}, {}, {"b"}, {"a", "c"}},
      {"approved runs; neither list denies", {"c"}, {}, {"b", "c"}, {"a"}},
      {"an id in both lists counts as approved", {"a", "zzz"}, {"a", "c"}, {"a", "b"}, {"c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Round r;
    r.k.advertised_tool_ids = std::set<std::string>{"ask", "ok"};
    r.govern({{"ask", PA::AskUser}});
    (void)r.respond({call("a", "ask"), call("b", "ok"), call("c", "ask", "{\"q\":3}")});
    // An awaited call that is not approved is denied whether or not the denied list names it.
    // Approval wins when an id is in both lists. The unknown id zzz affects nothing, though the
    // Resumed note repeats it.
    auto action = resolve_approval(r.k, c.approved, c.denied);
    std::vector<std::string> ran;
    for (const auto& call : std::get<KernelAction::ExecuteTools>(action.v).calls) ran.push_back(call.id);
    EXPECT_EQ(ran, c.run);
    std::vector<std::string> denied;
    for (const auto& o : r.k.deferred_tool_results) {
      denied.push_back(o.call_id);
      EXPECT_EQ(std::get<std::string>(o.content.v), "permission denied: tool 'ask' requires user approval");
      EXPECT_EQ(o.disposition, OutcomeDisposition::Refused);
    }
    EXPECT_EQ(denied, c.denials);
    // The ToolGated notes come from governance and the Resumed note from the resolution. Both are
    // expected to be present.
    auto gated = r.noted<obs::ToolGated>();
    ASSERT_EQ(gated.size(), 2u);
    EXPECT_EQ(gated[0].call_id, "a");
    EXPECT_EQ(gated[1].call_id, "c");
    auto resumed = r.noted<obs::Resumed>();
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].approved, c.approved);
    EXPECT_EQ(resumed[0].denied, c.denied);
    // Resolution puts the root back to running and clears the wait set and the held approval.
    EXPECT_EQ(r.k.tasks.find("root")->lifecycle, TaskLifecycle::Running);
    EXPECT_FALSE(r.k.tasks.find("root")->wait_set.has_value());
    EXPECT_FALSE(r.k.pending_approval.has_value());
  }

  // All awaited, none approved: the nested step sees the denials and the toolset's
  // refusal; gated and resumed come first.
  Round all;
  all.k.advertised_tool_ids = std::set<std::string>{"ask"};
  all.govern({{"ask", PA::AskUser}});
  (void)all.respond({call("a", "ask"), call("x", "nope")});
  // Denying the only awaited call leaves nothing to run. The nested step answers the denial and
  // the refusal together and calls the provider.
  auto nested = resolve_approval(all.k, {}, {"a"});
  EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(nested.v));
  ASSERT_GE(all.k.notes.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<obs::ToolGated>(all.k.notes[0].v));
  EXPECT_TRUE(std::holds_alternative<obs::Resumed>(all.k.notes[1].v));
  EXPECT_TRUE(all.k.deferred_tool_results.empty());
  EXPECT_EQ(all.results().size(), 2u);
  EXPECT_EQ(all.k.turn, 1u);

  // Nothing held, or a root that is not suspended: awaiting_resume, nothing recorded.
  SemanticKernel none = all.k;
  EXPECT_TRUE(std::holds_alternative<KernelAction::AwaitingResume>(resolve_approval(none, {"a"}, {}).v));
  EXPECT_TRUE(none.notes.empty());
  Round ended;
  ended.k.advertised_tool_ids = std::set<std::string>{"ask"};
  ended.govern({{"ask", PA::AskUser}});
  (void)ended.respond({call("a", "ask")});
  // Once the root is done, resolution declines and discards the held approval without noting
  // anything.
  ended.k.set_root_lifecycle(types::done_with(types::TerminationReason::Completed));
  EXPECT_TRUE(std::holds_alternative<KernelAction::AwaitingResume>(resolve_approval(ended.k, {"a"}, {}).v));
  EXPECT_FALSE(ended.k.pending_approval.has_value());
  EXPECT_TRUE(ended.k.notes.empty());
}

// ---- tool-result batches ----

TEST(ToolBatch, FatalCutoffMeasurementsAndExternalResults) {
  Round r;
  (void)r.respond({call("A", "search"), call("B", "search", "[2]"), call("C", "read_file")});
  // Only A is answered, so B and C get fatal results in batch order. All such results have the
  // same fixed text length.
  auto aborted = abort_remaining_batch_calls(r.k, {"A"});
  ASSERT_EQ(aborted.size(), 2u);
  EXPECT_EQ(aborted[0].call_id, "B");
  EXPECT_EQ(aborted[1].call_id, "C");
  EXPECT_EQ(aborted[0].disposition, OutcomeDisposition::Fatal);
  EXPECT_EQ(std::get<std::string>(aborted[0].content.v).size(), 190u);
  // A fully answered batch, or no batch at all, yields no aborted results.
  EXPECT_TRUE(abort_remaining_batch_calls(r.k, {"A", "B", "C"}).empty());
  SemanticKernel no_batch = r.k;
  no_batch.tool_batch.reset();
  EXPECT_TRUE(abort_remaining_batch_calls(no_batch, {}).empty());

  std::vector<ToolOutcome> outs = {ToolOutcome{types::Content{std::string("a")}, std::nullopt, "A"}};
  for (auto& o : aborted) outs.push_back(o);
  const std::uint64_t before = r.k.total_tokens;
  (void)step_with_tool_results(r.k, outs, {{"A", 7}, {"A", 11}, {"nobody", 1000}});
  EXPECT_TRUE(r.k.call_tokens.empty());
  EXPECT_EQ(r.k.total_tokens, before + 11);

  // External results become handles; a replaced handle reports its earlier residency.
  context::HandleResidency paged;
  paged.v = context::HandleResidency::PagedOut{"ref-0", "sha256:00"};
  // Gives A an earlier paged-out handle, so its change must report that residency.
  r.k.context.put_handle("A", paged, 3, context::HandleKind::ToolResult);
  // Clearing the notes leaves only the residency changes made by the registration.
  r.k.notes.clear();
  effects::ExternalToolResult ext;
  ext.call_id = wire::CallId(wire::CallId::make("A").value());
  ext.payload_ref = wire::PayloadRef(wire::PayloadRef::make("ref-1").value());
  ext.original_size = 4096;
  effects::ExternalToolResult fresh = ext;
  // N has no handle yet. Without sources_before its change carries no earlier residency.
  fresh.call_id = wire::CallId(wire::CallId::make("N").value());
  std::vector<effects::ToolResultPayload> payloads = {effects::ToolResultPayload{ext}, effects::ToolResultPayload{fresh}};
  ASSERT_TRUE(register_external_tool_results(&r.k, payloads).ok());
  auto changed = r.noted<obs::PayloadResidencyChanged>();
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].from, std::optional<std::string>("paged_out"));
  EXPECT_EQ(changed[0].to, "external");
  EXPECT_EQ(changed[0].original_size, 4096u);
  EXPECT_EQ(changed[1].from, std::nullopt);

  effects::InlineToolResult in;
  in.call_id = ext.call_id;
  // Without a kernel, a list of inline results succeeds. Any external result makes it fail with
  // InvalidLifecycle.
  EXPECT_TRUE(register_external_tool_results(nullptr, {effects::ToolResultPayload{in}}).ok());
  auto refused = register_external_tool_results(nullptr, payloads);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, wire::KernelErrorCode::InvalidLifecycle);
}

}  // namespace
}  // namespace kernel::scheduler
