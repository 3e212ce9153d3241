// Observations read back inside a planned step: the element loop, the forms of every
// kind, their defaults, the length rule and the value rules, with each refusal's text
// and position.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "projection/planned_step.hpp"

namespace kernel::projection {
namespace {

using O = KernelObservation;

// The list opens at column 18: this prefix is 17 characters, so every position below is 17 plus an
// offset inside the element.
const std::string kPrefix = R"({"observations":[)";
// Closes the list and adds a disposition that reads cleanly, so any refusal in these tests can
// only come from the element placed between prefix and suffix.
const std::string kSuffix = R"(],"disposition":{"kind":"effects"}})";

json::Res<PlannedStep> read(const std::string& element) { return PlannedStep::deserialize(kPrefix + element + kSuffix); }

// One case for check: the element's JSON text and the exact text the whole step's read must
// produce.
struct Row {
  // Raw JSON of one list element, spliced in as text; it may be malformed on purpose.
  std::string element;
  // "ok", a refusal raised from the element's buffered body (its position, just behind
  // the element, is added here), or a refusal with its own " at line" position.
  std::string expected;
};

// Column of the element's last character, where a refusal raised from the buffered body is
// reported. Example: `{"sprint":4}` is 12 characters, so 17 + 12 gives column 29, its closing
// brace.
std::string behind(const std::string& element) {
  return " at line 1 column " + std::to_string(kPrefix.size() + element.size());
}

// Reads each row and compares one string, so a wrong message and a wrong position fail the same
// EXPECT_EQ; a failing row does not stop the rows after it.
void check(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    auto step = read(r.element);
    // Success collapses to "ok", so rows expecting success check only that the read was accepted,
    // not the decoded value.
    const std::string got = step.ok() ? "ok" : step.error().text();
    std::string want = r.expected;
    // Only an expected text without " at line " gets the computed end-of-element position; rows
    // that spell their own position, as the tag rows do, are compared exactly as written.
    if (want != "ok" && want.find(" at line ") == std::string::npos) want += behind(r.element);
    // The element is streamed with a failure so the failing row can be found among the others.
    EXPECT_EQ(got, want) << r.element;
  }
}

// Every element decodes, all to `expected`.
void same(const std::vector<std::string>& elements, const O& expected) {
  // Unlike check, this demands success and equality: each element must read as exactly one
  // observation equal to `expected`, which shows object form, array form and defaulted members all
  // land on the same value.
  for (const std::string& e : elements) {
    auto step = read(e);
    // ASSERT returns from this helper on the first failing element, so later elements of the same
    // list are not tried.
    ASSERT_TRUE(step.ok()) << e << ": " << step.error().text();
    // Exactly one observation per element, so an element can neither vanish nor produce extra
    // entries.
    ASSERT_EQ(step.value().observations.size(), 1u) << e;
    EXPECT_EQ(step.value().observations[0], expected) << e;
  }
}

// The refusal text for an unknown observation tag; the comparison is exact, so the order,
// backticks and comma spacing of the names must match the reader's.
std::string kinds_list() {
  return "one of `compressed`, `renewed`, `context_budget_exceeded`, `knowledge_swept`, `knowledge_budget_exceeded`, "
         "`rollbacked`, `control_request_rejected`, `skill_admitted`, `capability_changed`, `milestone_advanced`, "
         "`milestone_blocked`, `checkpoint_taken`, `repeat_fuse_tripped`, `criteria_gate_fired`, `entropy_sample`, "
         "`entropy_alert`, `agent_process_changed`, `child_supervised`, `local_runnable_trace`, `workflow_batch_spawned`, "
         "`workflow_spawn_failed`, `workflow_completed`, `agent_preempted`, `agent_preempt_failed`, `round_paced`, "
         "`workflow_nodes_submitted`, `dynamic_workflow_plan_committed`, `dynamic_workflow_replay_recorded`, "
         "`nodes_rejected`, `tool_gated`, `signal_delivery_disposed`, `signal_displaced`, `signal_expired`, "
         "`signals_pending`, `budget_exceeded`, `budget_usage_reported`, `live_policy_changed`, `operation_cancelled`, "
         "`suspended`, `resumed`, `approval_resolution_failed`, `memory_written`, `memory_validation_failed`, "
         "`memory_write_failed`, `memory_queried`, `memory_query_failed`, `memory_recalled`, `promotion_suggested`, "
         "`page_out_archived`, `page_out_archive_failed`, `payload_residency_changed`, `payload_load_failed`, "
         "`step_published_effects`";
}

// Tag handling and list reading shared by every kind, shown with renewed, whose single member is
// sprint.
TEST(ObservationReader, ElementLoopAndTag) {
  // All four read the same: the array form puts the tag first; in the object the tag may follow
  // the members; unknown keys are skipped whatever their nesting, and repeating an unknown key,
  // here `note`, raises no duplicate error.
  same({R"({"kind":"renewed","sprint":4})", R"(["renewed",4])", R"({"sprint":4,"kind":"renewed"})",
        R"({"kind":"renewed","note":{"deep":[[]]},"sprint":4,"note":null})"},
       O{O::Renewed{4}});
  // An empty observation list is accepted and yields no observations.
  auto empty = PlannedStep::deserialize(R"({"observations":[],"disposition":{"kind":"effects"}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().observations.empty());
  // Tag errors are found while the element is read, and sit where the reader stands.
  const std::string c = " at line 1 column ";
  // Worked positions: the repeated `kind` fails at 41 = 17 + 24, on its closing quote; `Renewed`
  // at 34 = 17 + 17; the bare `5` at 18; `nul` at 21, one past its three characters, on the list's
  // `]`. Array lengths exclude the tag: `["renewed"]` reports 0 and `["renewed",4,5]` reports 2,
  // and only a short array names the variant and its member count. An integer tag is refused here,
  // and `turn`, unknown to renewed, is skipped, so `sprint` is still missing.
  check({
      {R"({"kind":"renewed","kind":"renewed"})", "duplicate field `kind`" + c + "41"},
      {R"({"sprint":4})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"Renewed","sprint":4})", "unknown variant `Renewed`, expected " + kinds_list() + c + "34"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier" + c + "26"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier" + c + "22"},
      {"null", "invalid type: null, expected internally tagged enum KernelObservation" + c + "21"},
      {"5", "invalid type: integer `5`, expected internally tagged enum KernelObservation" + c + "18"},
      {R"("renewed")", "invalid type: string \"renewed\", expected internally tagged enum KernelObservation" + c + "26"},
      {"false", "invalid type: boolean `false`, expected internally tagged enum KernelObservation" + c + "22"},
      {"nul", "expected ident" + c + "21"},
      {R"(["renewed"])", "invalid length 0, expected struct variant KernelObservation::Renewed with 1 element"},
      {R"(["renewed",4,5])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"renewed"})", "missing field `sprint`"},
      {R"({"kind":"renewed","sprint":1,"sprint":2})", "duplicate field `sprint`"},
      {R"({"kind":"renewed","sprint":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"renewed","sprint":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"kind":"renewed","turn":5})", "missing field `sprint`"},
  });
  // The third element of five fails: the whole list is refused, nothing of it kept.
  const std::string ok = R"({"kind":"renewed","sprint":1})";
  // Five elements joined by single commas, with the bad element third, so two good ones stand
  // before it and two after it.
  const std::string list = ok + "," + ok + R"(,{"kind":"renewed"},)" + ok + "," + ok;
  auto r = read(list);
  ASSERT_FALSE(r.ok());
  // The position is the end of the failing element, not of the list: ok is 29 characters and the
  // bad element 18, so 17 + 29 + 1 + 29 + 1 + 18 gives 95, although two good elements follow.
  EXPECT_EQ(r.error().text(), "missing field `sprint` at line 1 column " + std::to_string(kPrefix.size() + 2 * ok.size() + 2 + 18));
  // The list's own syntax.
  EXPECT_EQ(PlannedStep::deserialize(kPrefix + ok + ",]}").error().text(), "trailing comma at line 1 column 48");
  // The text ends after 17 + 29 characters, so EOF is reported at 46; the trailing comma above is
  // caught at 48, the `]` just after the comma at 47.
  EXPECT_EQ(PlannedStep::deserialize(kPrefix + ok).error().text(), "EOF while parsing a list at line 1 column 46");
}

// Compaction, context-budget and knowledge records, with the enum forms, float and size rules, and
// the array length rule where defaulted members come first.
TEST(ObservationReader, ContextAndKnowledge) {
  // The string action and the single-key map `{"snip_compact":{}}` give the same value; the
  // array's null fills summary, and a sixth value after the tag, absent or null, leaves
  // invalidates_prefix_at empty. The object omits turn, which then reads as 0.
  same({R"({"kind":"compressed","action":"snip_compact","rho_after":0.42,"archived_count":3})",
        R"(["compressed",0,"snip_compact",0.42,null,3])", R"(["compressed",0,{"snip_compact":{}},0.42,null,3,null])"},
       O{O::Compressed{0, CompactionAction::SnipCompact, 0.42, std::nullopt, 3, std::nullopt}});
  // The map form also takes null as its unit value; rho_after given as the integer 1 reads as the
  // double 1.0, and turn and invalidates_prefix_at come from array positions 0 and 5 in the second
  // form.
  same({R"({"kind":"compressed","action":{"auto_compact":null},"rho_after":1,"summary":null,"archived_count":0,"turn":7,"invalidates_prefix_at":12})",
        R"(["compressed",7,"auto_compact",1,null,0,12])"},
       O{O::Compressed{7, CompactionAction::AutoCompact, 1.0, std::nullopt, 0, 12}});
  // removed_keys, at position 1, defaults to an empty list when the object leaves it out; the
  // array must spell it as [] to reach tokens_freed.
  same({R"(["knowledge_swept",4,[],120])", R"({"kind":"knowledge_swept","turn":4,"tokens_freed":120})"},
       O{O::KnowledgeSwept{4, {}, 120}});
  // Message for an unknown compaction action; matching is case-sensitive, so `Snip_compact` is
  // refused.
  const std::string compaction =
      "unknown variant `Snip_compact`, expected one of `none`, `snip_compact`, `micro_compact`, `context_collapse`, `auto_compact`";
  // Builds a compressed record complete except that the action is the text under test, so each
  // refusal belongs to the action alone.
  auto compressed = [](const std::string& action) {
    return R"({"kind":"compressed","action":)" + action + R"(,"rho_after":0.5,"archived_count":1})";
  };
  // A map action needs exactly one key and a unit value, and a number is neither string nor map.
  // f64 refuses null, strings and booleans; usize refuses -1 and 1.5. A short array reports the
  // position of its first missing member without a default: `["compressed"]` gives 1, since turn
  // at 0 is defaulted and action at 1 is not; three values give 3 and four give 4, so summary,
  // optional in the object, must be spelled in the array. In knowledge_swept position 1 is
  // defaulted, so `[4]` reports 2.
  check({
      {compressed(R"({})"), "invalid value: map, expected map with a single key"},
      {compressed(R"({"none":null,"snip_compact":null})"), "invalid value: map, expected map with a single key"},
      {compressed(R"({"none":1})"), "invalid type: integer `1`, expected unit"},
      {compressed("2"), "invalid type: integer `2`, expected string or map"},
      {compressed(R"("Snip_compact")"), compaction},
      {R"({"kind":"compressed","action":"bogus"})",
       "unknown variant `bogus`, expected one of `none`, `snip_compact`, `micro_compact`, `context_collapse`, `auto_compact`"},
      {R"({"kind":"compressed","rho_after":0.5})", "missing field `action`"},
      {R"({"kind":"compressed"})", "missing field `action`"},
      {R"({"kind":"compressed","action":"none","rho_after":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"kind":"compressed","action":"none","rho_after":null})", "invalid type: null, expected f64"},
      {R"({"kind":"compressed","action":"none","rho_after":"0.5"})", "invalid type: string \"0.5\", expected f64"},
      {R"({"kind":"compressed","action":"none","rho_after":1,"archived_count":1,"invalidates_prefix_at":-1})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"kind":"compressed","action":"none","rho_after":1,"archived_count":1,"invalidates_prefix_at":1.5})",
       "invalid type: floating point `1.5`, expected usize"},
      {R"({"kind":"compressed","action":"none","rho_after":1,"summary":5,"archived_count":1})",
       "invalid type: integer `5`, expected a string"},
      // The defaulted turn comes first: the length counts positions, not items.
      {R"(["compressed"])", "invalid length 1, expected struct variant KernelObservation::Compressed with 6 elements"},
      {R"(["compressed",1])", "invalid length 1, expected struct variant KernelObservation::Compressed with 6 elements"},
      {R"(["compressed",1,"none",0.5])", "invalid length 3, expected struct variant KernelObservation::Compressed with 6 elements"},
      {R"(["compressed",1,"none",0.5,null])", "invalid length 4, expected struct variant KernelObservation::Compressed with 6 elements"},
      {R"(["compressed",1,"none",0.5,null,2,3,4])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"kind":"context_budget_exceeded","turn":1,"overflow_kind":"protected_tail","required_tokens":9000,"max_tokens":8000})", "ok"},
      {R"({"kind":"context_budget_exceeded","turn":1,"overflow_kind":"fixed","required_tokens":9000,"max_tokens":8000})",
       "unknown variant `fixed`, expected `fixed_context` or `protected_tail`"},
      {R"(["context_budget_exceeded",1,"fixed_context",3])",
       "invalid length 3, expected struct variant KernelObservation::ContextBudgetExceeded with 4 elements"},
      {R"({"kind":"context_budget_exceeded","turn":1,"overflow_kind":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"kind":"knowledge_swept","turn":4,"removed_keys":null,"tokens_freed":1})", "invalid type: null, expected a sequence"},
      {R"({"kind":"knowledge_swept","turn":4,"removed_keys":["a",1],"tokens_freed":1})", "invalid type: integer `1`, expected a string"},
      {R"(["knowledge_swept",4])", "invalid length 2, expected struct variant KernelObservation::KnowledgeSwept with 3 elements"},
      {R"(["knowledge_swept"])", "invalid length 0, expected struct variant KernelObservation::KnowledgeSwept with 3 elements"},
      {R"({"kind":"knowledge_budget_exceeded","turn":2,"used":5000})", "missing field `budget`"},
      {R"({"kind":"knowledge_budget_exceeded","turn":2,"used":4294967296,"budget":1})",
       "invalid value: integer `4294967296`, expected u32"},
  });
}

// Rollback records with their nested reason enum, then control rejections, skill admission and
// capability changes.
TEST(ObservationReader, RollbackControlSkillCapability) {
  // Object prefix left open after its required members, so a case can add a reason or just close
  // it.
  const std::string rolled = R"({"kind":"rollbacked","turn":4,"checkpoint_history_len":12)";
  // Splices a reason in as text, so malformed reasons reach the reader unchanged.
  auto with_reason = [&](const std::string& reason) { return rolled + R"(,"reason":)" + reason + "}"; };
  // A missing reason, a null reason and an array of just turn and history length all leave the
  // reason empty.
  same({rolled + "}", with_reason("null"), R"(["rollbacked",4,12])"}, O{O::Rollbacked{4, 12, std::nullopt}});
  // The nested reason tag, unlike the observation tag, also takes a variant index: 3 picks
  // timeout, the fourth name in the reasons list; unknown keys around the tag are skipped and the
  // tag may come last.
  same({with_reason(R"({"kind":"timeout"})"), with_reason(R"(["timeout"])"), with_reason(R"({"note":1,"kind":"timeout"})"),
        with_reason(R"({"kind":3})")},
       O{O::Rollbacked{4, 12, RollbackReason{RollbackReason::Timeout{}}}});
  // `[2,"e"]` is index 2, provider_failure, with its error; in the object the extra `reason` is
  // skipped, since provider_failure's only member is its error.
  same({with_reason(R"({"kind":"provider_failure","error":"e","reason":"ignored"})"), with_reason(R"([2,"e"])")},
       O{O::Rollbacked{4, 12, RollbackReason{RollbackReason::ProviderFailure{"e"}}}});
  // Tail of the refusal for an unknown reason tag; its order matches the indices, fatal_tool_error
  // being 0 and malformed_replay 5.
  const std::string reasons =
      "expected one of `fatal_tool_error`, `governance_denied`, `provider_failure`, `timeout`, `user_interrupt`, `malformed_replay`";
  // Index 6 is out of range for six variants and is an invalid value, while -1 is refused as a
  // wrong type. Unit variants take no array values after their tag. A reason must be an object or
  // array; a bare string is refused. In control_request_rejected position 2 is defaulted, so `"x"`
  // fills it and the reason at 3 is still missing: both short arrays report 3.
  check({
      {with_reason(R"("timeout")"), "invalid type: string \"timeout\", expected internally tagged enum RollbackReason"},
      {with_reason("{}"), "missing field `kind`"},
      {with_reason("[]"), "missing field `kind`"},
      {with_reason(R"({"kind":"Timeout"})"), "unknown variant `Timeout`, " + reasons},
      {with_reason(R"({"kind":6})"), "invalid value: integer `6`, expected variant index 0 <= i < 6"},
      {with_reason(R"({"kind":-1})"), "invalid type: integer `-1`, expected variant identifier"},
      {with_reason(R"({"kind":"timeout","kind":"timeout"})"), "duplicate field `kind`"},
      {with_reason(R"(["timeout",1])"), "invalid length 1, expected 0 elements in sequence"},
      {with_reason(R"(["user_interrupt",1,2])"), "invalid length 2, expected 0 elements in sequence"},
      {with_reason(R"({"kind":"fatal_tool_error","tool_name":"x"})"), "missing field `error`"},
      {with_reason(R"(["fatal_tool_error","x"])"),
       "invalid length 1, expected struct variant RollbackReason::FatalToolError with 2 elements"},
      {with_reason(R"(["provider_failure"])"),
       "invalid length 0, expected struct variant RollbackReason::ProviderFailure with 1 element"},
      {with_reason(R"(["malformed_replay","a","b"])"), "invalid length 2, expected 1 element in sequence"},
      {with_reason(R"({"kind":"governance_denied","tool_name":"x","error":"x"})"), "missing field `reason`"},
      {with_reason(R"({"kind":"governance_denied","tool_name":1,"reason":"x"})"), "invalid type: integer `1`, expected a string"},
      {R"({"kind":"rollbacked","turn":4})", "missing field `checkpoint_history_len`"},
      {R"(["rollbacked",4])", "invalid length 1, expected struct variant KernelObservation::Rollbacked with 3 elements"},
      // A defaulted subject before the required reason: the array form needs all four.
      {R"(["control_request_rejected",2,"op"])",
       "invalid length 3, expected struct variant KernelObservation::ControlRequestRejected with 4 elements"},
      {R"(["control_request_rejected",2,"op","x"])",
       "invalid length 3, expected struct variant KernelObservation::ControlRequestRejected with 4 elements"},
      {R"({"kind":"control_request_rejected","turn":2,"operation":"op"})", "missing field `reason`"},
      {R"({"kind":"control_request_rejected","turn":2})", "missing field `operation`"},
      {R"({"kind":"skill_admitted","turn":1,"name":"s","expires_at_turn":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind":"capability_changed","turn":0,"added":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"capability_changed","turn":0,"added":["x",5]})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"capability_changed","turn":0,"mount_reason":"a","mount_reason":null})", "duplicate field `mount_reason`"},
  });
  // Null fills the defaulted position 2 in the array, and the object simply leaves it out.
  same({R"(["control_request_rejected",2,"op",null,"denied"])",
        R"({"kind":"control_request_rejected","turn":2,"operation":"op","reason":"denied"})"},
       O{O::ControlRequestRejected{2, "op", std::nullopt, "denied"}});
  // A null expires_at_turn and an array ending before it both read as empty.
  same({R"({"kind":"skill_admitted","turn":1,"name":"s","expires_at_turn":null})", R"(["skill_admitted",1,"s"])"},
       O{O::SkillAdmitted{1, "s", std::nullopt}});
  // Every member after turn is defaulted: leaving them all out and spelling them as two empty
  // lists and five nulls give the same value.
  same({R"({"kind":"capability_changed","turn":0})", R"(["capability_changed",0])",
        R"(["capability_changed",0,[],[],null,null,null,null,null])"},
       O{O::CapabilityChanged{0, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}});
}

