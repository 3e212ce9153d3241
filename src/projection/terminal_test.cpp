/*
 * Checks each terminal kind against fixed bytes in both written forms. The text form keeps
 * declaration order and the canonical form sorts keys. Each text is read back and must equal the
 * original value. Further tests cover the largest token counts in canonical form, refusal of a
 * numeric delay_ms, and the branded-id rules for workflow outcomes, including the exact refusal
 * texts.
 */
#include "projection/terminal.hpp"

#include <gtest/gtest.h>

namespace kernel::projection {
namespace {

std::string text(const KernelTerminal& t) { return json::write_json(t); }
// On failure this returns "!" plus the error message, so a mismatch shows the writer's error in
// the expectation output instead of stopping the test.
std::string canon(const KernelTerminal& t) {
  auto r = json::canonical_bytes(t);
  if (!r.ok()) return "!" + r.error().message;
  return r.value();
}

// cached_input_tokens is absent, so rows using this usage never write that key.
const UsageReport kUsage{12, 3, 2, std::nullopt};

TEST(Terminal, BothFormsOfEachKind) {
  effects::ProviderMessage final_message;
  final_message.role = types::MessageRole::Assistant;
  final_message.content = "done";
  struct Row {
    KernelTerminal t;
    std::string_view text;
    std::string_view canon;
  };
  // The canonical rows differ from the text rows only by key order. For example, "failure" sorts
  // before "kind", while in agent rows "kind" comes first in both forms. The second row sets every
  // optional field, so each omitted-when-absent key appears.
  const std::vector<Row> rows = {
      {{AgentTerminal{{AgentTermination::Completed, std::nullopt, 4, std::nullopt}, kUsage}},
       R"({"kind":"agent","result":{"termination":"completed","turns_used":4},"usage":{"input_tokens":"12","output_tokens":"3","turns":2}})",
       R"({"kind":"agent","result":{"termination":"completed","turns_used":4},"usage":{"input_tokens":"12","output_tokens":"3","turns":2}})"},
      // The terminal's pace decision carries "delay_ms" as a decimal string.
      {{AgentTerminal{{AgentTermination::Deadline, final_message, 4,
                       types::PaceDecision{types::PaceAction::Sleep, 2500, "wait", "continue"}},
                      UsageReport{0, 0, 0, 7}}},
       R"({"kind":"agent","result":{"termination":"deadline","final_message":{"role":"assistant","content":"done"},"turns_used":4,"pace_decision":{"action":"sleep","delay_ms":"2500","reason":"wait","coerced_from":"continue"}},"usage":{"input_tokens":"0","output_tokens":"0","turns":0,"cached_input_tokens":"7"}})",
       R"({"kind":"agent","result":{"final_message":{"content":"done","role":"assistant"},"pace_decision":{"action":"sleep","coerced_from":"continue","delay_ms":"2500","reason":"wait"},"termination":"deadline","turns_used":4},"usage":{"cached_input_tokens":"7","input_tokens":"0","output_tokens":"0","turns":0}})"},
      {{WorkflowTerminal{{"wf", WorkflowOutcomeStatus::Cancelled, {}, {}}, kUsage}},
       R"({"kind":"workflow","outcome":{"workflow_id":"wf","status":"cancelled"},"usage":{"input_tokens":"12","output_tokens":"3","turns":2}})",
       R"({"kind":"workflow","outcome":{"status":"cancelled","workflow_id":"wf"},"usage":{"input_tokens":"12","output_tokens":"3","turns":2}})"},
      {{WorkflowTerminal{{"wf", WorkflowOutcomeStatus::Failed, {"b", "a"}, {"c"}}, kUsage}},
       R"({"kind":"workflow","outcome":{"workflow_id":"wf","status":"failed","completed_nodes":["b","a"],"failed_nodes":["c"]},"usage":{"input_tokens":"12","output_tokens":"3","turns":2}})",
       R"({"kind":"workflow","outcome":{"completed_nodes":["b","a"],"failed_nodes":["c"],"status":"failed","workflow_id":"wf"},"usage":{"input_tokens":"12","output_tokens":"3","turns":2}})"},
      {{CancelledTerminal{control::CancelReason::HostShutdown, kUsage}},
       R"({"kind":"cancelled","reason":"host_shutdown","usage":{"input_tokens":"12","output_tokens":"3","turns":2}})",
       R"({"kind":"cancelled","reason":"host_shutdown","usage":{"input_tokens":"12","output_tokens":"3","turns":2}})"},
      {{FailedTerminal{{KernelFailureCode::InvariantViolated, ""}, kUsage}},
       R"({"kind":"failed","failure":{"code":"invariant_violated"},"usage":{"input_tokens":"12","output_tokens":"3","turns":2}})",
       R"({"failure":{"code":"invariant_violated"},"kind":"failed","usage":{"input_tokens":"12","output_tokens":"3","turns":2}})"},
      {{FailedTerminal{{KernelFailureCode::HostEffectFailed, "boom"}, kUsage}},
       R"({"kind":"failed","failure":{"code":"host_effect_failed","message":"boom"},"usage":{"input_tokens":"12","output_tokens":"3","turns":2}})",
       R"({"failure":{"code":"host_effect_failed","message":"boom"},"kind":"failed","usage":{"input_tokens":"12","output_tokens":"3","turns":2}})"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(text(r.t), r.text);
    EXPECT_EQ(canon(r.t), r.canon);
    // Only the text form is read back. Its equality with the canonical form's value is not checked
    // here.
    auto back = json::from_json<KernelTerminal>(r.text);
    ASSERT_TRUE(back.ok()) << r.text << ": " << back.error().text();
    EXPECT_EQ(back.value(), r.t) << r.text;
  }
}

// Token counts travel as decimal strings, so the largest u64 passes the canonical writer.
TEST(Terminal, LargestTokenCountsStayCanonical) {
  const std::uint64_t max = ~std::uint64_t{0};
  // Three counts are the largest u64, 18446744073709551615. Written as decimal strings they stay
  // within the canonical writer's range.
  KernelTerminal t{CancelledTerminal{control::CancelReason::User, UsageReport{max, max, 1, max}}};
  EXPECT_EQ(canon(t),
            R"({"kind":"cancelled","reason":"user","usage":{"cached_input_tokens":"18446744073709551615","input_tokens":"18446744073709551615","output_tokens":"18446744073709551615","turns":1}})");
}

TEST(Terminal, PaceDelayAsNumberIsRefusedOnReadBack) {
  // delay_ms is a JSON number here, so DecimalPace refuses it with the decimal-string message
  // below.
  auto r = json::from_json<KernelTerminal>(
      R"({"kind":"agent","result":{"termination":"completed","turns_used":1,"pace_decision":{"action":"sleep","delay_ms":5,"reason":"r"}},"usage":{"input_tokens":"1","output_tokens":"1","turns":1}})");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("u64 must be a decimal string"), std::string::npos) << r.error().text();
}

// The outcome's workflow id is a branded workflow id and every listed node a branded
// node id; an empty or missing list is an empty list.
TEST(Terminal, WorkflowOutcomeIdsAreBranded) {
  struct Row {
    std::string_view outcome;
    std::string_view want;  // "!" and the refusal's start, or the decoded outcome in text form
  };
  // The second row shows a positional array decoding field by field. Its empty completed list is
  // left out on write. The third row shows that duplicate and overlapping node ids are accepted. A
  // boolean id is refused by the type check with a different message than null or a number.
  const Row rows[] = {
      {R"({"workflow_id":"wf","status":"completed"})", R"({"workflow_id":"wf","status":"completed"})"},
      {R"(["wf","failed",[],["n"]])", R"({"workflow_id":"wf","status":"failed","failed_nodes":["n"]})"},
      {R"({"workflow_id":"wf","status":"completed","completed_nodes":["a"],"failed_nodes":["a","a"]})",
       R"({"workflow_id":"wf","status":"completed","completed_nodes":["a"],"failed_nodes":["a","a"]})"},
      {R"({"workflow_id":"","status":"completed"})", "!wire scalar rejected: workflow id must not be empty"},
      {R"({"workflow_id":null,"status":"completed"})",
       "!wire scalar rejected: workflow id must be a branded string, got null"},
      {R"({"workflow_id":7,"status":"completed"})",
       "!wire scalar rejected: workflow id must be a branded string, got the number integer `7`"},
      {R"({"workflow_id":true,"status":"completed"})",
       "!invalid type: boolean `true`, expected a non-empty workflow id string"},
      {R"({"workflow_id":"wf","status":"completed","completed_nodes":[""]})",
       "!wire scalar rejected: node id must not be empty"},
      {R"({"workflow_id":"wf","status":"completed","failed_nodes":["ok","a\u0001"]})",
       "!wire scalar rejected: node id must not contain control characters"},
      {R"({"workflow_id":"wf","status":"completed","completed_nodes":[7]})",
       "!wire scalar rejected: node id must be a branded string, got the number integer `7`"},
      {R"({"workflow_id":"wf","status":"completed","failed_nodes":[null]})",
       "!wire scalar rejected: node id must be a branded string, got null"},
      {R"({"workflow_id":"wf","status":"completed","completed_nodes":null})",
       "!invalid type: null, expected a sequence"},
      {R"({"workflow_id":"wf","status":"succeeded"})", "!unknown variant `succeeded`"},
  };
  for (const Row& row : rows) {
    // Each outcome is wrapped in a workflow terminal with valid usage, so only the outcome decides
    // the result.
    const std::string terminal = std::string(R"({"kind":"workflow","outcome":)") + std::string(row.outcome) +
                                 R"(,"usage":{"input_tokens":"1","output_tokens":"1","turns":1}})";
    auto r = json::from_json<KernelTerminal>(terminal);
    if (row.want.starts_with('!')) {
      ASSERT_FALSE(r.ok()) << row.outcome;
      // Only the start of the error text is compared, so any trailing context may vary.
      EXPECT_TRUE(r.error().text().starts_with(row.want.substr(1))) << row.outcome << " gave " << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << row.outcome << " gave " << r.error().text();
      // Only the outcome is rewritten in text form, so the empty lists it normalises away show as
      // missing keys.
      EXPECT_EQ(json::write_json(std::get<WorkflowTerminal>(r.value().v).outcome), row.want);
    }
  }
}

}  // namespace
}  // namespace kernel::projection
