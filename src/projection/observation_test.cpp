/*
 * Tests that each KernelObservation variant is written to an exact text JSON form and an exact
 * canonical form, and that the text form parses back to an equal observation. In the expected
 * strings, the text form keeps members in declaration order with "kind" first. The canonical form
 * sorts keys, drops the fractional part of integral floats and turns large u64 values into decimal
 * strings. The helpers text and canon wrap the two writers, and check runs all three assertions
 * over a table of rows. The cases cover optional members, non-finite floats, u64 values past 2^53
 * - 1, nested spawn info and budgets, a carried final message and string escaping.
 */
#include "projection/observation.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace kernel::projection {
namespace {

using O = KernelObservation;

// Returns write_json's output directly, since that writer has no error result here.
std::string text(const O& o) { return json::write_json(o); }
// canonical_bytes can fail, so a failure becomes "!" plus the error message; the row then fails
// its EXPECT_EQ with a readable value instead of calling value() on an error.
std::string canon(const O& o) {
  auto r = json::canonical_bytes(o);
  if (!r.ok()) return "!" + r.error().message;
  return r.value();
}

// One table entry: the observation plus the exact text and canonical bytes it must produce. The
// views point at raw string literals, which live for the whole program.
struct Row {
  O obs;
  std::string_view text;
  std::string_view canon;
};

// Only the text form is read back; the canonical form is checked by bytes alone.
void check(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    EXPECT_EQ(text(r.obs), r.text);
    // Streaming the text form labels which row failed, because the canonical strings alone are
    // hard to match to a case.
    EXPECT_EQ(canon(r.obs), r.canon) << r.text;
    // The text reads back as the same observation.
    auto back = json::from_json<O>(r.text);
    // ASSERT returns from check on a failed parse, so later rows are skipped and value() is never
    // called on an error.
    ASSERT_TRUE(back.ok()) << r.text << ": " << back.error().text();
    EXPECT_EQ(back.value(), r.obs) << r.text;
  }
}

// The text form keeps the order turn, score, threshold, while the canonical form sorts to kind,
// score, threshold, turn; 0.72 and 0.65 print the same in both.
TEST(Observation, EntropyAlertIsWrittenByteForByte) {
  check({{O{O::EntropyAlert{7, 0.72, 0.65}}, R"({"kind":"entropy_alert","turn":7,"score":0.72,"threshold":0.65})",
          R"({"kind":"entropy_alert","score":0.72,"threshold":0.65,"turn":7})"}});
}