// Milestone, checkpoint, repeat-fuse, criteria and entropy records.
TEST(ObservationReader, MilestoneCheckpointFuseEntropy) {
  // capabilities_unlocked, unlike removed_keys, is required: an empty list must be spelled in both
  // forms.
  same({R"({"kind":"milestone_advanced","turn":3,"phase_id":"p1","capabilities_unlocked":[]})",
        R"(["milestone_advanced",3,"p1",[]])"},
       O{O::MilestoneAdvanced{3, "p1", {}}});
  same({R"({"kind":"checkpoint_taken","turn":3,"history_len":7})", R"(["checkpoint_taken",3,7])"},
       O{O::CheckpointTaken{3, 7}});
  // Member order in the object does not matter, even with kind last.
  same({R"({"kind":"repeat_fuse_tripped","turn":7,"signature":"s","count":0,"action":"warn"})",
        R"(["repeat_fuse_tripped",7,"s",0,"warn"])", R"({"action":"warn","count":0,"signature":"s","turn":7,"kind":"repeat_fuse_tripped"})"},
       O{O::RepeatFuseTripped{7, "s", 0, "warn"}});
  // f64 members take integers and negatives: the u64 maximum in failure_rate becomes the nearest
  // double, and score 1 becomes 1.0.
  same({R"({"kind":"entropy_sample","turn":1,"score":1,"rho":-0.25,"repeat_pressure":0,"failure_rate":18446744073709551615,"rollbacks_in_window":0,"window_turns":3})"},
       O{O::EntropySample{1, 1.0, -0.25, 0.0, 18446744073709551615.0, 0, 3}});
  // 4294967296 is one past the u32 maximum, so it is an invalid value, while 7.0 is a wrong type
  // though whole. milestone_blocked skips its unknown `note` but refuses a null reason.
  // criteria_gate_fired needs turn and criteria in the array, so `[2]` reports 1 and `[2,[],9]`
  // reports 3 against 2. Several required members missing: the first one in member order is named.
  check({
      {R"({"kind":"milestone_advanced","turn":3,"phase_id":"p1"})", "missing field `capabilities_unlocked`"},
      {R"({"kind":"milestone_advanced","turn":3,"phase_id":"p1","capabilities_unlocked":null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind":"milestone_advanced","turn":3})", "missing field `phase_id`"},
      {R"({"kind":"milestone_advanced","phase_id":"p1","capabilities_unlocked":[]})", "missing field `turn`"},
      {R"(["milestone_advanced",3,"p1"])", "invalid length 2, expected struct variant KernelObservation::MilestoneAdvanced with 3 elements"},
      {R"(["milestone_advanced",3,"p1",[],0])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"milestone_blocked","turn":3,"phase_id":"p1","reason":"x","note":1})", "ok"},
      {R"({"kind":"milestone_blocked","turn":3,"phase_id":"p1","reason":null})", "invalid type: null, expected a string"},
      {R"(["checkpoint_taken",3])", "invalid length 1, expected struct variant KernelObservation::CheckpointTaken with 2 elements"},
      {R"({"kind":"checkpoint_taken","turn":3,"history_len":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"checkpoint_taken","turn":3,"history_len":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"kind":"repeat_fuse_tripped","turn":1,"count":2,"action":"deny"})", "missing field `signature`"},
      {R"({"kind":"repeat_fuse_tripped"})", "missing field `turn`"},
      {R"(["criteria_gate_fired",2])", "invalid length 1, expected struct variant KernelObservation::CriteriaGateFired with 2 elements"},
      {R"(["criteria_gate_fired",2,[],9])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"criteria_gate_fired","turn":2,"criteria":null})", "invalid type: null, expected a sequence"},
      {R"({"kind":"criteria_gate_fired","turn":2,"criteria":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"kind":"entropy_sample","turn":1,"score":true})", "invalid type: boolean `true`, expected f64"},
      {R"({"kind":"entropy_sample","turn":1,"score":1,"rho":1,"repeat_pressure":1,"failure_rate":1,"rollbacks_in_window":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"entropy_alert","turn":4,"score":0.91,"threshold":0.8,"score":0.5})", "duplicate field `score`"},
      {R"({"kind":"entropy_sample","turn":1,"score":1,"rho":1,"repeat_pressure":1,"failure_rate":1,"rollbacks_in_window":1})",
       "missing field `window_turns`"},
      {R"({"kind":"entropy_sample","turn":1,"score":1,"repeat_pressure":1,"failure_rate":1,"rollbacks_in_window":1})",
       "missing field `rho`"},
  });
}

