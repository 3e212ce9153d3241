/*
 * Tests the session-log reader and the provider-attempt (C6.1, C6.2, C6.3) and
 * invocation-adjacency (C8) checkers against one fixed set of chain outcomes from `chains()`.
 * Lines are built as JSON text, turned into per-stream logs by `logs()`, and each checker's
 * outcome is flattened by `show()` into "rule status: detail", so a case states its whole expected
 * finding as one string. Most cases change one thing from a passing baseline, so each expected
 * detail isolates one finding.
 */
#include "verify/session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kernel::verify {
namespace {

// The cases show the key rules the reader applies: a camel-case key (routeId, requestFingerprint)
// wins over its snake-case twin; a present camel key that is not a string blocks the fallback; a
// route must be an object; the fingerprint is read only inside "measurement".
TEST(SessionLines, EventsAndUnparseableLines) {
  // When `parsed` is false the remaining fields are never compared, so they are left empty.
  struct Case {
    const char* line;
    bool parsed;
    SessionEvent::Kind kind;
    std::optional<std::string> route, effect, fingerprint, invocation;
  };
  using K = SessionEvent::Kind;
  const std::vector<Case> cases = {
      {"{}", true, K::Other, {}, {}, {}, {}},
      {"[]", false, K::Other, {}, {}, {}, {}},
      {"not json", false, K::Other, {}, {}, {}, {}},
      {R"({"kind":"x"} trailing)", false, K::Other, {}, {}, {}, {}},
      {R"({"kind":7})", true, K::Other, {}, {}, {}, {}},
      {R"({"kind":"run_started","route":{"routeId":"r1","route_id":"r2"}})", true, K::RunStarted, "r1", {}, {}, {}},
      {R"({"kind":"run_started","route":{"route_id":"r2"}})", true, K::RunStarted, "r2", {}, {}, {}},
      // A present routeId that is not a text gives no route; route_id is not consulted.
      {R"({"kind":"run_started","route":{"routeId":5,"route_id":"r2"}})", true, K::RunStarted, {}, {}, {}, {}},
      {R"({"kind":"run_started","route":"r"})", true, K::RunStarted, {}, {}, {}, {}},
      {R"({"kind":"provider_attempt","effect_id":"e","request_fingerprint":"f","route":{"route_id":"r"}})", true,
       K::ProviderAttempt, "r", "e", "f", {}},
      {R"({"kind":"provider_attempt","effect_id":1})", true, K::ProviderAttempt, {}, {}, {}, {}},
      {R"({"kind":"prompt_measured","measurement":{"requestFingerprint":"a","request_fingerprint":"b"}})", true,
       K::PromptMeasured, {}, {}, "a", {}},
      {R"({"kind":"prompt_measured","measurement":{"requestFingerprint":null,"request_fingerprint":"b"}})", true,
       K::PromptMeasured, {}, {}, {}, {}},
      {R"({"kind":"prompt_measured","measurement":{"request_fingerprint":"b"}})", true, K::PromptMeasured, {}, {}, "b", {}},
      {R"({"kind":"prompt_measured","request_fingerprint":"b"})", true, K::PromptMeasured, {}, {}, {}, {}},
      {R"({"kind":"llm_completed","effect_id":"e","invocation_id":"i"})", true, K::LlmCompleted, {}, "e", {}, "i"},
  };
  for (const Case& c : cases) {
    auto e = read_session_line(c.line);
    // ASSERT ends the whole test at the first parse mismatch, so the field checks below never
    // dereference a missing event.
    ASSERT_EQ(e.has_value(), c.parsed) << c.line;
    if (!e) continue;
    EXPECT_EQ(e->kind, c.kind) << c.line;
    EXPECT_EQ(e->route, c.route) << c.line;
    EXPECT_EQ(e->effect_id, c.effect) << c.line;
    EXPECT_EQ(e->request_fingerprint, c.fingerprint) << c.line;
    EXPECT_EQ(e->invocation_id, c.invocation) << c.line;
  }
  // Nesting beyond the reader's budget makes the line unparseable, not a crash.
  EXPECT_FALSE(read_session_line(std::string(200000, '[') + std::string(200000, ']')));
  // "x" and "[1]" are not JSON objects and are counted as unparseable; "{}" becomes one event of
  // kind Other, giving 1 event and 2 unparseable.
  SessionLog log = read_session_log({"{}", "x", "[1]"});
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_EQ(log.unparseable, 2u);
}

// Operation "op" re-planned through step 4: effects of steps 1 and 3 published, step 1's
// resolved as a context overflow and step 2's as a completed call.
std::vector<ChainOutcome> chains() {
  // Only this group carries re-plan evidence. Its published effects and resolutions decide which
  // attempts and invocations verify, fail or degrade.
  ChainOutcome op;
  op.segment.operation_id = "op";
  op.replan = ReplanEvidence{};
  // Step 3 effect 0 is published but has no resolution below; the C8 case with that head relies on
  // this to report an unlanded resolution.
  op.replan->published_effects = {"op:step:1:effect:0", "op:step:2:effect:0", "op:step:3:effect:0", "op:step:3:effect:1"};
  op.replan->resolutions = {{"op:step:1:effect:0", ResolutionClass::ProviderContextOverflow},
                            {"op:step:2:effect:0", ResolutionClass::ProviderCompleted},
                            {"op:step:3:effect:1", ResolutionClass::Failed}};
  // Steps above 4 degrade as past the tip. Steps up to 4 that were never published fail, e.g.
  // op:step:4:effect:0 in C6.1 and op:step:0:effect:0 in C8.
  op.replan->tip_step = 4;
  // No `replan` is set, so claims on "broken" report that the segment could not be re-planned.
  ChainOutcome broken;
  broken.segment.operation_id = "broken";
  // A damaged group carrying a real operation's evidence must be ignored.
  ChainOutcome unattributed;
  // Even with op's evidence copied in, an attempt naming "(unattributed)" is reported as having no
  // journal segment.
  unattributed.segment.operation_id = "(unattributed)";
  unattributed.segment.unattributed = true;
  unattributed.replan = op.replan;
  return {broken, op, unattributed};
}

// Each inner vector becomes one stream; a stream's position is the number printed as "stream #N"
// in the details.
std::vector<SessionLog> logs(std::vector<std::vector<std::string>> streams) {
  std::vector<SessionLog> out;
  for (auto& s : streams) out.push_back(read_session_log(s));
  return out;
}

// An empty argument drops its field, so attempt("") has no effect_id. The defaults "f" and "r"
// match kMeasuredF and kRunR, so a default attempt on a published effect passes all three rules.
std::string attempt(const std::string& effect, const std::string& fingerprint = "f", const std::string& route = "r") {
  std::string line = R"({"kind":"provider_attempt")";
  if (!effect.empty()) line += R"(,"effect_id":")" + effect + "\"";
  if (!fingerprint.empty()) line += R"(,"request_fingerprint":")" + fingerprint + "\"";
  if (!route.empty()) line += R"(,"route":{"route_id":")" + route + "\"}";
  return line + "}";
}
// Pins the run to route r for the attempts that follow it in the same stream.
const std::string kRunR = R"({"kind":"run_started","route":{"route_id":"r"}})";
const std::string kMeasuredF = R"({"kind":"prompt_measured","measurement":{"request_fingerprint":"f"}})";