// Absent optionals are left out except "summary", which is written as null. Empty lists differ by
// member: KnowledgeSwept's and AgentPreempted's second members are dropped when empty, while
// capabilities_unlocked, agent_ids, dependencies, effects and similar lists are written as []. The
// float 1.0 in rho_after prints as 1.0 in text but 1 in canonical form.
TEST(Observation, OmissionAndNullRules) {
  check({
      {O{O::Renewed{3}}, R"({"kind":"renewed","sprint":3})", R"({"kind":"renewed","sprint":3})"},
      // "summary" is the member written as null when absent; the prefix index is left out.
      {O{O::Compressed{4, CompactionAction::SnipCompact, 0.5, std::nullopt, 2, std::nullopt}},
       R"({"kind":"compressed","turn":4,"action":"snip_compact","rho_after":0.5,"summary":null,"archived_count":2})",
       R"({"action":"snip_compact","archived_count":2,"kind":"compressed","rho_after":0.5,"summary":null,"turn":4})"},
      {O{O::Compressed{4, CompactionAction::AutoCompact, 1.0, "s", 0, 9}},
       R"({"kind":"compressed","turn":4,"action":"auto_compact","rho_after":1.0,"summary":"s","archived_count":0,"invalidates_prefix_at":9})",
       R"({"action":"auto_compact","archived_count":0,"invalidates_prefix_at":9,"kind":"compressed","rho_after":1,"summary":"s","turn":4})"},
      {O{O::KnowledgeSwept{1, {}, 5}}, R"({"kind":"knowledge_swept","turn":1,"tokens_freed":5})",
       R"({"kind":"knowledge_swept","tokens_freed":5,"turn":1})"},
      {O{O::MilestoneAdvanced{1, "p", {}}},
       R"({"kind":"milestone_advanced","turn":1,"phase_id":"p","capabilities_unlocked":[]})",
       R"({"capabilities_unlocked":[],"kind":"milestone_advanced","phase_id":"p","turn":1})"},
      {O{O::AgentPreempted{2, {}, "r"}}, R"({"kind":"agent_preempted","turn":2,"reason":"r"})",
       R"({"kind":"agent_preempted","reason":"r","turn":2})"},
      {O{O::AgentPreemptFailed{2, {}, "r", "e"}},
       R"({"kind":"agent_preempt_failed","turn":2,"agent_ids":[],"reason":"r","error":"e"})",
       R"({"agent_ids":[],"error":"e","kind":"agent_preempt_failed","reason":"r","turn":2})"},
      {O{O::Rollbacked{3, 8, std::nullopt}}, R"({"kind":"rollbacked","turn":3,"checkpoint_history_len":8})",
       R"({"checkpoint_history_len":8,"kind":"rollbacked","turn":3})"},
      {O{O::Rollbacked{3, 8, RollbackReason{RollbackReason::Timeout{}}}},
       R"({"kind":"rollbacked","turn":3,"checkpoint_history_len":8,"reason":{"kind":"timeout"}})",
       R"({"checkpoint_history_len":8,"kind":"rollbacked","reason":{"kind":"timeout"},"turn":3})"},
      {O{O::Rollbacked{3, 8, RollbackReason{RollbackReason::GovernanceDenied{"t", "no"}}}},
       R"({"kind":"rollbacked","turn":3,"checkpoint_history_len":8,"reason":{"kind":"governance_denied","tool_name":"t","reason":"no"}})",
       R"({"checkpoint_history_len":8,"kind":"rollbacked","reason":{"kind":"governance_denied","reason":"no","tool_name":"t"},"turn":3})"},
      {O{O::RoundPaced{1, 2, types::PaceDecision{types::PaceAction::Sleep, 2500, "r", std::nullopt}}},
       R"({"kind":"round_paced","turn":1,"round":2,"decision":{"action":"sleep","delay_ms":2500,"reason":"r"}})",
       R"({"decision":{"action":"sleep","delay_ms":2500,"reason":"r"},"kind":"round_paced","round":2,"turn":1})"},
      {O{O::RoundPaced{1, 2, types::PaceDecision{types::PaceAction::Continue, std::nullopt, "r", "sleep"}}},
       R"({"kind":"round_paced","turn":1,"round":2,"decision":{"action":"continue","reason":"r","coerced_from":"sleep"}})",
       R"({"decision":{"action":"continue","coerced_from":"sleep","reason":"r"},"kind":"round_paced","round":2,"turn":1})"},
      {O{O::DynamicWorkflowPlanCommitted{1, "run", 0, {}, {}, {}, {}}},
       R"({"kind":"dynamic_workflow_plan_committed","turn":1,"run_id":"run","sequence":0,"node_ids":[],"dependencies":[],"prompt_fingerprints":[],"replay":[]})",
       R"({"dependencies":[],"kind":"dynamic_workflow_plan_committed","node_ids":[],"prompt_fingerprints":[],"replay":[],"run_id":"run","sequence":0,"turn":1})"},
      {O{O::DynamicWorkflowPlanCommitted{1, "run", 1, {"a", "b"}, {{}, {"a"}}, {"f", "g"}, {"x", "y"}}},
       R"({"kind":"dynamic_workflow_plan_committed","turn":1,"run_id":"run","sequence":1,"node_ids":["a","b"],"dependencies":[[],["a"]],"prompt_fingerprints":["f","g"],"replay":["x","y"]})",
       R"({"dependencies":[[],["a"]],"kind":"dynamic_workflow_plan_committed","node_ids":["a","b"],"prompt_fingerprints":["f","g"],"replay":["x","y"],"run_id":"run","sequence":1,"turn":1})"},
      {O{O::StepPublishedEffects{}}, R"({"kind":"step_published_effects","effects":[]})",
       R"({"effects":[],"kind":"step_published_effects"})"},
      {O{O::StepPublishedEffects{{{"e1", "call_provider"}}}},
       R"({"kind":"step_published_effects","effects":[{"effect_id":"e1","kind":"call_provider"}]})",
       R"({"effects":[{"effect_id":"e1","kind":"call_provider"}],"kind":"step_published_effects"})"},
      {O{O::BudgetUsageReported{"op", "res", 10, 1, 2}},
       R"({"kind":"budget_usage_reported","operation_id":"op","reservation_id":"res","tokens":10,"subagents":1,"rounds":2})",
       R"({"kind":"budget_usage_reported","operation_id":"op","reservation_id":"res","rounds":2,"subagents":1,"tokens":10})"},
      {O{O::OperationCancelled{5, "op", control::CancelReason::HostShutdown, {}}},
       R"({"kind":"operation_cancelled","turn":5,"operation_id":"op","reason":"host_shutdown"})",
       R"({"kind":"operation_cancelled","operation_id":"op","reason":"host_shutdown","turn":5})"},
      {O{O::MemoryWritten{1, "r", MemoryScope{"t", "n"}, control::MemoryKind::Reference, "nm", 12}},
       R"({"kind":"memory_written","turn":1,"record_id":"r","scope":{"tenant_id":"t","namespace":"n"},"memory_kind":"reference","name":"nm","size_bytes":12})",
       R"({"kind":"memory_written","memory_kind":"reference","name":"nm","record_id":"r","scope":{"namespace":"n","tenant_id":"t"},"size_bytes":12,"turn":1})"},
      {O{O::PageOutArchived{2, CompactionAction::ContextCollapse, std::nullopt, "warm", 3, std::nullopt}},
       R"({"kind":"page_out_archived","turn":2,"action":"context_collapse","summary":null,"tier":"warm","message_count":3})",
       R"({"action":"context_collapse","kind":"page_out_archived","message_count":3,"summary":null,"tier":"warm","turn":2})"},
      {O{O::PayloadResidencyChanged{2, "h", std::nullopt, "cold", std::nullopt, 0}},
       R"({"kind":"payload_residency_changed","turn":2,"handle_id":"h","to":"cold","original_size":0})",
       R"({"handle_id":"h","kind":"payload_residency_changed","original_size":0,"to":"cold","turn":2})"},
      {O{O::ContextBudgetExceeded{1, OverflowKind::ProtectedTail, 10, 8}},
       R"({"kind":"context_budget_exceeded","turn":1,"overflow_kind":"protected_tail","required_tokens":10,"max_tokens":8})",
       R"({"kind":"context_budget_exceeded","max_tokens":8,"overflow_kind":"protected_tail","required_tokens":10,"turn":1})"},
      {O{O::LocalRunnableTrace{1, {{"n1", LocalRunnableKind::EventWaiter, 4}}}},
       R"({"kind":"local_runnable_trace","turn":1,"runnable":[{"id":"n1","kind":"event_waiter","source_rank":4}]})",
       R"({"kind":"local_runnable_trace","runnable":[{"id":"n1","kind":"event_waiter","source_rank":4}],"turn":1})"},
  });
}

