/*
 * Tests the verifiable bridge end to end through run_verifiable_request by comparing whole report
 * or error texts, and tests the journal intake and validation writer beneath it. answer flattens a
 * result into one string, prefixing errors with "error: ", so each case is a single string
 * comparison. The real-operation test builds requests around the three-record journal from
 * testing_journal and checks each command's verdict over it and over damaged copies.
 */
#include "verify/bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/write.hpp"
#include "verify/evidence.hpp"
#include "verify/test_journal.hpp"

namespace kernel::verify {
namespace {

std::string answer(std::string_view request) {
  auto r = run_verifiable_request(request);
  return r.ok() ? r.value() : "error: " + r.error();
}

// Encodes s as a JSON string literal, so record text can sit inside a request's journal array.
std::string quoted(const std::string& s) {
  std::string out;
  json::write_json_string(s, out);
  return out;
}
// Joins quoted items into a JSON array: {"a","b"} gives ["a","b"].
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + quoted(items[i]);
  return out + "]";
}

TEST(VerifiableRequest, DecodingFaults) {
  struct Case {
    std::string request;
    std::string expected;
  };
  // Each expected text is the reader's message, with the line and column at the fault, behind this
  // common prefix.
  const std::string p = "error: invalid verifiable request: ";
  // A missing operation_id is reported even when command is also missing. An evidence array of
  // four elements fails at column 24, just after its third, so the evidence array form holds
  // three. The last two cases decode and then fail at dispatch.
  const std::vector<Case> cases = {
      {"", p + "EOF while parsing a value at line 1 column 0"},
      {"{}", p + "missing field `operation_id` at line 1 column 2"},
      {R"({"operation_id":"o"})", p + "missing field `command` at line 1 column 20"},
      {R"({"command":"verify","command":"x","operation_id":"o"})", p + "duplicate field `command` at line 1 column 29"},
      {R"({"command":"verify","operation_id":"o","evidence":{"journal":null}})",
       p + "invalid type: null, expected a sequence at line 1 column 65"},
      {R"({"command":"verify","operation_id":"o","evidence":null})",
       p + "invalid type: null, expected struct JsonEvidence at line 1 column 54"},
      {R"({"command":"verify","operation_id":"o","strict":null})",
       p + "invalid type: null, expected a boolean at line 1 column 52"},
      {R"({"command":"fork","operation_id":"o","at_step":"3"})",
       p + "invalid type: string \"3\", expected u64 at line 1 column 50"},
      {R"({"command":"fork","operation_id":"o","at_step":-1})",
       p + "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"command":"fork","operation_id":"o","at_step":1.5})",
       p + "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
      {R"(["verify","o"])", p + "invalid length 2, expected struct JsonOperationRequest with 6 elements at line 1 column 14"},
      {R"(["verify","o",{},false,false,null,1])", p + "trailing characters at line 1 column 34"},
      {R"(["verify","o",[[],[],[],[]],false,false,null])", p + "trailing characters at line 1 column 24"},
      {R"({"command":"verify","operation_id":"o"} x)", p + "trailing characters at line 1 column 41"},
      {"[\"verify\"", p + "EOF while parsing a list at line 1 column 9"},
      {R"({"command":"Verify","operation_id":"o"})", "error: unknown verifiable command: Verify"},
      {R"({"command":"fork","operation_id":"o","at_step":null})", "error: fork requires at_step"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.request), c.expected) << c.request;
  // The nesting budget covers skipped members too: 127 levels read, the 128th refused.
  auto nested = [](int depth) {
    // nested(d) puts d-1 arrays under the skipped member x inside the request object, so
    // nested(127) reaches 127 levels: one object plus 126 arrays.
    return R"({"command":"verify","operation_id":"o","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  // rfind(prefix, 0) == 0 checks that the answer starts with prefix; at 127 levels a normal verify
  // report comes back.
  EXPECT_EQ(answer(nested(127)).rfind("{\"command\":\"verify\"", 0), 0u);
  EXPECT_EQ(answer(nested(128)).rfind(p + "recursion limit exceeded at line 1 column", 0), 0u) << answer(nested(128));
  // A million levels is refused with the same message prefix.
  EXPECT_EQ(answer(nested(1000000)).rfind(p + "recursion limit exceeded", 0), 0u);
}

TEST(VerifiableRequest, EmptyEvidence) {
  // The deferred notes appear in the validation block even when no evidence at all is supplied.
  const std::string deferred =
      R"~(["c4.parent_chain: parent links are not journaled; an orphan spawn cannot resolve (no outstanding effect), which C3's re-plan enforces structurally","c5b.launch_token_ledger: the durable LaunchToken ledger lives in checkpoints; provide --checkpoint to check token reuse across TaskLaunch payloads (the journal-direct shadow — (task_id, attempt_id) pair uniqueness — is checked under C4)"])~";
  // With nothing supplied, the counts are null rather than 0 and there are no segments, which
  // makes verify unavailable.
  const std::string validation = R"({"checkpoint_checks":[],"checkpoints":null,"cross_checks":[],"deferred":)" + deferred +
                                 R"(,"segments":[],"session_events":null,"unparseable_checkpoints":0,"unparseable_events":0,"unparseable_records":0})";
  EXPECT_EQ(answer(R"({"command":"verify","operation_id":"o"})"),
            R"({"command":"verify","operation_id":"o","require_complete":false,"schema":"verifiable-report/v2","validation":)" +
                validation + R"(,"verdict":"unavailable"})");
  // Array form with an empty array as evidence; replay finds no segment and says so in
  // first_divergence.
  EXPECT_EQ(answer(R"(["replay","o",[],false,false,null])"),
            R"({"at_step":null,"command":"replay","compared_steps":0,"first_divergence":"operation has no complete records","operation_id":"o","schema":"verifiable-report/v2","validation":)" +
                validation + R"(,"verdict":"unavailable"})");
  // The unknown member, nested object included, is skipped.
  EXPECT_EQ(answer(R"({"command":"inspect","operation_id":"o","unknown":{"a":[1]}})"),
            R"({"command":"inspect","evidence":{"checkpoints":null,"journal_records":0,"session_events":null},"operation_id":"o","records":[],"schema":"verifiable-report/v2","validation":)" +
                validation + "}");
  // The replay under fork finds no step 0 before looking for a segment, and fork returns that
  // divergence as its error.
  EXPECT_EQ(answer(R"({"command":"fork","operation_id":"o","at_step":0})"), "error: operation o has no step 0");
}

// extra lands after evidence inside the request, and evidence_extra inside the evidence object
// after journal; both must start with a comma.
std::string request(const std::string& command, const std::vector<std::string>& journal, std::string extra = "",
                    std::string evidence_extra = "") {
  return R"({"command":")" + command + R"(","operation_id":"op","evidence":{"journal":)" + list(journal) +
         evidence_extra + "}" + extra + "}";
}

// The verdict of every command over one real operation and its damaged copies.
TEST(VerifiableRequest, RealOperation) {
  // Three records, steps 0 to 2 with input ids in-0 to in-2, as the fork and inspect expectations
  // show.
  testing_journal::Driven d = testing_journal::agent_operation();
  const std::vector<std::string> j = d.bytes;
  ASSERT_EQ(j.size(), 3u);
  const std::string g = d.records[0].record_digest.str();
  // Cuts between the last "verdict":" (11 characters) and the closing "} (2 characters), hence at
  // + 11 and size - at - 13. A text without a verdict, such as an error, comes back whole.
  auto verdict = [](const std::string& report) {
    auto at = report.rfind("\"verdict\":\"");
    return at == std::string::npos ? report : report.substr(at + 11, report.size() - at - 13);
  };
  // Supplying the records out of order still passes.
  EXPECT_EQ(verdict(answer(request("verify", {j[2], j[0], j[1]}))), "pass");
  // require_complete with no session logs or checkpoints gives unavailable, not fail.
  EXPECT_EQ(verdict(answer(request("verify", j, R"(,"require_complete":true)"))), "unavailable");
  // An empty session log makes the evidence incomplete.
  EXPECT_EQ(verdict(answer(request("verify", j, "", R"(,"session_logs":[[]])"))), "unavailable");
  // Dropping step 0 fails, and so does repeating step 1 below.
  EXPECT_EQ(verdict(answer(request("verify", {j[1], j[2]}))), "fail");
  EXPECT_EQ(verdict(answer(request("verify", {j[0], j[1], j[1], j[2]}))), "fail");
  // A record whose digest was tampered with is a corrupted hop.
  std::string tampered = j[2];
  const std::string rd = d.records[2].record_digest.str();
  tampered.replace(tampered.find(rd), rd.size(), "sha256:" + std::string(64, '0'));
  EXPECT_EQ(verdict(answer(request("verify", {j[0], j[1], tampered}))), "fail");
  // A damaged string naming only a step of no operation joins the unattributed segment;
  // the operation itself stays pass (its segment holds no degraded hop).
  const std::string report = answer(request("verify", {j[0], j[1], j[2], R"({"step_seq":"+7"})"}));
  EXPECT_EQ(verdict(report), "pass");
  // Not an object: unparseable, so verify is unavailable.
  EXPECT_EQ(verdict(answer(request("verify", {j[0], j[1], j[2], "[1]"}))), "unavailable");

  // Replay to a step, and the fork boundary it allows.
  const std::string replay = answer(request("replay", j, R"(,"at_step":1)"));
  // Replay to step 1 compares steps 0 and 1 and echoes at_step as the string "1".
  EXPECT_NE(replay.find(R"("at_step":"1","command":"replay","compared_steps":2,"first_divergence":null)"), std::string::npos) << replay;
  EXPECT_EQ(verdict(replay), "pass");
  // The reversed journal gives the same boundary because records are sorted by step first;
  // source_records counts steps 0 and 1.
  EXPECT_EQ(answer(request("fork", {j[2], j[1], j[0]}, R"(,"at_step":1)")),
            R"({"at_step":"1","operation_id":"op","parent_input_id":"in-1","parent_record_digest":")" +
                d.records[1].record_digest.str() + R"(","schema":"verifiable-fork/v2","source_records":2})");
  EXPECT_EQ(answer(request("fork", j, R"(,"at_step":9)")), "error: operation op has no step 9");
  // Under at_step the undecodable string still counts once, so the replay is incomplete and fork
  // refuses.
  EXPECT_EQ(answer(request("fork", {j[0], j[1], j[2], "garbage"}, R"(,"at_step":1)")),
            "error: journal evidence is incomplete or unparseable");
  // Without step 1 the replay fails, and the error text is the C3 outcome's detail.
  EXPECT_EQ(answer(request("fork", {j[0], j[2]}, R"(,"at_step":2)")), "error: C1 failed; a re-plan over a broken chain would only re-report that break");

  // Inspect lists the run in step order.
  const std::string inspect = answer(request("inspect", {j[2], j[0], j[1], "[]"}));
  EXPECT_NE(inspect.find(R"("evidence":{"checkpoints":null,"journal_records":4,"session_events":null})"), std::string::npos);
  EXPECT_NE(inspect.find(R"("records":[{"input_id":"in-0","input_kind":"configure_operation","previous_record_digest":null,"record_digest":")" + g),
            std::string::npos)
      << inspect;
  EXPECT_NE(inspect.find(R"({"input_id":"in-2","input_kind":"resolve_effect","previous_record_digest":")"), std::string::npos);
}

// Damaged records that name no operation are kept apart from an operation whose id is
// "(unattributed)", which is ordered first.
TEST(VerifiableRequest, UnattributedGroupStaysApart) {
  // The first and third strings name a real operation called "(unattributed)". The middle one has
  // no operation id and joins the unattributed group.
  const std::vector<std::string> journal = {R"~({"operation_id":"(unattributed)","step_seq":0})~", R"~({"step_seq":3})~",
                                            R"~({"step_seq":18446744073709551615,"operation_id":"(unattributed)"})~"};
  EvidenceValidation v = verify_journal_evidence(journal, {}, {}, false);
  ASSERT_EQ(v.segments.size(), 2u);
  EXPECT_FALSE(v.segments[0].unattributed);
  // The named operation holds two hops, step 0 and the largest u64, and sorts ahead of the group.
  EXPECT_EQ(v.segments[0].hops, 2u);
  EXPECT_TRUE(v.segments[1].unattributed);
  EXPECT_EQ(v.segments[1].hops, 1u);
  EXPECT_EQ(v.segments[1].degraded_hops[0].step_seq, 3u);
  // The largest step is written whole.
  std::string out;
  write_validation(v, out);
  // Inside validation, step_seq is a bare number, even at 2^64 - 1.
  EXPECT_NE(out.find(R"("step_seq":18446744073709551615})"), std::string::npos) << out;
  const std::string report = answer(R"~({"command":"verify","operation_id":"(unattributed)","evidence":{"journal":)~" +
                                    list(journal) + "}}");
  // The verify report for that id carries both segments, the named one (2 hops) before the group
  // (1 hop).
  EXPECT_NE(report.find(R"~("hops":2,"operation_id":"(unattributed)")~"), std::string::npos);
  EXPECT_LT(report.find(R"("hops":2,)"), report.find(R"("hops":1,)"));
}

TEST(JournalIntake, Salvage) {
  struct Case {
    const char* text;
    std::uint64_t unparseable;
    std::string segment;  // operation id of the one segment, when one is expected
    std::optional<std::uint64_t> step;
  };
  // Text with neither a usable operation id nor a step is unparseable; otherwise it becomes one
  // degraded hop. A missing or non-string id sends it to the unattributed group. The step is kept
  // only from "+7" and "12" here; 7.0, negatives, the empty string and 2^64 leave it unset.
  const std::vector<Case> cases = {
      {"[]", 1, "", {}},
      {"not json", 1, "", {}},
      {R"({"input_id":"i"})", 1, "", {}},
      {R"({"step_seq":"+7"})", 0, "(unattributed)", 7},
      {R"({"step_seq":7.0,"operation_id":"o"})", 0, "o", {}},
      {R"({"operation_id":"o","step_seq":-1})", 0, "o", {}},
      {R"({"operation_id":"o","step_seq":"-1"})", 0, "o", {}},
      {R"({"operation_id":"o","step_seq":""})", 0, "o", {}},
      {R"({"operation_id":"o","step_seq":"18446744073709551616"})", 0, "o", {}},
      {R"({"operation_id":5,"step_seq":"12"})", 0, "(unattributed)", 12},
  };
  for (const Case& c : cases) {
    EvidenceValidation v = verify_journal_evidence({c.text}, {}, {}, false);
    EXPECT_EQ(v.unparseable_records, c.unparseable) << c.text;
    if (c.segment.empty()) {
      EXPECT_TRUE(v.segments.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(v.segments.size(), 1u) << c.text;
    EXPECT_EQ(v.segments[0].operation_id, c.segment);
    ASSERT_EQ(v.segments[0].degraded_hops.size(), 1u);
    EXPECT_EQ(v.segments[0].degraded_hops[0].step_seq, c.step) << c.text;
    EXPECT_EQ(v.segments[0].degraded_hops[0].reason.rfind("malformed_envelope: ", 0), 0u);
  }
  // Segments in byte order of the ids.
  EvidenceValidation v = verify_journal_evidence({R"({"operation_id":"a","step_seq":0})", R"({"operation_id":"A","step_seq":0})",
                                                  R"({"operation_id":"ab","step_seq":0})"},
                                                 {}, {}, false);
  ASSERT_EQ(v.segments.size(), 3u);
  EXPECT_EQ(v.segments[0].operation_id + v.segments[1].operation_id + v.segments[2].operation_id, "Aaab");
}

TEST(JournalIntake, CheckpointsAndSessionLogs) {
  // The empty log adds nothing, "{}" is one event and "x" one unparseable event. The checkpoint
  // string does not decode, so checkpoints is 0, with one degraded check.
  EvidenceValidation v = verify_journal_evidence({}, {{}, {"{}", "x"}}, {"not a checkpoint"}, true);
  EXPECT_EQ(v.session_events, 1u);
  EXPECT_EQ(v.unparseable_events, 1u);
  EXPECT_EQ(v.cross_checks.size(), 4u);
  EXPECT_EQ(v.checkpoints, 0u);
  EXPECT_EQ(v.unparseable_checkpoints, 1u);
  ASSERT_EQ(v.checkpoint_checks.size(), 1u);
  EXPECT_EQ(v.checkpoint_checks[0].status, RuleStatus::Degraded);
  EXPECT_EQ(v.checkpoint_checks[0].detail.rfind("checkpoint blob did not decode \xE2\x80\x94 its claims are unverifiable (C7): ", 0), 0u);
  // With checkpoint evidence supplied, one deferred note remains, against the two seen with no
  // evidence.
  EXPECT_EQ(v.deferred.size(), 1u);
}

TEST(ValidationWriter, EscapesDetails) {
  EvidenceValidation v;
  v.cross_checks.push_back({"C8", RuleStatus::Degraded, "a \"quoted\"\nline\x01"});
  std::string out;
  write_rule_outcomes(v.cross_checks, out);
  EXPECT_EQ(out, R"([{"detail":"a \"quoted\"\nline\u0001","rule":"C8","verdict":"degraded"}])");
}

}  // namespace
}  // namespace kernel::verify