// Agent process, child supervision and runnable-trace records, with nested runnable entries.
TEST(ObservationReader, ProcessChildRunnable) {
  // The seven leading array values of agent_process_changed, shared by a complete form and a
  // too-long form.
  const std::string seven = R"(3,"a1","root","explore","shared","full","running")";
  // Seven values suffice in the array; the list and result_termination after them default to
  // empty, and an explicit null termination reads the same.
  same({R"({"kind":"agent_process_changed","turn":3,"agent_id":"a1","parent_task_id":"root","role":"explore","isolation":"shared","context_inheritance":"full","state":"running"})",
        R"(["agent_process_changed",)" + seven + "]",
        R"({"kind":"agent_process_changed","turn":3,"agent_id":"a1","parent_task_id":"root","role":"explore","isolation":"shared","context_inheritance":"full","state":"running","result_termination":null})"},
       O{O::AgentProcessChanged{3, "a1", "root", "explore", "shared", "full", "running", {}, std::nullopt}});
  // A runnable list may mix forms: an object whose unknown `note` is skipped and an array whose
  // kind is a single-key map; both give the same entry, and the duplicate is kept.
  same({R"({"kind":"local_runnable_trace","turn":5,"runnable":[{"id":"t1","kind":"timer_waiter","source_rank":0,"note":1},["t1",{"timer_waiter":null},0]]})"},
       O{O::LocalRunnableTrace{5, {{"t1", LocalRunnableKind::TimerWaiter, 0}, {"t1", LocalRunnableKind::TimerWaiter, 0}}}});
  // Wraps one runnable entry in a trace, so each case varies only that entry.
  auto runnable = [](const std::string& item) { return R"({"kind":"local_runnable_trace","turn":5,"runnable":[)" + item + "]}"; };
  // Lengths here are of the nested runnable, not the observation: `["t1","timer_waiter"]` lacks
  // source_rank at 2. An entry must be an object or array, and its kind takes the same
  // string-or-map forms as other enum members. Booleans refuse 1 and the string "false". The
  // too-long agent_process_changed carries ten values against nine.
  check({
      {R"({"kind":"agent_process_changed","turn":3,"permitted_capability_ids":null})", "invalid type: null, expected a sequence"},
      {R"(["agent_process_changed",3,"a1","root","explore","shared","full"])",
       "invalid length 6, expected struct variant KernelObservation::AgentProcessChanged with 9 elements"},
      {R"(["agent_process_changed",)" + seven + R"(,[],null,1])", "invalid length 10, expected 9 elements in sequence"},
      {R"({"kind":"agent_process_changed","turn":3,"agent_id":"a1","parent_task_id":"root","role":"Explore","isolation":"shared","context_inheritance":"full"})",
       "missing field `state`"},
      {R"({"kind":"child_supervised","turn":2,"task_id":"t1","attempt":1,"strategy":"retry","reason":"r","terminal":1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"child_supervised","turn":2,"task_id":"t1","attempt":1,"strategy":"retry","reason":"r","terminal":true,"relaunched":"false"})",
       "invalid type: string \"false\", expected a boolean"},
      {R"(["child_supervised",2,"t1",1,"retry","child attempt failed",true])",
       "invalid length 6, expected struct variant KernelObservation::ChildSupervised with 7 elements"},
      {R"({"kind":"local_runnable_trace","turn":5,"runnable":[]})", "ok"},
      {R"({"kind":"local_runnable_trace","turn":5})", "missing field `runnable`"},
      {runnable(R"({"id":"t1","kind":"timer_waiter"})"), "missing field `source_rank`"},
      {runnable(R"({"id":"t1","kind":"timer_waiter","source_rank":-1})"), "invalid value: integer `-1`, expected u64"},
      {runnable(R"(["t1","timer_waiter"])"), "invalid length 2, expected struct LocalRunnable with 3 elements"},
      {runnable(R"(["t1","timer_waiter",0,1])"), "invalid length 4, expected 3 elements in sequence"},
      {runnable(R"("t1")"), "invalid type: string \"t1\", expected struct LocalRunnable"},
      {runnable(R"(["t1","timer",0])"),
       "unknown variant `timer`, expected one of `workflow_node`, `nested_task`, `timer_waiter`, `message_waiter`, `event_waiter`"},
      {runnable(R"(["t1",{},0])"), "invalid value: map, expected map with a single key"},
      {runnable(R"(["t1",{"nested_task":1},0])"), "invalid type: integer `1`, expected unit"},
      {runnable(R"(["t1",null,0])"), "invalid type: null, expected string or map"},
  });
}