// Joins rule, status name and detail so one string comparison checks all three.
std::string show(const RuleOutcome& r) { return r.rule + " " + std::string(rule_status_name(r.status)) + ": " + r.detail; }

// Each case's expected vector is ordered C6.1, C6.2, C6.3; an empty entry, or a missing trailing
// one, leaves that rule unchecked.
TEST(ProviderAttempts, OneFindingAtATime) {
  struct Case {
    std::vector<std::vector<std::string>> streams;
    std::vector<std::string> expected;  // C6.1, C6.2, C6.3
  };
  // Kept in a named constant so every expected detail embeds exactly the bytes the checker writes.
  const std::string dash = "\xE2\x80\x94";
  // Worked example from the C6.3 cases: run_started r, then run_started s, pins s, so an attempt
  // on r fails. When a route-less run_started follows, the change from r to s degrades as a
  // cross-resume change. The attempt after the route-less start is then unverifiable, which leaves
  // 1 verified and 1 unverifiable.
  const std::vector<Case> cases = {
      {{{"{}"}},
       {"C6.1 degraded: no provider_attempt events in any stream " + dash +
            " a pre-0.2.63 log carries none (C7); attempt\xE2\x86\x94journal effect correspondence unchecked",
        "C6.2 degraded: no provider_attempt events in any stream " + dash +
            " a pre-0.2.63 log carries none (C7); attempt fingerprint\xE2\x86\x94prompt_measured join unchecked",
        "C6.3 degraded: no provider_attempt events in any stream " + dash +
            " a pre-0.2.63 log carries none (C7); in-run route stability unchecked"}},
      {{{kRunR, attempt("op:step:1:effect:0"), kMeasuredF}},
       {"C6.1 pass: 1 attempt(s) verified " + dash + " attempt\xE2\x86\x94journal effect correspondence holds across every stream",
        "C6.2 pass: 1 attempt(s) verified " + dash + " attempt fingerprint\xE2\x86\x94prompt_measured join holds across every stream",
        "C6.3 pass: 1 attempt(s) verified " + dash + " in-run route stability holds across every stream"}},
      {{{kRunR, attempt(""), kMeasuredF}},
       {"C6.1 fail: stream #0: provider_attempt without effect_id " + dash +
            " the writers mint it from the kernel effect, so a keyless attempt is forged evidence",
        "C6.2 pass: 1 attempt(s) verified " + dash + " attempt fingerprint\xE2\x86\x94prompt_measured join holds across every stream",
        "C6.3 pass: 1 attempt(s) verified " + dash + " in-run route stability holds across every stream"}},
      {{{kRunR, attempt("nonsense"), kMeasuredF}},
       {"C6.1 fail: stream #0: attempt names nonsense, which is not in the `operation:step:N:effect:M` vocabulary"}},
      {{{kRunR, attempt("elsewhere:step:1:effect:0"), kMeasuredF}},
       {"C6.1 degraded: 0 attempt(s) verified for attempt\xE2\x86\x94journal effect correspondence; stream #0: attempt "
        "names elsewhere:step:1:effect:0, but operation elsewhere has no journal segment (the journal may cover a "
        "subset of the session)"}},
      // The unattributed group never stands in for an operation of that name.
      {{{kRunR, attempt("(unattributed):step:1:effect:0"), kMeasuredF}},
       {"C6.1 degraded: 0 attempt(s) verified for attempt\xE2\x86\x94journal effect correspondence; stream #0: attempt "
        "names (unattributed):step:1:effect:0, but operation (unattributed) has no journal segment (the journal may "
        "cover a subset of the session)"}},
      {{{kRunR, attempt("broken:step:1:effect:0"), kMeasuredF}},
       {"C6.1 degraded: 0 attempt(s) verified for attempt\xE2\x86\x94journal effect correspondence; stream #0: segment "
        "broken could not be re-planned, so broken:step:1:effect:0's publication is unverifiable"}},
      {{{kRunR, attempt("op:step:9:effect:0"), kMeasuredF}},
       {"C6.1 degraded: 0 attempt(s) verified for attempt\xE2\x86\x94journal effect correspondence; stream #0: attempt "
        "names op:step:9:effect:0 at step 9, past the journal's tip (step 4) " + dash + " a prefix cannot disprove it"}},
      {{{kRunR, attempt("op:step:4:effect:0"), kMeasuredF}},
       {"C6.1 fail: stream #0: attempt names op:step:4:effect:0, but the deterministic re-plan of op never published it " +
        dash + " the attempt is unmoored from the journal"}},
      {{{kRunR, attempt("op:step:1:effect:0", "")}},
       {"", "C6.2 fail: stream #0: provider_attempt op:step:1:effect:0 without request_fingerprint " + dash +
                " the writers require it (G2)"}},
      // A measurement in another stream does not count.
      {{{kRunR, attempt("op:step:1:effect:0")}, {kMeasuredF}},
       {"", "C6.2 fail: stream #0: attempt op:step:1:effect:0 carries fingerprint f, but no prompt_measured in this "
            "session carries it"}},
      {{{attempt("op:step:1:effect:0"), kMeasuredF}},
       {"", "", "C6.3 degraded: 0 attempt(s) verified for in-run route stability; 1 attempt(s) unverifiable (no pinned run route)"}},
      {{{kRunR, R"({"kind":"run_started","route":{"route_id":"s"}})", attempt("op:step:1:effect:0", "f", "s"),
         attempt("op:step:1:effect:0", "f", "r"), kMeasuredF}},
       {"", "", "C6.3 fail: stream #0: attempt op:step:1:effect:0 ran on route r inside a run pinned to s " + dash +
                    " an in-run route change is a violation (Q3)"}},
      {{{kRunR, R"({"kind":"run_started","route":{"route_id":"s"}})", attempt("op:step:1:effect:0", "f", "s"),
         R"({"kind":"run_started"})", attempt("op:step:1:effect:0", "f", "s"), kMeasuredF}},
       {"", "", "C6.3 degraded: 1 attempt(s) verified for in-run route stability; stream #0: run resumed on route s (was r) " +
                    dash + " a cross-resume change, degraded per Q3; 1 attempt(s) unverifiable (no pinned run route)"}},
  };
  // `chains()` is rebuilt for every case, so no case sees another's state.
  for (const Case& c : cases) {
    std::vector<RuleOutcome> got = check_provider_attempts(logs(c.streams), chains());
    // All three outcomes are returned even when C6.1 fails. Without the ASSERT, indexing `got`
    // would be unchecked.
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      if (!c.expected[i].empty()) {
        EXPECT_EQ(show(got[i]), c.expected[i]);
      }
  }
}