// Non-finite floats have no JSON number, so NaN and -inf are written as null in both forms. Finite
// values keep their own rule: 1.0 stays 1.0 in text but becomes 1 in canonical form, and 0.25 is
// unchanged.
TEST(Observation, FloatsFollowEachFormsRule) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Members in order are turn 1, score NaN, rho 1.0, repeat_pressure -inf, failure_rate 0.25,
  // rollbacks_in_window 0 and window_turns 3.
  O o{O::EntropySample{1, nan, 1.0, -inf, 0.25, 0, 3}};
  EXPECT_EQ(text(o),
            R"({"kind":"entropy_sample","turn":1,"score":null,"rho":1.0,"repeat_pressure":null,"failure_rate":0.25,"rollbacks_in_window":0,"window_turns":3})");
  EXPECT_EQ(canon(o),
            R"({"failure_rate":0.25,"kind":"entropy_sample","repeat_pressure":null,"rho":1,"rollbacks_in_window":0,"score":null,"turn":1,"window_turns":3})");
}

// A u64 above 2^53 - 1 stays an integer in the text and becomes its decimal string in
// the canonical value, so the step that carries it can still be digested.
TEST(Observation, LargeU64IsDecimalStringOnlyInCanonicalValue) {
  // The values sit on both sides of the limit. safe is 9007199254740991 (2^53 - 1) and stays a
  // number, big is 9007199254740992 (2^53) and becomes a string, and max is 18446744073709551615
  // (2^64 - 1).
  const std::uint64_t safe = json::kMaxSafeInteger, big = json::kMaxSafeInteger + 1, max = ~std::uint64_t{0};
  // The rule also reaches nested members, such as delay_ms inside decision and recall_count inside
  // each recalls element, while small neighbours like last_recalled_at 1 stay numbers.
  check({
      {O{O::PromotionSuggested{1, "r", safe}}, R"({"kind":"promotion_suggested","turn":1,"record_id":"r","recall_count":9007199254740991})",
       R"({"kind":"promotion_suggested","recall_count":9007199254740991,"record_id":"r","turn":1})"},
      {O{O::PromotionSuggested{1, "r", big}}, R"({"kind":"promotion_suggested","turn":1,"record_id":"r","recall_count":9007199254740992})",
       R"({"kind":"promotion_suggested","recall_count":"9007199254740992","record_id":"r","turn":1})"},
      {O{O::PayloadResidencyChanged{1, "h", "hot", "cold", "p", max}},
       R"({"kind":"payload_residency_changed","turn":1,"handle_id":"h","from":"hot","to":"cold","payload_ref":"p","original_size":18446744073709551615})",
       R"({"from":"hot","handle_id":"h","kind":"payload_residency_changed","original_size":"18446744073709551615","payload_ref":"p","to":"cold","turn":1})"},
      {O{O::RoundPaced{1, 1, types::PaceDecision{types::PaceAction::Sleep, max, "r", std::nullopt}}},
       R"({"kind":"round_paced","turn":1,"round":1,"decision":{"action":"sleep","delay_ms":18446744073709551615,"reason":"r"}})",
       R"({"decision":{"action":"sleep","delay_ms":"18446744073709551615","reason":"r"},"kind":"round_paced","round":1,"turn":1})"},
      {O{O::MemoryRecalled{1, MemoryScope{"t", "n"}, {{"r", big, 1}}}},
       R"({"kind":"memory_recalled","turn":1,"scope":{"tenant_id":"t","namespace":"n"},"recalls":[{"record_id":"r","recall_count":9007199254740992,"last_recalled_at":1}]})",
       R"({"kind":"memory_recalled","recalls":[{"last_recalled_at":1,"recall_count":"9007199254740992","record_id":"r"}],"scope":{"namespace":"n","tenant_id":"t"},"turn":1})"},
  });
}