// Workflow spawn batches with their node and budget records, completions, preemption and pacing.
TEST(ObservationReader, WorkflowSpawnCompletionPreemptionPacing) {
  // nodes is required and budget optional: absent and null agree.
  same({R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[]})", R"(["workflow_batch_spawned",3,[]])",
        R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[],"budget":null})"},
       O{O::WorkflowBatchSpawned{3, {}, std::nullopt}});
  // Only the five members every spawn record needs; all other members keep their defaults, which
  // must equal what the reader fills in, trust included.
  WorkflowSpawnInfo plain;
  plain.agent_id = "a";
  plain.goal = "g";
  // The role is not checked against any list; any string is kept.
  plain.role = "no-such-role";
  plain.isolation = "shared";
  plain.context_inheritance = "full";
  // A spawn record without trust takes "trusted", in both forms.
  same({R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[{"agent_id":"a","goal":"g","role":"no-such-role","isolation":"shared","context_inheritance":"full","x":1}]})",
        R"(["workflow_batch_spawned",3,[["a","g","no-such-role","shared","full"]]])"},
       O{O::WorkflowBatchSpawned{3, {plain}, std::nullopt}});
  // Only nodes_used is set; the array `[1,null,null,0]` fills positions 1 and 2 with null and
  // gives running_subagents at 3, while the object names just those two members, so the other
  // members must default.
  WorkflowBudget budget;
  budget.nodes_used = 1;
  same({R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[],"budget":{"nodes_used":1,"running_subagents":0}})",
        R"(["workflow_batch_spawned",3,[],[1,null,null,0]])"},
       O{O::WorkflowBatchSpawned{3, {}, budget}});
  // agent_ids defaults to empty here, though agent_preempt_failed below requires it.
  same({R"({"kind":"agent_preempted","turn":2,"reason":"deadline"})"}, O{O::AgentPreempted{2, {}, "deadline"}});
  // Sleep with only a reason; the array's null and its missing fourth value stand for the two
  // empty optionals.
  types::PaceDecision sleep{types::PaceAction::Sleep, std::nullopt, "r", std::nullopt};
  // 4294967295, the u32 maximum, is accepted as a round; one more is refused below.
  same({R"({"kind":"round_paced","turn":1,"round":4294967295,"decision":{"action":"sleep","reason":"r"}})",
        R"(["round_paced",1,4294967295,["sleep",null,"r"]])"},
       O{O::RoundPaced{1, 4294967295u, sleep}});
  // Puts one spawn record in a batch, so its errors are the record's own.
  auto node = [](const std::string& record) {
    return R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[)" + record + "]}";
  };
  // The five members a spawn record cannot do without, reused so each case varies one further
  // member.
  const std::string five = R"("agent_id":"a","goal":"g","role":"r","isolation":"shared","context_inheritance":"full")";
  // Wraps one node outcome in a workflow_completed record.
  auto outcome = [](const std::string& record) { return R"({"kind":"workflow_completed","turn":9,"node_outcomes":[)" + record + "]}"; };
  // Within a spawn record trust is an optional string that cannot be null, and an array of four
  // values is too short for sixteen positions. A budget array of three is too short for nine.
  // agent_preempted's position 1 is defaulted, so `[2]` and `[2,[]]` both report 2 for the missing
  // reason. An outcome array needs all four positions, though its third may be null; status and
  // termination have separate lists, so `completed_partial` is a status only.
  check({
      {R"(["workflow_batch_spawned",3])", "invalid length 1, expected struct variant KernelObservation::WorkflowBatchSpawned with 3 elements"},
      {R"({"kind":"workflow_batch_spawned","turn":3})", "missing field `nodes`"},
      {node("{" + five + R"(,"trust":null})"), "invalid type: null, expected a string"},
      {node("{" + five + R"(,"input_agent_ids":null})"), "invalid type: null, expected a sequence"},
      {node(R"(["a","g","r","shared"])"), "invalid length 4, expected struct WorkflowSpawnInfo with 16 elements"},
      {node("1"), "invalid type: integer `1`, expected struct WorkflowSpawnInfo"},
      {node("{" + five + R"(,"loop_max_iters":-1})"), "invalid value: integer `-1`, expected usize"},
      {node("{" + five + R"(,"judge_match":{"left":"l"}})"), "missing field `right`"},
      {node("{" + five + R"(,"judge_match":["l"]})"), "invalid length 1, expected struct JudgeMatch with 2 elements"},
      {R"({"kind":"workflow_batch_spawned","turn":3,"nodes":{}})", "invalid type: map, expected a sequence"},
      {R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[],"budget":{"nodes_used":1}})", "missing field `running_subagents`"},
      {R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[],"budget":{"nodes_used":-1,"running_subagents":0}})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[],"budget":{"nodes_used":1,"running_subagents":0,"tokens_used":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[],"budget":[1,null,null]})",
       "invalid length 3, expected struct WorkflowBudget with 9 elements"},
      {R"({"kind":"workflow_batch_spawned","turn":3,"nodes":[],"budget":"x"})", "invalid type: string \"x\", expected struct WorkflowBudget"},
      {R"(["agent_preempted",2])", "invalid length 2, expected struct variant KernelObservation::AgentPreempted with 3 elements"},
      {R"(["agent_preempted",2,[]])", "invalid length 2, expected struct variant KernelObservation::AgentPreempted with 3 elements"},
      {R"({"kind":"agent_preempt_failed","turn":2,"reason":"r","error":"e"})", "missing field `agent_ids`"},
      {R"({"kind":"agent_preempted","turn":2,"agent_ids":null,"reason":"r"})", "invalid type: null, expected a sequence"},
      {R"({"kind":"workflow_completed","turn":9,"node_outcomes":{}})", "invalid type: map, expected a sequence"},
      {outcome(R"(["n","completed"])"), "invalid length 2, expected struct WorkflowNodeOutcome with 4 elements"},
      {outcome(R"(["n","completed",null])"), "invalid length 3, expected struct WorkflowNodeOutcome with 4 elements"},
      {outcome(R"(["n","completed",null,null])"), "ok"},
      {outcome(R"({"node_id":"n","status":"done"})"),
       "unknown variant `done`, expected one of `completed`, `completed_partial`, `failed`, `skipped_upstream_failed`"},
      {outcome(R"({"node_id":"n","status":"failed","termination":"completed_partial"})"),
       "unknown variant `completed_partial`, expected one of `completed`, `max_turns`, `token_budget`, `timeout`, `user_abort`, "
       "`error`, `milestone_exceeded`, `context_overflow`, `no_progress`"},
      {outcome("true"), "invalid type: boolean `true`, expected struct WorkflowNodeOutcome"},
      {R"({"kind":"round_paced","turn":1,"round":4294967296,"decision":{"action":"stop","reason":""}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"round_paced","turn":1,"round":1,"decision":{"action":"sleep","delay_ms":250}})", "missing field `reason`"},
      {R"({"kind":"round_paced","turn":1,"round":1,"decision":null})", "invalid type: null, expected struct PaceDecision"},
      {R"({"kind":"round_paced","turn":1,"round":1,"decision":["sleep",250]})",
       "invalid length 2, expected struct PaceDecision with 4 elements"},
      {R"({"kind":"workflow_spawn_failed","turn":1,"error":""})", "ok"},
  });
}

