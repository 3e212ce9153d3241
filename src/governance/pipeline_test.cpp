/*
 * Table-driven tests of the governance pipeline: parameter-path resolution, number text, rule
 * patterns, each stage's decisions, severity merging, rate-window arithmetic and copy semantics.
 * Helpers parse argument text into an arena, run evaluate and render the decision as one string,
 * so rows compare plain text.
 */
#include "governance/pipeline.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "json/reader.hpp"

namespace kernel::governance {
namespace {

using config::PolicyAction;

// Renders a decision as its kind plus only the fields that kind uses: the retry time, the reason,
// or the stage and reason.
std::string show(const GovernanceDecision& d) {
  switch (d.kind) {
    case GovernanceDecision::Kind::Allow: return "allow";
    case GovernanceDecision::Kind::RateLimited: return "rate " + std::to_string(d.retry_after_ms);
    case GovernanceDecision::Kind::AskUser: return "ask: " + d.reason;
    case GovernanceDecision::Kind::Deny: return "deny " + std::string(deny_stage_name(d.stage)) + ": " + d.reason;
  }
  return "?";
}

// The arena must outlive the parsed node, so evaluation happens inside this call. A parse failure
// is reported with the offending argument text.
std::string eval(GovernancePipeline& p, std::string_view tool, std::string_view args = "{}") {
  json::Arena arena;
  auto n = json::parse(args, arena);
  EXPECT_TRUE(n.ok()) << args;
  return show(p.evaluate({tool, n.value(), ""}));
}

std::string resolved(std::string_view args, std::string_view path) {
  json::Arena arena;
  auto n = json::parse(args, arena).value();
  const json::Node* v = resolve_param_path(n, path);
  if (v == nullptr) return "<none>";
  std::string out;
  json::write_compact(*v, out);
  return out;
}

TEST(ParamPath, ResolvesAsAJsonPointer) {
  // Rows cover dotted and slashed paths and array indices that must be canonical and in range.
  // They also cover both escapes, including "~01" staying "~1", empty tokens, scalars that cannot
  // be stepped into, and a map key "01" that array rules do not touch.
  struct Row {
    const char* args;
    const char* path;
    const char* want;
  } rows[] = {
      {R"({"a":{"b":1}})", "a.b", "1"},
      {R"({"a":{"b":1}})", "a/b", "1"},
      {R"({"items":[5,6]})", "items.0", "5"},
      {R"({"items":[5,6]})", "items.1", "6"},
      {R"({"items":[5,6]})", "items.01", "<none>"},
      {R"({"items":[5,6]})", "items.2", "<none>"},
      {R"({"items":[5,6]})", "items.+1", "<none>"},
      {R"({"items":[5,6]})", "items.-1", "<none>"},
      {R"({"items":[5,6]})", "items.99999999999999999999999", "<none>"},
      {R"({"a/b":2,"a":{"b":3}})", "a~1b", "2"},
      {R"({"a~b":4})", "a~0b", "4"},
      {R"({"a~1b":5})", "a~01b", "5"},
      {R"({"":7,"x":1})", "", "7"},
      {R"({"x":1})", "", "<none>"},
      {R"({"a":{"":8}})", "a.", "8"},
      {R"([1,2])", "0", "1"},
      {R"("text")", "a", "<none>"},
      {"null", "", "<none>"},
      {R"({"a":"s"})", "a.b", "<none>"},
      {R"({"01":9})", "01", "9"},
  };
  for (const Row& r : rows) EXPECT_EQ(resolved(r.args, r.path), r.want) << r.args << " " << r.path;
}

TEST(NumberText, PlainShortestRoundTrip) {
  const std::pair<double, const char*> rows[] = {
      {5, "5"},         {0.25, "0.25"},     {-3, "-3"},   {0.0000015, "0.0000015"},
      {1e20, "100000000000000000000"}, {0.5, "0.5"}, {1, "1"}, {-0.1, "-0.1"}, {123.456, "123.456"},
  };
  // Whole values print without a fractional part, and small fractions print without an exponent.
  for (const auto& [v, want] : rows) EXPECT_EQ(number_text(v), want);
}

TEST(RulePattern, MatchesStarRulesInOrder) {
  struct Row {
    const char* pattern;
    const char* name;
    bool want;
  } rows[] = {
      {"*", "anything", true},  {"*", "", true},          {"", "", true},         {"", "x", false},
      {"read*", "read_file", true}, {"read*", "rea", false}, {"*_write", "fs_write", true},
      {"*_write", "fs_write2", false}, {"*x*", "*xa", true}, {"*x*", "axa", false}, {"**", "*a", true},
      {"**", "a", false},       {"a*b", "a*b", true},     {"a*b", "axb", false},  {"Read*", "read", false},
      {"exact", "exact", true}, {"exact", "Exact", false},
  };
  // Notable rows: "" matches only "". "*x*" is a prefix test for "*x", so "*xa" matches and "axa"
  // does not. "**" needs a leading '*', a middle star is literal, and matching is case-sensitive.
  for (const Row& r : rows) EXPECT_EQ(rule_pattern_matches(r.pattern, r.name), r.want) << r.pattern << " " << r.name;
}

TEST(GovernancePipeline, ConstraintChecks) {
  GovernancePipeline p;
  // The constraints cover a Required q, an Enum whose allowed value holds a quote and an inclusive
  // range 1..10. They also cover an Enum with no allowed values and a minimum whose text needs
  // seven decimal places.
  p.add_constraint({"t", "q", ParamCheck::Kind::Required, {}, {}, {}});
  p.add_constraint({"t", "mode", ParamCheck::Kind::Enum, {"r", "w\"x"}, {}, {}});
  p.add_constraint({"t", "n", ParamCheck::Kind::Range, {}, 1.0, 10.0});
  p.add_constraint({"u", "e", ParamCheck::Kind::Enum, {}, {}, {}});
  p.add_constraint({"v", "lo", ParamCheck::Kind::Range, {}, 0.0000015, {}});
  struct Row {
    const char* tool;
    const char* args;
    const char* want;
  } rows[] = {
      {"t", R"({"q":false})", "allow"},
      {"t", R"({"q":0})", "allow"},
      {"t", R"({"q":""})", "allow"},
      {"t", R"({"q":null})", "deny constraint: parameter 'q' is required for 't'"},
      {"t", R"({})", "deny constraint: parameter 'q' is required for 't'"},
      {"t", R"([1])", "deny constraint: parameter 'q' is required for 't'"},
      {"t", R"({"q":1,"mode":"r"})", "allow"},
      {"t", R"({"q":1,"mode":5})", "allow"},
      {"t", R"({"q":1,"mode":"x"})", R"(deny constraint: parameter 'mode' value 'x' not in allowed: ["r", "w\"x"])"},
      {"t", R"({"q":1,"n":1})", "allow"},
      {"t", R"({"q":1,"n":10})", "allow"},
      {"t", R"({"q":1,"n":"20"})", "allow"},
      {"t", R"({"q":1,"n":0.5})", "deny constraint: parameter 'n' value 0.5 below minimum 1"},
      {"t", R"({"q":1,"n":-3})", "deny constraint: parameter 'n' value -3 below minimum 1"},
      {"t", R"({"q":1,"n":1e20})", "deny constraint: parameter 'n' value 100000000000000000000 above maximum 10"},
      // The first failing constraint answers.
      {"t", R"({"mode":"x","n":0})", "deny constraint: parameter 'q' is required for 't'"},
      {"u", R"({"e":"anything"})", "deny constraint: parameter 'e' value 'anything' not in allowed: []"},
      {"u", R"({"e":1})", "allow"},
      {"u", R"({})", "allow"},
      {"v", R"({"lo":0.000001})", "deny constraint: parameter 'lo' value 0.000001 below minimum 0.0000015"},
      {"other", R"({})", "allow"},
  };
  // Every "t" row must supply q because its Required check is added first. An array argument has
  // no member "q", so it fails that check.
  for (const Row& r : rows) EXPECT_EQ(eval(p, r.tool, r.args), r.want) << r.tool << " " << r.args;
}

TEST(GovernancePipeline, PermissionRulesAndDefault) {
  struct Row {
    std::vector<std::pair<std::string, PolicyAction>> rules;
    PolicyAction def;
    const char* tool;
    const char* want;
  } rows[] = {
      {{{"*", PolicyAction::Deny}}, PolicyAction::Allow, "x", "deny permission: tool 'x' denied by rule '*'"},
      {{{"read*", PolicyAction::Allow}, {"*", PolicyAction::Deny}}, PolicyAction::Allow, "read_file", "allow"},
      {{{"read*", PolicyAction::Allow}, {"*", PolicyAction::Deny}}, PolicyAction::Allow, "write",
       "deny permission: tool 'write' denied by rule '*'"},
      {{{"*", PolicyAction::Deny}, {"read*", PolicyAction::Allow}}, PolicyAction::Allow, "read_file",
       "deny permission: tool 'read_file' denied by rule '*'"},
      {{{"*_x", PolicyAction::AskUser}}, PolicyAction::Deny, "a_x", "ask: tool 'a_x' requires user approval"},
      {{}, PolicyAction::Deny, "a", "deny permission: tool 'a' denied by default policy"},
      {{}, PolicyAction::AskUser, "a", "ask: tool 'a' requires user approval"},
      {{{"b", PolicyAction::Deny}}, PolicyAction::Allow, "a", "allow"},
  };
  // Each row builds a fresh pipeline with its default action and its rules in order. The rows show
  // that the first matching rule wins even when a later one is more specific.
  for (const Row& r : rows) {
    GovernancePipeline p(r.def);
    for (const auto& [pat, act] : r.rules) p.add_rule(pat, act);
    EXPECT_EQ(eval(p, r.tool), r.want) << r.tool;
  }
}

// One row per pairing of stage objections: the strictly more severe one wins, the
// earlier stage on a tie.
TEST(GovernancePipeline, MergeBySeverity) {
  struct Row {
    bool constraint_fails;
    PolicyAction rule;
    bool vetoed;
    bool rate_limited;
    const char* want;
  } rows[] = {
      {false, PolicyAction::Allow, false, false, "allow"},
      {false, PolicyAction::Allow, false, true, "rate 1000"},
      {false, PolicyAction::AskUser, false, true, "ask: tool 't' requires user approval"},
      {false, PolicyAction::Allow, true, true, "deny veto: tool 't' is vetoed"},
      {false, PolicyAction::AskUser, true, false, "deny veto: tool 't' is vetoed"},
      {false, PolicyAction::Deny, true, false, "deny permission: tool 't' denied by rule 't'"},
      {true, PolicyAction::Deny, true, true, "deny constraint: parameter 'q' is required for 't'"},
      {true, PolicyAction::AskUser, false, false, "deny constraint: parameter 'q' is required for 't'"},
      {false, PolicyAction::Deny, false, true, "deny permission: tool 't' denied by rule 't'"},
  };
  // Each row gets a fresh pipeline with a rule for "t", so the permission stage always answers
  // from that rule and never from the default.
  for (const Row& r : rows) {
    GovernancePipeline p;
    if (r.constraint_fails) p.add_constraint({"t", "q", ParamCheck::Kind::Required, {}, {}, {}});
    p.add_rule("t", r.rule);
    if (r.vetoed) p.veto("t");
    // A limit of 0 calls makes the rate stage refuse the first call with retry 1000, the window
    // length.
    if (r.rate_limited) p.set_rate_limit("t", {1000, 0});
    EXPECT_EQ(eval(p, "t"), r.want);
  }
}

// check_veto and check_permission leave the pipeline equal to its earlier copy. evaluate then adds
// a window for "w" holding time 0, though the default Deny refused the call.
TEST(GovernancePipeline, StagesAloneHaveNoSideEffect) {
  GovernancePipeline p(PolicyAction::Deny);
  p.veto("v");
  const GovernancePipeline before = p;
  EXPECT_EQ(show(*p.check_veto("v")), "deny veto: tool 'v' is vetoed");
  EXPECT_FALSE(p.check_veto("w"));
  EXPECT_EQ(show(*p.check_permission("w")), "deny permission: tool 'w' denied by default policy");
  EXPECT_EQ(p, before);
  eval(p, "w");
  EXPECT_NE(p, before);
  EXPECT_EQ(p.call_windows().at("w"), CallWindow{0});
}

TEST(GovernancePipeline, DefaultLimitCountsEveryCallItAdmits) {
  GovernancePipeline p;
  p.add_constraint({"t", "q", ParamCheck::Kind::Required, {}, {}, {}});
  p.set_time(1000);
  // These 60 calls are refused by the constraint yet still recorded at 1000, filling the default
  // limit of 60.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(eval(p, "t"), "deny constraint: parameter 'q' is required for 't'");
  p.set_time(1500);
  // The cutoff clamps to 0 because 60000 > 1500, so the retry is 1000 + 60000 - 1500.
  EXPECT_EQ(eval(p, "t", R"({"q":1})"), "rate 59500");
  p.set_time(61000);  // exactly window_ms old: still counts
  EXPECT_EQ(eval(p, "t", R"({"q":1})"), "rate 0");
  p.set_time(61001);
  EXPECT_EQ(eval(p, "t", R"({"q":1})"), "allow");
  EXPECT_EQ(p.call_windows().at("t"), CallWindow{61001});  // the 60 calls at 1000 expired together
}

TEST(GovernancePipeline, WindowArithmetic) {
  // max_calls 0 refuses with window_ms and records nothing.
  GovernancePipeline zero;
  zero.set_rate_limit("t", {700, 0});
  EXPECT_EQ(eval(zero, "t"), "rate 700");
  EXPECT_TRUE(zero.call_windows().at("t").empty());

  // A clock moving back: later times queue behind older ones; only the oldest end expires.
  GovernancePipeline back;
  back.set_rate_limit("t", {100, 2});
  back.set_time(500);
  EXPECT_EQ(eval(back, "t"), "allow");
  back.set_time(10);
  EXPECT_EQ(eval(back, "t"), "allow");
  // The queue holds 500 then 10 with cutoff 0, so two calls fill the limit and the retry is 500 +
  // 100 - 10.
  EXPECT_EQ(eval(back, "t"), "rate 590");
  back.set_time(601);  // 500 expires; 10 behind it goes too
  EXPECT_EQ(eval(back, "t"), "allow");
  EXPECT_EQ(back.call_windows().at("t"), CallWindow{601});

  // A lowered limit leaves the longer queue until its times expire.
  GovernancePipeline lowered;
  lowered.set_rate_limit("t", {1000, 3});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(eval(lowered, "t"), "allow");
  lowered.set_rate_limit("t", {1000, 1});
  lowered.set_time(10);
  // The three calls at time 0 remain because the cutoff clamps to 0. Three is at least the new
  // limit 1, giving 0 + 1000 - 10.
  EXPECT_EQ(eval(lowered, "t"), "rate 990");
  EXPECT_EQ(lowered.call_windows().at("t").size(), 3u);

  // oldest + window_ms beyond u64 saturates.
  GovernancePipeline huge;
  huge.set_rate_limit("t", {~std::uint64_t{0}, 1});
  huge.set_time(5);
  EXPECT_EQ(eval(huge, "t"), "allow");
  // On the second call the stored 5 exceeds the u64 maximum minus the window, which is 0, so the
  // retry saturates.
  EXPECT_EQ(eval(huge, "t"), "rate 18446744073709551615");
}

// Checks the array queue against a deque through 200 pushes and 133 pops, enough to trigger
// compaction. It then compares the result with a freshly filled window, showing that equality
// ignores the consumed prefix.
TEST(CallWindow, QueueThroughCompactionComparesByContent) {
  CallWindow w;
  std::deque<std::uint64_t> model;
  for (std::uint64_t i = 0; i < 200; ++i) {
    w.push_back(i);
    model.push_back(i);
    if (i % 3 != 0) {
      w.pop_front();
      model.pop_front();
    }
    ASSERT_EQ(w.size(), model.size());
    ASSERT_TRUE(std::equal(w.begin(), w.end(), model.begin(), model.end()));
  }
  CallWindow fresh;
  for (std::uint64_t t : model) fresh.push_back(t);
  EXPECT_EQ(w, fresh);
  while (!w.empty()) w.pop_front();
  // A fully drained window resets to empty storage and equals a default-built one.
  EXPECT_EQ(w, CallWindow{});
}

TEST(GovernancePipeline, CopiesAreIndependentValues) {
  GovernancePipeline a;
  a.add_rule("x*", PolicyAction::Deny);
  a.set_rate_limit("t", {10, 1});
  // The copy duplicates rules, limits and windows. Evaluating b records a call only in b, and
  // carrying b's windows into a makes the two equal again.
  GovernancePipeline b = a;
  EXPECT_EQ(a, b);
  eval(b, "t");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.call_windows().empty());
  a.set_call_windows(b.call_windows());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace kernel::governance