// Like `attempt`, an empty argument omits its field. The invocation id names the chain head and
// the effect id names the selected effect.
std::string completed(const std::string& invocation, const std::string& effect) {
  std::string line = R"({"kind":"llm_completed")";
  if (!invocation.empty()) line += R"(,"invocation_id":")" + invocation + "\"";
  if (!effect.empty()) line += R"(,"effect_id":")" + effect + "\"";
  return line + "}";
}

// Worked example: head op:step:1:effect:0, resolved as a context overflow, selecting
// op:step:3:effect:1, which is published and resolved, verifies one retried invocation. Head and
// selection being the same effect closes a first-try chain instead.
TEST(InvocationAdjacency, OneFindingAtATime) {
  const std::string arrow = " \xE2\x86\x92 ";
  const std::string dash = "\xE2\x80\x94";
  // Each case is a single stream, so every finding is reported against stream #0.
  struct Case {
    std::vector<std::string> lines;
    std::string expected;
  };
  // Several degraded findings in one case are joined by "; ", as when both the head and the
  // selected effect are unresolved.
  const std::vector<Case> cases = {
      {{"{}"}, "C8 degraded: no llm_completed events in any stream " + dash + " invocation adjacency unchecked"},
      {{completed("op:step:1:effect:0", "op:step:1:effect:0")},
       "C8 pass: 0 retried invocation(s) verified end-to-end, 1 first-try chain(s) closed"},
      {{completed("op:step:1:effect:0", "op:step:3:effect:1")},
       "C8 pass: 1 retried invocation(s) verified end-to-end, 0 first-try chain(s) closed"},
      {{completed("", "op:step:1:effect:0")},
       "C8 degraded: 0 retried invocation(s) verified, 0 first-try chain(s) closed; 1 llm_completed event(s) without "
       "invocation_id/effect_id (pre-0.2.63 fields " + dash + " C7)"},
      {{completed("x", "op:step:1:effect:0")},
       "C8 fail: stream #0: llm_completed claims invocation x" + arrow +
           "op:step:1:effect:0, but one of the pair is not in the `operation:step:N:effect:M` vocabulary"},
      {{completed("op:step:1:effect:0", "other:step:3:effect:0")},
       "C8 fail: stream #0: llm_completed claims invocation op:step:1:effect:0" + arrow + "other:step:3:effect:0 " +
           dash + " an invocation chain cannot cross operations"},
      {{completed("op:step:3:effect:0", "op:step:3:effect:1")},
       "C8 fail: stream #0: llm_completed claims invocation op:step:3:effect:0" + arrow +
           "op:step:3:effect:1, but the selected effect does not follow the chain head"},
      {{completed("gone:step:1:effect:0", "gone:step:2:effect:0")},
       "C8 degraded: 0 retried invocation(s) verified, 0 first-try chain(s) closed; stream #0: operation gone has no "
       "journal segment (the journal may cover a subset of the session)"},
      {{completed("broken:step:1:effect:0", "broken:step:2:effect:0")},
       "C8 degraded: 0 retried invocation(s) verified, 0 first-try chain(s) closed; stream #0: segment broken could not "
       "be re-planned, so the invocation broken:step:1:effect:0" + arrow + "broken:step:2:effect:0 is unverifiable"},
      {{completed("op:step:2:effect:0", "op:step:3:effect:1")},
       "C8 fail: stream #0: llm_completed claims invocation op:step:2:effect:0" + arrow +
           "op:step:3:effect:1, but op:step:2:effect:0 resolved to completion " + dash +
           " a completed effect closes its invocation; nothing chains from it"},
      {{completed("op:step:3:effect:0", "op:step:5:effect:0")},
       "C8 degraded: 0 retried invocation(s) verified, 0 first-try chain(s) closed; stream #0: chain head "
       "op:step:3:effect:0 is published but its resolution has not landed in the journal (the planes are not "
       "synchronised); stream #0: selected effect op:step:5:effect:0 is not resolved in the journal (the planes are "
       "not synchronised)"},
      {{completed("op:step:7:effect:0", "op:step:8:effect:0")},
       "C8 degraded: 0 retried invocation(s) verified, 0 first-try chain(s) closed; stream #0: chain head "
       "op:step:7:effect:0 claims step 7, past the journal's tip (step 4); stream #0: selected effect "
       "op:step:8:effect:0 is not resolved in the journal (the planes are not synchronised)"},
      {{completed("op:step:0:effect:0", "op:step:1:effect:0")},
       "C8 fail: stream #0: llm_completed claims invocation head op:step:0:effect:0, but the deterministic re-plan of op "
       "never published it"},
      {{completed("op:step:1:effect:0", "op:step:4:effect:9")},
       "C8 fail: stream #0: llm_completed selects op:step:4:effect:9, but the deterministic re-plan of op never "
       "published it"},
  };
  // `{c.lines}` wraps the case's lines as the only stream.
  for (const Case& c : cases) EXPECT_EQ(show(check_invocation_adjacency(logs({c.lines}), chains())), c.expected);
}

}  // namespace
}  // namespace kernel::verify