// Node outcomes carrying an output message, with the message's content, tool-call and role rules.
TEST(ObservationReader, NodeOutcomeMessages) {
  // The expected output: an assistant role and string content, with tool calls left at their
  // default.
  types::CoreMessage done;
  done.role = types::MessageRole::Assistant;
  done.content.v = std::string("done");
  // Three spellings of one outcome: objects, arrays, and maps for enum values; a message array
  // holds role and content, and an empty tool_calls list equals leaving it out.
  same({R"({"kind":"workflow_completed","turn":9,"node_outcomes":[{"node_id":"n","status":"completed","termination":"timeout","output":{"role":"assistant","content":"done"}}]})",
        R"(["workflow_completed",9,[["n","completed","timeout",["assistant","done"]]]])",
        R"(["workflow_completed",9,[["n",{"completed":null},{"timeout":{}},{"role":{"assistant":null},"content":"done","tool_calls":[]}]]])"},
       O{O::WorkflowCompleted{9, {WorkflowNodeOutcome{"n", NodeOutcomeStatus::Completed, types::TerminationReason::Timeout, done}}}});
  // Places a message as the fourth value of an outcome array, after a null termination.
  auto output = [](const std::string& message) {
    return R"({"kind":"workflow_completed","turn":9,"node_outcomes":[["n","completed",null,)" + message + "]]}";
  };
  // Content is untagged: a string, even empty, or a list of typed parts; anything else, null
  // included, fails with one generic message and no member detail. tool_calls may be omitted but
  // not null, and each call needs arguments, which may be null. Roles take the string or
  // single-key map form and refuse names outside the four.
  check({
      {output(R"({"role":"assistant","content":[{"type":"text","text":"t"}]})"), "ok"},
      {output(R"({"role":"assistant","content":""})"), "ok"},
      {output(R"({"role":"assistant","content":[{"type":"bogus"}]})"), "data did not match any variant of untagged enum Content"},
      {output(R"({"role":"assistant","content":5})"), "data did not match any variant of untagged enum Content"},
      {output(R"({"role":"assistant","content":null})"), "data did not match any variant of untagged enum Content"},
      {output(R"({"role":"assistant","content":"","tool_calls":null})"), "invalid type: null, expected a sequence"},
      {output(R"({"role":"assistant","content":"","tool_calls":[{"id":"c","name":"n","arguments":null}]})"), "ok"},
      {output(R"({"role":"assistant","content":"","tool_calls":[{"id":"c","name":"n"}]})"), "missing field `arguments`"},
      {output(R"({"role":"developer","content":""})"), "unknown variant `developer`, expected one of `system`, `user`, `assistant`, `tool`"},
      {output(R"({"role":{"user":null},"content":"x"})"), "ok"},
      {output(R"(["user"])"), "invalid length 1, expected struct CoreMessage with 3 elements"},
      {output(R"({"content":"x"})"), "missing field `role`"},
      {output("7"), "invalid type: integer `7`, expected struct CoreMessage"},
  });
}

