/*
 * Tests the loop types with fixed decode tables, random round trips and one hostile seed. Each
 * check_tree row pairs a tree input with its expected written form, or with the expected error
 * text after a leading !. The rows show that unknown keys are skipped and that final_message is
 * always written, as null when absent. A positional LoopResult is refused below four elements and
 * above eight.
 */
#include "types/loop.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::types {

ContentPart any_part(testing::Gen& g);  // content_test.cpp

namespace {

// Expected-variant text shared by the rows below; it lists the nine names in enum order.
constexpr std::string_view kNine =
    "expected one of `completed`, `max_turns`, `token_budget`, `timeout`, `user_abort`, `error`, `milestone_exceeded`, "
    "`context_overflow`, `no_progress`";

TEST(LoopResult, DecodesFromValue) {
  // Variant names are case-sensitive, so the capitalised Completed is refused.
  const std::string case_name = "!unknown variant `Completed`, " + std::string(kNine);
  // A termination may be the bare name or a map from the name to null, while an integer is
  // refused. turns_used is a u32 and total_tokens_used a u64, so 4294967295 and
  // 18446744073709551615 pass, but 4294967296 fails for turns_used. The eight-element row nests a
  // positional pace decision.
  testing::check_tree<LoopResult>({
      {R"({"termination":"completed","turns_used":3,"total_tokens_used":120})",
       R"({"termination":"completed","final_message":null,"turns_used":3,"total_tokens_used":120})"},
      {R"({"termination":{"max_turns":null},"turns_used":0,"total_tokens_used":0,"note":[1],"pace_decision":null,"final_message":{"role":"user","content":"x"}})",
       R"({"termination":"max_turns","final_message":{"role":"user","content":"x"},"turns_used":0,"total_tokens_used":0})"},
      {R"(["timeout",null,5,90])", R"({"termination":"timeout","final_message":null,"turns_used":5,"total_tokens_used":90})"},
      {R"(["no_progress",null,1,2,false,"b",["stop",null,"r"],"w"])",
       R"({"termination":"no_progress","final_message":null,"turns_used":1,"total_tokens_used":2,"loop_continue":false,"classify_branch":"b","pace_decision":{"action":"stop","reason":"r"},"tournament_winner":"w"})"},
      {R"({"termination":"error","turns_used":4294967295,"total_tokens_used":18446744073709551615,"loop_continue":null,"classify_branch":null,"tournament_winner":null})",
       R"({"termination":"error","final_message":null,"turns_used":4294967295,"total_tokens_used":18446744073709551615})"},
      // refusals
      {R"({"termination":"completed","total_tokens_used":120})", "!missing field `turns_used`"},
      {R"({"total_tokens_used":120})", "!missing field `termination`"},
      {R"({"termination":"completed","turns_used":4294967296,"total_tokens_used":1})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"termination":"completed","turns_used":-1,"total_tokens_used":1})", "!invalid value: integer `-1`, expected u32"},
      {R"({"termination":"completed","turns_used":1,"total_tokens_used":2.0})", "!invalid type: floating point `2.0`, expected u64"},
      {R"({"termination":"completed","turns_used":1,"total_tokens_used":1,"loop_continue":"yes"})",
       "!invalid type: string \"yes\", expected a boolean"},
      {R"({"termination":"completed","turns_used":1,"total_tokens_used":1,"classify_branch":1})",
       "!invalid type: integer `1`, expected a string"},
      {R"({"termination":{"max_turns":true},"turns_used":1,"total_tokens_used":1})", "!invalid type: boolean `true`, expected unit"},
      {R"({"termination":"Completed","turns_used":1,"total_tokens_used":1})", case_name},
      {R"({"termination":0,"turns_used":1,"total_tokens_used":1})", "!invalid type: integer `0`, expected string or map"},
      {R"(["timeout",null,5])", "!invalid length 3, expected struct LoopResult with 8 elements"},
      {R"(["timeout"])", "!invalid length 1, expected struct LoopResult with 8 elements"},
      {R"(["timeout",null,5,90,null,null,null,null,null])", "!invalid length 9, expected fewer elements in array"},
      {R"({"termination":"completed","turns_used":1,"total_tokens_used":1,"pace_decision":"stop"})",
       "!invalid type: string \"stop\", expected struct PaceDecision"},
      {"null", "!invalid type: null, expected struct LoopResult"},
  });
}

TEST(PaceDecision, DecodesFromValue) {
  // reason is required, so positional arrays that stop before it are refused, and five elements
  // are too many. A delay_ms given with continue is kept as given.
  testing::check_tree<PaceDecision>({
      {R"({"action":"sleep","delay_ms":60000,"reason":"wait"})", R"({"action":"sleep","delay_ms":60000,"reason":"wait"})"},
      {R"(["stop",null,"r"])", R"({"action":"stop","reason":"r"})"},
      {R"(["continue",1,"r","sleep capped"])", R"({"action":"continue","delay_ms":1,"reason":"r","coerced_from":"sleep capped"})"},
      {R"({"action":"sleep"})", "!missing field `reason`"},
      {R"({"reason":"r"})", "!missing field `action`"},
      {R"({"action":"pause","reason":"r"})", "!unknown variant `pause`, expected one of `continue`, `sleep`, `stop`"},
      {R"(["stop"])", "!invalid length 2, expected struct PaceDecision with 4 elements"},
      {R"(["stop",null])", "!invalid length 2, expected struct PaceDecision with 4 elements"},
      {R"([])", "!invalid length 0, expected struct PaceDecision with 4 elements"},
      {R"(["stop",null,"r",null,1])", "!invalid length 5, expected fewer elements in array"},
  });
  // A bare null decodes to no decision instead of failing.
  auto null_node = json::parse_json("null").value();
  EXPECT_FALSE(PaceDecision::from_value(null_node.root()).value().has_value());
  EXPECT_EQ(*termination_reason_from_str("context_overflow"), TerminationReason::ContextOverflow);
  // Lookup by name is case-sensitive and reports the same expected-variant list as decoding.
  EXPECT_EQ(termination_reason_from_str("Timeout").error().text(), "unknown variant `Timeout`, " + std::string(kNine));
}

TEST(SubAgentResult, DecodesFromValue) {
  // The extra key is skipped, and the nested result decodes in positional or keyed form under
  // either form of the outer record.
  testing::check_tree<SubAgentResult>({
      {R"({"agent_id":"t1","result":["completed",null,1,2],"extra":0})",
       R"({"agent_id":"t1","result":{"termination":"completed","final_message":null,"turns_used":1,"total_tokens_used":2}})"},
      {R"(["t1",{"termination":"completed","turns_used":1,"total_tokens_used":2}])",
       R"({"agent_id":"t1","result":{"termination":"completed","final_message":null,"turns_used":1,"total_tokens_used":2}})"},
      {R"({"agent_id":"t1"})", "!missing field `result`"},
      {R"({})", "!missing field `agent_id`"},
      {R"(["t1"])", "!invalid length 1, expected struct SubAgentResult with 2 elements"},
      {R"(1)", "!invalid type: integer `1`, expected struct SubAgentResult"},
  });
}

// Builds 200 random results that cover every field, then round-trips each one, wrapped in a
// SubAgentResult, through the tree path.
TEST(LoopResult, RoundTrip) {
  testing::Gen g;
  auto opt_text = [&]() { return g.coin() ? std::optional(g.text()) : std::nullopt; };
  for (int i = 0; i < 200; ++i) {
    LoopResult r;
    // Casting g.below(9) draws among the nine termination values.
    r.termination = static_cast<TerminationReason>(g.below(9));
    // The final message carries one random content part.
    if (g.coin()) r.final_message = CoreMessage{static_cast<MessageRole>(g.below(4)), Content{std::vector{any_part(g)}}, {}};
    r.turns_used = static_cast<std::uint32_t>(g.next());
    r.total_tokens_used = g.next();
    if (g.coin()) r.loop_continue = g.coin();
    r.classify_branch = opt_text();
    // The reason is always supplied because decoding requires one, while the delay and
    // coerced_from may each be absent.
    if (g.coin())
      r.pace_decision = PaceDecision{static_cast<PaceAction>(g.below(3)), g.coin() ? std::optional(g.next()) : std::nullopt,
                                     g.text(), opt_text()};
    r.tournament_winner = opt_text();
    SubAgentResult s{g.text(), r};
    testing::round_trip(s, json::Path::Tree);
  }
}

TEST(LoopResult, HostileInputsAreRefusedNotCrashes) {
  // The seed combines a map-form termination, array-form content and a positional pace_decision,
  // so each form is exercised.
  testing::survives_hostile<SubAgentResult>(
      R"({"agent_id":"a","result":{"termination":{"error":null},"final_message":{"role":"tool","content":[["text","t"]]},"turns_used":1,"total_tokens_used":2,"pace_decision":["sleep",5,"r"]}})");
}

}  // namespace
}  // namespace kernel::types