// Only the six string members are set, so every optional member of the node is absent from both
// forms and the absent budget drops out entirely.
TEST(Observation, SpawnInfoAndBudget) {
  WorkflowSpawnInfo bare;
  bare.agent_id = "a";
  bare.goal = "g";
  bare.role = "explore";
  bare.isolation = "shared";
  bare.context_inheritance = "none";
  bare.trust = "trusted";
  check({{O{O::WorkflowBatchSpawned{1, {bare}, std::nullopt}},
          R"({"kind":"workflow_batch_spawned","turn":1,"nodes":[{"agent_id":"a","goal":"g","role":"explore","isolation":"shared","context_inheritance":"none","trust":"trusted"}]})",
          R"({"kind":"workflow_batch_spawned","nodes":[{"agent_id":"a","context_inheritance":"none","goal":"g","isolation":"shared","role":"explore","trust":"trusted"}],"turn":1})"}});

  // Starts from a copy of bare so the required members match the first case, then sets every
  // optional member.
  WorkflowSpawnInfo full = bare;
  full.model_hint = "m";
  // The schema is parsed with "b" before "a" but is expected as {"a":[true],"b":1} even in the
  // text form, so the parsed key order is not what gets written.
  full.output_schema = json::parse_json(R"({"b":1,"a":[true]})").value();
  full.reducer = "concat";
  full.input_agent_ids = {"x"};
  full.judge_match = JudgeMatch{"l", "r"};
  full.loop_max_iters = 3;
  full.classify_labels = {"yes", "no"};
  full.token_budget = 100;
  full.max_turns = 4;
  full.max_wall_ms = 5;
  // Positional fields are nodes_used 1, nodes_max 2, running_subagents 0, tokens_used 7 and
  // tokens_remaining 9, with the four nullopt slots omitted. running_subagents 0 is still written,
  // showing that zero is not treated as absent.
  WorkflowBudget budget{1, 2, std::nullopt, 0, std::nullopt, std::nullopt, 7, std::nullopt, 9};
  check({{O{O::WorkflowBatchSpawned{1, {full}, budget}},
          R"({"kind":"workflow_batch_spawned","turn":1,"nodes":[{"agent_id":"a","goal":"g","role":"explore","isolation":"shared","context_inheritance":"none","model_hint":"m","trust":"trusted","output_schema":{"a":[true],"b":1},"reducer":"concat","input_agent_ids":["x"],"judge_match":{"left":"l","right":"r"},"loop_max_iters":3,"classify_labels":["yes","no"],"token_budget":100,"max_turns":4,"max_wall_ms":5}],"budget":{"nodes_used":1,"nodes_max":2,"running_subagents":0,"tokens_used":7,"tokens_remaining":9}})",
          R"({"budget":{"nodes_max":2,"nodes_used":1,"running_subagents":0,"tokens_remaining":9,"tokens_used":7},"kind":"workflow_batch_spawned","nodes":[{"agent_id":"a","classify_labels":["yes","no"],"context_inheritance":"none","goal":"g","input_agent_ids":["x"],"isolation":"shared","judge_match":{"left":"l","right":"r"},"loop_max_iters":3,"max_turns":4,"max_wall_ms":5,"model_hint":"m","output_schema":{"a":[true],"b":1},"reducer":"concat","role":"explore","token_budget":100,"trust":"trusted"}],"turn":1})"}});
}