// Submitted workflow nodes, committed dynamic plans, replay records and node rejections.
TEST(ObservationReader, WorkflowPlanAndNodes) {
  // submitter is an optional string that reads empty when absent or null.
  same({R"({"kind":"workflow_nodes_submitted","turn":4,"base":2,"count":3})", R"(["workflow_nodes_submitted",4,2,3])",
        R"({"kind":"workflow_nodes_submitted","turn":4,"base":2,"count":3,"submitter":null})"},
       O{O::WorkflowNodesSubmitted{4, 2, 3, std::nullopt}});
  // dependencies is a list of id lists; the empty first entry and the two-id second one are kept
  // in place.
  same({R"({"kind":"dynamic_workflow_plan_committed","turn":1,"run_id":"r","sequence":2,"node_ids":["a","b"],"dependencies":[[],["a","b"]],"prompt_fingerprints":[],"replay":["x"]})"},
       O{O::DynamicWorkflowPlanCommitted{1, "r", 2, {"a", "b"}, {{}, {"a", "b"}}, {}, {"x"}}});
  // Eight values after the tag suffice; the ninth is optional and reads empty.
  same({R"(["dynamic_workflow_replay_recorded",1,"r",2,"n","f","ok","replayed","d"])"},
       O{O::DynamicWorkflowReplayRecorded{1, "r", 2, "n", "f", "ok", "replayed", "d", std::nullopt}});
  // Prefix left open on dependencies, so each case supplies that value and the closing brace.
  const std::string plan = R"({"kind":"dynamic_workflow_plan_committed","turn":1,"run_id":"r","sequence":2,"node_ids":[],"prompt_fingerprints":[],"replay":[],"dependencies":)";
  // Every dependency entry must be a list and every id in it a string. replay_recorded names
  // `prompt_fingerprint` in the singular: the plural key is skipped as unknown, so the singular is
  // reported missing. node_index is u32 and refuses -1.
  check({
      {R"(["workflow_nodes_submitted",4,2])", "invalid length 2, expected struct variant KernelObservation::WorkflowNodesSubmitted with 4 elements"},
      {R"({"kind":"workflow_nodes_submitted","turn":4,"base":2,"count":3,"submitter":7})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"dynamic_workflow_plan_committed","turn":1,"run_id":"r","sequence":2,"node_ids":[],"dependencies":[],"prompt_fingerprints":[]})",
       "missing field `replay`"},
      {plan + "[5]}", "invalid type: integer `5`, expected a sequence"},
      {plan + "[[1]]}", "invalid type: integer `1`, expected a string"},
      {plan + "null}", "invalid type: null, expected a sequence"},
      {R"(["dynamic_workflow_replay_recorded",1,"r",2,"n","f","ok","replayed"])",
       "invalid length 7, expected struct variant KernelObservation::DynamicWorkflowReplayRecorded with 9 elements"},
      {R"({"kind":"dynamic_workflow_replay_recorded","turn":1,"run_id":"r","sequence":2,"node_id":"n","prompt_fingerprints":"f","status":"ok","replay":"x","result_digest":"d"})",
       "missing field `prompt_fingerprint`"},
      {R"({"kind":"nodes_rejected","turn":1,"node_index":0,"reason":""})", "ok"},
      {R"({"kind":"nodes_rejected","turn":1,"node_index":-1,"reason":""})", "invalid value: integer `-1`, expected u32"},
  });
}

// Tool gating and signal-queue records.
TEST(ObservationReader, GovernanceAndSignals) {
  same({R"({"kind":"tool_gated","turn":3,"call_id":"call-1","tool":"shell","reason":"requires approval"})",
        R"(["tool_gated",3,"call-1","shell","requires approval"])"},
       O{O::ToolGated{3, "call-1", "shell", "requires approval"}});
  // signals_pending needs turn and depth in both forms.
  same({R"({"kind":"signals_pending","turn":9,"depth":4})", R"(["signals_pending",9,4])"}, O{O::SignalsPending{9, 4}});
  // Prefix left open at attempt, so each case ends the record with its own attempt value.
  const std::string disposed = R"({"kind":"signal_delivery_disposed","turn":0,"operation_id":"op","delivery_id":"d1","signal_id":"s1","disposition":"later","queue_depth":1,"attempt":)";
  // An empty call id is accepted; id contents are not checked. attempt refuses -1 as u32.
  // signal_expired skips an unknown list member. A repeated known member, here depth, is refused
  // even when both values are valid.
  check({
      {R"({"kind":"tool_gated","turn":3,"call_id":"call-1","tool":"shell"})", "missing field `reason`"},
      {R"({"kind":"tool_gated","turn":3,"call_id":7,"tool":"shell","reason":""})", "invalid type: integer `7`, expected a string"},
      {R"({"kind":"tool_gated","turn":3,"call_id":"","tool":"shell","reason":""})", "ok"},
      {disposed + "1}", "ok"},
      {disposed + "-1}", "invalid value: integer `-1`, expected u32"},
      {R"(["signal_delivery_disposed",0,"op","d1",1,"s1","queue"])",
       "invalid length 6, expected struct variant KernelObservation::SignalDeliveryDisposed with 7 elements"},
      {R"({"kind":"signal_displaced","turn":2,"admitted_signal_id":"b","queue_depth":64})", "missing field `displaced_signal_id`"},
      {R"({"kind":"signal_expired","turn":2,"signal_id":"s1","queue_depth":0,"extra":[1,2]})", "ok"},
      {R"(["signals_pending",9])", "invalid length 1, expected struct variant KernelObservation::SignalsPending with 2 elements"},
      {R"({"kind":"signals_pending","turn":9,"depth":4,"depth":5})", "duplicate field `depth`"},
  });
}

// Budget, live-policy, cancellation, suspension, resumption and approval records.
TEST(ObservationReader, BudgetPolicyLifecycle) {
  // reservation_id is optional: absent, null and an array of three values all read empty; the
  // empty operation_id is kept as is.
  same({R"({"kind":"budget_exceeded","turn":3,"budget":"max_turns","operation_id":""})",
        R"({"kind":"budget_exceeded","turn":3,"budget":"max_turns","operation_id":"","reservation_id":null})",
        R"(["budget_exceeded",3,"max_turns",""])"},
       O{O::BudgetExceeded{3, "max_turns", "", std::nullopt}});
  // budget_usage_reported carries no turn, and tokens holds the u64 maximum exactly.
  same({R"({"kind":"budget_usage_reported","operation_id":"op","reservation_id":"r","tokens":18446744073709551615,"subagents":1,"rounds":2})"},
       O{O::BudgetUsageReported{"op", "r", 18446744073709551615u, 1, 2}});
  // The cancel reason takes the single-key map form, with null or {} as its unit value.
  same({R"({"kind":"operation_cancelled","turn":1,"operation_id":"op","reason":{"deadline":null}})",
        R"(["operation_cancelled",1,"op",{"deadline":{}}])"},
       O{O::OperationCancelled{1, "op", control::CancelReason::Deadline, {}}});
  // resumed needs only turn in the array; both lists after it default to empty.
  same({R"(["resumed",7])"}, O{O::Resumed{7, {}, {}}});
  // A second value fills the first list only.
  same({R"(["resumed",7,["c1"]])"}, O{O::Resumed{7, {"c1"}, {}}});
  // Places a cancel reason text in an otherwise complete record.
  auto cancelled = [](const std::string& reason) {
    return R"({"kind":"operation_cancelled","turn":1,"operation_id":"op","reason":)" + reason + "}";
  };
  // Each refusal names the member's own type: tokens is u64, subagents u32, and revision a u64
  // that refuses a numeric string. budget_usage_reported has no turn, so the given one is skipped
  // and operation_id is reported. The cancel reason list differs from the rollback list, so
  // `timeout` is refused here. suspended takes at most three values after its tag.
  check({
      {R"(["budget_exceeded",3,"max_turns"])", "invalid length 2, expected struct variant KernelObservation::BudgetExceeded with 4 elements"},
      {R"({"kind":"budget_exceeded","turn":3,"budget":"b","operation_id":"","reservation_id":null,"reservation_id":"r"})",
       "duplicate field `reservation_id`"},
      {R"({"kind":"budget_usage_reported","operation_id":"op","reservation_id":"r","tokens":-1,"subagents":1,"rounds":2})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"budget_usage_reported","operation_id":"op","reservation_id":"r","tokens":1,"subagents":4294967296,"rounds":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"budget_usage_reported","operation_id":"op","reservation_id":"r","tokens":1,"subagents":1})", "missing field `rounds`"},
      {R"({"kind":"budget_usage_reported","turn":1})", "missing field `operation_id`"},
      {R"({"kind":"live_policy_changed","turn":1,"policy":"governance","revision":"2"})", "invalid type: string \"2\", expected u64"},
      {cancelled(R"("timeout")"), "unknown variant `timeout`, expected one of `user`, `deadline`, `lease_lost`, `host_shutdown`"},
      {cancelled("{}"), "invalid value: map, expected map with a single key"},
      {cancelled(R"({"user":1})"), "invalid type: integer `1`, expected unit"},
      {cancelled("0"), "invalid type: integer `0`, expected string or map"},
      {R"({"kind":"operation_cancelled","turn":1,"operation_id":"op","reason":"user","pending_call_ids":null})",
       "invalid type: null, expected a sequence"},
      {R"(["suspended",2,"ask_user",["c1"],"x"])", "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":"suspended","turn":2,"reason":"ask_user","note":{"a":1}})", "ok"},
      {R"({"kind":"approval_resolution_failed","turn":4})", "missing field `error`"},
  });
}

// Memory writes, validation and write failures, queries, recalls and promotion suggestions.
TEST(ObservationReader, Memory) {
  // Scope reads as an object or a two-value array, memory_kind as a string or single-key map; the
  // empty tenant_id is kept.
  same({R"({"kind":"memory_written","turn":3,"record_id":"r-1","scope":{"tenant_id":"","namespace":"b-1"},"memory_kind":"project","name":"notes","size_bytes":120})",
        R"(["memory_written",3,"r-1",["","b-1"],{"project":null},"notes",120])"},
       O{O::MemoryWritten{3, "r-1", MemoryScope{"", "b-1"}, control::MemoryKind::Project, "notes", 120}});
  // A recall list may mix array and object entries; recall_count holds the u64 maximum exactly.
  same({R"({"kind":"memory_recalled","turn":1,"scope":["t","n"],"recalls":[["r",18446744073709551615,2],{"record_id":"s","recall_count":0,"last_recalled_at":1}]})"},
       O{O::MemoryRecalled{1, MemoryScope{"t", "n"}, {{"r", 18446744073709551615u, 2}, {"s", 0, 1}}}});
  // Wraps a scope value in a memory_query_failed record whose other members are valid.
  auto scope = [](const std::string& s) {
    return R"({"kind":"memory_query_failed","turn":1,"query":"q","error":"e","scope":)" + s + "}";
  };
  // Wraps a recalls value in a memory_recalled record.
  auto recalls = [](const std::string& r) {
    return R"({"kind":"memory_recalled","turn":1,"scope":["t","n"],"recalls":)" + r + "}";
  };
  // Wraps a memory_kind value in a memory_written record, with the kind last.
  auto written_kind = [](const std::string& k) {
    return R"({"kind":"memory_written","turn":3,"record_id":"r","scope":["t","n"],"name":"n","size_bytes":1,"memory_kind":)" + k + "}";
  };
  // Prefix left open after query, so cases add requested_k and the flag and close the record.
  const std::string queried = R"({"kind":"memory_queried","turn":1,"scope":["t","n"],"query":"q")";
  // requested_k is usize and refuses -1 and 2.0; the flag must be a real boolean. memory_queried
  // skips unknown members, while scope and recall entries refuse any name outside their own, so
  // the same `note` passes in one place and fails in the other. A memory_kind map needs a unit
  // value, and an empty list is a sequence, not unit.
  check({
      {R"({"kind":"memory_written","turn":3,"record_id":"r","scope":["t","n"],"memory_kind":"user","name":"n"})", "missing field `size_bytes`"},
      {R"({"kind":"memory_written","turn":3,"scope":["t","n"],"memory_kind":"user","size_bytes":1})", "missing field `record_id`"},
      {R"(["memory_validation_failed",1,"notes"])", "invalid length 2, expected struct variant KernelObservation::MemoryValidationFailed with 3 elements"},
      {R"(["memory_write_failed",1,"r","e","x"])", "invalid length 4, expected 3 elements in sequence"},
      {queried + R"(,"requested_k":-1,"requires_async_response":false})", "invalid value: integer `-1`, expected usize"},
      {queried + R"(,"requested_k":2.0,"requires_async_response":false})", "invalid type: floating point `2.0`, expected usize"},
      {queried + R"(,"requested_k":2,"requires_async_response":1})", "invalid type: integer `1`, expected a boolean"},
      {queried + R"(,"requested_k":2,"requires_async_response":null})", "invalid type: null, expected a boolean"},
      {queried + R"(,"requested_k":2,"requires_async_response":true,"note":1})", "ok"},
      // The strict records refuse what they do not name.
      {scope(R"({"tenant_id":"t","namespace":"n","note":1})"), "unknown field `note`, expected `tenant_id` or `namespace`"},
      {scope(R"({"tenant_id":"t","tenant_id":"t"})"), "duplicate field `tenant_id`"},
      {scope(R"({"namespace":"n"})"), "missing field `tenant_id`"},
      {scope(R"(["t"])"), "invalid length 1, expected struct MemoryScope with 2 elements"},
      {scope(R"(["t","n","x"])"), "invalid length 3, expected 2 elements in sequence"},
      {scope(R"(["t",1])"), "invalid type: integer `1`, expected a string"},
      {scope("null"), "invalid type: null, expected struct MemoryScope"},
      {recalls("null"), "invalid type: null, expected a sequence"},
      {recalls("[]"), "ok"},
      {recalls(R"([["r",1]])"), "invalid length 2, expected struct MemoryRecallLifecycle with 3 elements"},
      {recalls(R"([["r",1,2,3]])"), "invalid length 4, expected 3 elements in sequence"},
      {recalls(R"([{"record_id":"r","recall_count":1,"last_recalled_at":2,"note":1}])"),
       "unknown field `note`, expected one of `record_id`, `recall_count`, `last_recalled_at`"},
      {recalls(R"([{"record_id":"r","last_recalled_at":2}])"), "missing field `recall_count`"},
      {recalls(R"([["r",-1,2]])"), "invalid value: integer `-1`, expected u64"},
      {recalls(R"([["r",1.5,2]])"), "invalid type: floating point `1.5`, expected u64"},
      {recalls(R"([5])"), "invalid type: integer `5`, expected struct MemoryRecallLifecycle"},
      {R"({"kind":"memory_recalled","turn":1,"scope":["t","n"]})", "missing field `recalls`"},
      {R"({"kind":"promotion_suggested","turn":1,"record_id":"r","recall_count":-1})", "invalid value: integer `-1`, expected u64"},
      {written_kind(R"("team")"), "unknown variant `team`, expected one of `user`, `feedback`, `project`, `reference`"},
      {written_kind("{}"), "invalid value: map, expected map with a single key"},
      {written_kind(R"({"user":[]})"), "invalid type: sequence, expected unit"},
      {written_kind("3"), "invalid type: integer `3`, expected string or map"},
  });
}