// The parsed message carries "tool_calls":[], yet the expected output has no tool_calls member, so
// the empty list is not written back. is_error false is kept.
TEST(Observation, NodeOutcomeCarriesTheFinalMessage) {
  auto msg = types::CoreMessage::from_value(
                 json::parse_json(R"({"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_result","call_id":"c","output":"o","is_error":false}],"tool_calls":[]})")
                     .value()
                     .root())
                 .value();
  // from_value yields a result holding an optional message, so this guards the dereference below.
  ASSERT_TRUE(msg.has_value());
  // A completed node carries its termination reason and final message, which is written under
  // "output".
  WorkflowNodeOutcome done{"n1", NodeOutcomeStatus::Completed, types::TerminationReason::Completed, *msg};
  // A skipped node has neither termination nor output, so only node_id and status appear.
  WorkflowNodeOutcome skipped{"n2", NodeOutcomeStatus::SkippedUpstreamFailed, std::nullopt, std::nullopt};
  check({{O{O::WorkflowCompleted{9, {done, skipped}}},
          R"({"kind":"workflow_completed","turn":9,"node_outcomes":[{"node_id":"n1","status":"completed","termination":"completed","output":{"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_result","call_id":"c","output":"o","is_error":false}]}},{"node_id":"n2","status":"skipped_upstream_failed"}]})",
          R"({"kind":"workflow_completed","node_outcomes":[{"node_id":"n1","output":{"content":[{"text":"t","type":"text"},{"call_id":"c","is_error":false,"output":"o","type":"tool_result"}],"role":"assistant"},"status":"completed","termination":"completed"},{"node_id":"n2","status":"skipped_upstream_failed"}],"turn":9})"}});
}

TEST(Observation, StringsAreEscapedAlikeInBothForms) {
  // The literal holds a backslash followed by the letter n as well as a real newline; they must
  // come out differently, as \\n and \n.
  O o{O::WorkflowSpawnFailed{1, "q\"b\\n\n\t\x01/\xc3\xa9"}};
  EXPECT_EQ(text(o), "{\"kind\":\"workflow_spawn_failed\",\"turn\":1,\"error\":\"q\\\"b\\\\n\\n\\t\\u0001/\xc3\xa9\"}");
  EXPECT_EQ(canon(o), "{\"error\":\"q\\\"b\\\\n\\n\\t\\u0001/\xc3\xa9\",\"kind\":\"workflow_spawn_failed\",\"turn\":1}");
}

}  // namespace
}  // namespace kernel::projection