// Page-out archiving, payload residency and load failures, and published effect references.
TEST(ObservationReader, PageOutPayloadPublished) {
  // The array's null fills summary, which must be spelled; the last position may be absent or null
  // and reads empty.
  same({R"({"kind":"page_out_archived","turn":7,"action":"context_collapse","tier":"semantic","message_count":12})",
        R"(["page_out_archived",7,"context_collapse",null,"semantic",12])", R"(["page_out_archived",7,"context_collapse",null,"semantic",12,null])"},
       O{O::PageOutArchived{7, CompactionAction::ContextCollapse, std::nullopt, "semantic", 12, std::nullopt}});
  // A sixth value after the tag fills the last optional position.
  same({R"(["page_out_archived",7,"context_collapse",null,"semantic",12,"a-9"])"},
       O{O::PageOutArchived{7, CompactionAction::ContextCollapse, std::nullopt, "semantic", 12, "a-9"}});
  // from and the member after to are optional and can be left out of the object; the array spells
  // them as null on either side of to.
  same({R"({"kind":"payload_residency_changed","turn":2,"handle_id":"handle-1","to":"resident","original_size":2048})",
        R"(["payload_residency_changed",2,"handle-1",null,"resident",null,2048])"},
       O{O::PayloadResidencyChanged{2, "handle-1", std::nullopt, "resident", std::nullopt, 2048}});
  // step_published_effects has no turn; effects mix object and array entries, and the kind text is
  // kept as given.
  same({R"({"kind":"step_published_effects","effects":[{"effect_id":"e1","kind":"call_provider"},["e2","execute_tools"]]})"},
       O{O::StepPublishedEffects{{{"e1", "call_provider"}, {"e2", "execute_tools"}}}});
  // Wraps an effects value in a step_published_effects record.
  auto effects = [](const std::string& list) { return R"({"kind":"step_published_effects","effects":)" + list + "}"; };
  // A bad action is refused before missing members are noticed, and action cannot be null.
  // Positions 2 and 4 of payload_residency_changed are defaulted, so arrays of two or three values
  // report 3 and one of four reports 5; to cannot be null. Effect entries refuse unknown names,
  // need both members and refuse a repeated kind, yet empty ids and unknown kind texts are
  // accepted.
  check({
      {R"(["page_out_archived",7,"context_collapse"])", "invalid length 2, expected struct variant KernelObservation::PageOutArchived with 6 elements"},
      {R"(["page_out_archived",7,"context_collapse",null,"semantic",12,null,1])", "invalid length 7, expected 6 elements in sequence"},
      {R"({"kind":"page_out_archived","turn":7,"action":"none","tier":"t","message_count":1,"summary":5})", "invalid type: integer `5`, expected a string"},
      {R"({"kind":"page_out_archive_failed","turn":7,"action":"none","tier":"t","message_count":1})", "missing field `error`"},
      {R"({"kind":"page_out_archive_failed","turn":7,"tier":"t","message_count":1,"error":"e"})", "missing field `action`"},
      {R"({"kind":"page_out_archive_failed","turn":7,"action":"compact"})",
       "unknown variant `compact`, expected one of `none`, `snip_compact`, `micro_compact`, `context_collapse`, `auto_compact`"},
      {R"({"kind":"page_out_archive_failed","turn":7,"action":null})", "invalid type: null, expected string or map"},
      // Defaulted members before required ones: the length names the missing position.
      {R"(["payload_residency_changed",2,"handle-1"])",
       "invalid length 3, expected struct variant KernelObservation::PayloadResidencyChanged with 6 elements"},
      {R"(["payload_residency_changed",2,"handle-1","paged_out"])",
       "invalid length 3, expected struct variant KernelObservation::PayloadResidencyChanged with 6 elements"},
      {R"(["payload_residency_changed",2,"handle-1","resident","paged_out"])",
       "invalid length 5, expected struct variant KernelObservation::PayloadResidencyChanged with 6 elements"},
      {R"({"kind":"payload_residency_changed","turn":2,"handle_id":"h","from":null,"from":"x"})", "duplicate field `from`"},
      {R"({"kind":"payload_residency_changed","turn":2,"handle_id":"h","to":"t","original_size":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"kind":"payload_residency_changed","turn":2,"handle_id":"h","to":"t","original_size":18446744073709551615})", "ok"},
      {R"({"kind":"payload_residency_changed","turn":2,"handle_id":"h","to":null})", "invalid type: null, expected a string"},
      {R"({"kind":"payload_residency_changed","turn":2,"handle_id":"h","from":3})", "invalid type: integer `3`, expected a string"},
      {R"({"kind":"payload_load_failed","turn":1,"handle_id":"handle-1"})", "missing field `error`"},
      {effects("[]"), "ok"},
      {R"({"kind":"step_published_effects"})", "missing field `effects`"},
      {R"(["step_published_effects"])", "invalid length 0, expected struct variant KernelObservation::StepPublishedEffects with 1 element"},
      {R"(["step_published_effects",[],[]])", "invalid length 2, expected 1 element in sequence"},
      {effects(R"([{"effect_id":"e1","kind":"call_provider","note":1}])"), "unknown field `note`, expected `effect_id` or `kind`"},
      {effects(R"([{"kind":"call_provider"}])"), "missing field `effect_id`"},
      {effects(R"([{}])"), "missing field `effect_id`"},
      {effects(R"([{"effect_id":"e"}])"), "missing field `kind`"},
      {effects(R"([{"kind":"a","kind":"b"}])"), "duplicate field `kind`"},
      {effects(R"([["e1"]])"), "invalid length 1, expected struct PublishedEffectRef with 2 elements"},
      {effects(R"([["e1","call_provider","x"]])"), "invalid length 3, expected 2 elements in sequence"},
      {effects("null"), "invalid type: null, expected a sequence"},
      {effects(R"(["e1"])"), "invalid type: string \"e1\", expected struct PublishedEffectRef"},
      {effects(R"([["e1",1]])"), "invalid type: integer `1`, expected a string"},
      {effects(R"([{"effect_id":"","kind":"no_such_kind"}])"), "ok"},
  });
}

// Every kind the writer produces reads back to the observation it was written from.
TEST(ObservationReader, WrittenObservationsReadBack) {
  // Optional members set, extreme values such as the u64 maximum and a negative rho_after, and
  // nested reasons, so the writer's output must carry every member the reader expects.
  std::vector<O> all = {
      O{O::Compressed{0, CompactionAction::None, -1.5, "s", 1, 18446744073709551615u}},
      O{O::ContextBudgetExceeded{1, OverflowKind::ProtectedTail, 2, 3}},
      O{O::KnowledgeBudgetExceeded{1, 2, 3}},
      O{O::ControlRequestRejected{1, "op", "sub", "r"}},
      O{O::SkillAdmitted{1, "s", 4}},
      O{O::CapabilityChanged{1, {"Tool:a"}, {"Skill:b"}, "mount", "id", "v", "by", "why"}},
      O{O::MilestoneBlocked{1, "p", "r"}},
      O{O::CheckpointTaken{1, 2}},
      O{O::RepeatFuseTripped{1, "s", 2, "deny"}},
      O{O::CriteriaGateFired{1, {"a", "b"}}},
      O{O::AgentProcessChanged{1, "a", "p", "r", "i", "c", "s", {"x"}, "completed"}},
      O{O::ChildSupervised{1, "t", 2, "retry", "r", true, false}},
      O{O::WorkflowSpawnFailed{1, "e"}},
      O{O::AgentPreempted{1, {"a"}, "r"}},
      O{O::WorkflowNodesSubmitted{1, 2, 3, "sub"}},
      O{O::DynamicWorkflowReplayRecorded{1, "r", 2, "n", "f", "s", "x", "d", "t"}},
      O{O::NodesRejected{1, 2, "r"}},
      O{O::SignalDeliveryDisposed{1, "op", "d", 2, "s", "queue", 3}},
      O{O::SignalDisplaced{1, "a", "b", 2}},
      O{O::SignalExpired{1, "s", 2}},
      O{O::BudgetExceeded{1, "b", "op", "res"}},
      O{O::LivePolicyChanged{1, "p", 18446744073709551615u}},
      O{O::Suspended{1, "r", {"c"}}},
      O{O::Resumed{1, {"a"}, {"d"}}},
      O{O::ApprovalResolutionFailed{1, "e"}},
      O{O::MemoryValidationFailed{1, "r", "e"}},
      O{O::MemoryWriteFailed{1, "r", "e"}},
      O{O::MemoryQueried{1, MemoryScope{"t", "n"}, "q", 18446744073709551615u, true}},
      O{O::MemoryQueryFailed{1, MemoryScope{"t", "n"}, "q", "e"}},
      O{O::PromotionSuggested{1, "r", 3}},
      O{O::PageOutArchiveFailed{1, CompactionAction::MicroCompact, "t", 2, "e"}},
      O{O::PayloadResidencyChanged{1, "h", "paged_out", "resident", "ref", 2}},
      O{O::PayloadLoadFailed{1, "h", "e"}},
      O{O::Rollbacked{1, 2, RollbackReason{RollbackReason::GovernanceDenied{"t", "r"}}}},
      O{O::Rollbacked{1, 2, RollbackReason{RollbackReason::MalformedReplay{"r"}}}},
      O{O::Rollbacked{1, 2, RollbackReason{RollbackReason::UserInterrupt{}}}},
  };
  // The step keeps its default disposition; only the observations are set.
  PlannedStep step;
  step.observations = all;
  // Writes the step with planned_step_json and reads the text back with the reader used above.
  const std::string text = planned_step_json(step);
  auto back = PlannedStep::deserialize(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Compares the whole step, so a lost or altered member in any observation fails, as does any
  // change to the default disposition.
  EXPECT_EQ(back.value(), step);
}

}  // namespace
}  // namespace kernel::projection
