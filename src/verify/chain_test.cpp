/*
 * Tests the chain rules and split_effect_id on journals from testing_journal, on records sealed by
 * a small helper and on hand-made damaged records. record() seals with a fixed step digest and, by
 * default, the input "x". The tests show that input does not decode as a host input, so such
 * records make C1 refuse a genesis and C4 count an unreadable input. Most checks compare whole
 * rule details, so any change of wording in the rules must be mirrored here. rules_of renders all
 * four rules so a whole segment can be compared at once.
 */
#include "verify/chain.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "verify/evidence.hpp"
#include "verify/test_journal.hpp"

namespace kernel::verify {
namespace {

using wire::Digest;
using wire::KernelRecord;

// Input ids default to in-<step>, so records at different steps never collide for C2 unless an id
// is passed.
KernelRecord record(std::uint64_t step, std::optional<Digest> previous, std::string input_id = "",
                    std::string op = "op", std::string input = "x") {
  if (input_id.empty()) input_id = "in-" + std::to_string(step);
  return wire::seal_record(*wire::OperationId::make(op), *wire::InputId::make(input_id), step, std::move(previous),
                           std::move(input), Digest::of_bytes("step"))
      .record;
}

// No input id or digests are set here, so the entry's links are unverifiable and C2 skips it
// unless a test fills them in.
DamagedRecord damaged(std::uint64_t ordinal, std::optional<std::uint64_t> step, bool corrupted = false) {
  DamagedRecord d;
  d.ordinal = ordinal;
  d.step_seq = step;
  d.operation_id = "op";
  d.reason = corrupted ? "record_corrupted: body hashes wrong" : "malformed_envelope: record does not decode";
  d.corrupted = corrupted;
  return d;
}

std::string rules_of(const ChainOutcome& c) {
  std::string out;
  for (const RuleOutcome& r : c.segment.rules) out += r.rule + " " + std::string(rule_status_name(r.status)) + ": " + r.detail + "\n";
  return out;
}

// Index 0 to 3 is C1 to C4; at() throws rather than reading past the list.
const RuleOutcome& rule(const ChainOutcome& c, std::size_t i) { return c.segment.rules.at(i); }

TEST(SplitEffectId, Table) {
  struct Case {
    const char* id;
    std::optional<std::pair<std::string, std::uint64_t>> expected;
  };
  // The cases show the operation may itself contain ':step:' and may be empty. The step must be a
  // whole unsigned 64-bit decimal with an optional plus, and the text after ':effect:' is not
  // checked. Overflow past UINT64_MAX, a minus sign, no digits, trailing characters or missing
  // parts all reject.
  const std::vector<Case> cases = {
      {"op:step:3:effect:0", std::pair<std::string, std::uint64_t>{"op", 3}},
      {"a:step:b:step:7:effect:x", std::pair<std::string, std::uint64_t>{"a:step:b", 7}},
      {"op:step:+4:effect:", std::pair<std::string, std::uint64_t>{"op", 4}},
      {":step:18446744073709551615:effect:1", std::pair<std::string, std::uint64_t>{"", UINT64_MAX}},
      {"op:step:18446744073709551616:effect:1", std::nullopt},
      {"op:step:-1:effect:0", std::nullopt},
      {"op:step::effect:0", std::nullopt},
      {"op:step:+:effect:0", std::nullopt},
      {"op:step:1x:effect:0", std::nullopt},
      {"op:3:effect:0", std::nullopt},
      {"op:step:3", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = split_effect_id(c.id);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.id;
    if (got) {
      // Converting to std::string lets the pair compare with the expected one whatever string type
      // the split returns.
      EXPECT_EQ(std::make_pair(std::string(got->first), got->second), *c.expected) << c.id;
    }
  }
}

TEST(ChainRules, EmptyRun) {
  ChainOutcome c = verify_record_chain("op", {});
  EXPECT_EQ(rules_of(c),
            "C1 degraded: no records in this segment\n"
            "C2 pass: 0 unique input(s), 0 idempotent retry hit(s), no divergent duplicates\n"
            "C3 degraded: no records in this segment\n"
            "C4 pass: 0 launch(es), every (task_id, attempt_id) pair unique, every spawn resolution names an earlier "
            "step of this operation\n");
  // No records means no replay, so no evidence.
  EXPECT_FALSE(c.replan);
}

// Full mode stops at the first refused link; C3 is then not attempted.
TEST(ChainRules, FullModeRefusals) {
  // r1 and r3 each name their predecessor's digest, so the step-gap case fails only on step
  // continuity.
  const std::vector<KernelRecord> j = testing_journal::agent_journal();
  const KernelRecord& g = j[0];
  const KernelRecord r1 = record(1, g.record_digest);
  const KernelRecord r3 = record(3, r1.record_digest);
  struct Case {
    const char* name;
    std::vector<JournalEntry> run;
    std::string c1;
  };
  // Each expected text is a prefix of the detail, checked with rfind at 0. The pruned prefix
  // starts at step 1 but is judged as first. The duplicate makes the second j[1] follow the first,
  // whose digest is not the head it names. The genesis built with input x fails on that input.
  const std::vector<Case> cases = {
      {"step gap", {g, r1, r3}, "transaction_conflict: record op is step 3, but its predecessor is step 1"},
      {"pruned prefix", {j[1], j[2]},
       "transaction_conflict: record op step 1 expects head " + g.record_digest.str() + ", but the operation has no head"},
      {"duplicate record", {j[0], j[1], j[1], j[2]},
       "transaction_conflict: record op step 1 expects head " + g.record_digest.str() + ", but the head is " +
           j[1].record_digest.str()},
      // A genesis whose stored input is not a host input.
      {"genesis input", {record(0, std::nullopt)}, "malformed_envelope: canonical input does not decode"},
  };
  for (const Case& c : cases) {
    ChainOutcome out = verify_record_chain("op", c.run);
    EXPECT_EQ(rule(out, 0).status, RuleStatus::Fail) << c.name;
    EXPECT_EQ(rule(out, 0).detail.rfind(c.c1, 0), 0u) << c.name << ": " << rule(out, 0).detail;
    EXPECT_EQ(rule(out, 2).detail, "C1 failed; a re-plan over a broken chain would only re-report that break") << c.name;
    EXPECT_EQ(rule(out, 2).status, RuleStatus::Degraded);
  }
  // The same record twice is one idempotent hit for C2.
  EXPECT_EQ(rule(verify_record_chain("op", {j[0], j[1], j[1], j[2]}), 1).detail,
            "3 unique input(s), 1 idempotent retry hit(s), no divergent duplicates");
}

// Partial mode: unverifiable links are counted, surviving links still checked.
TEST(ChainRules, PartialMode) {
  const std::vector<KernelRecord> j = testing_journal::agent_journal();
  const KernelRecord &g = j[0], &a1 = j[1], &a2 = j[2];
  {
    // A damaged record between steps 0 and 2: two unverifiable links, no problem.
    ChainOutcome c = verify_record_chain("op", {a2, damaged(5, 1), g});
    EXPECT_EQ(c.segment.hops, 3u);
    ASSERT_EQ(c.segment.degraded_hops.size(), 1u);
    EXPECT_EQ(c.segment.degraded_hops[0], (DegradedHop{5, 1, "malformed_envelope: record does not decode"}));
    EXPECT_EQ(rule(c, 0).status, RuleStatus::Degraded);
    EXPECT_EQ(rule(c, 0).detail,
              "partial chain: every surviving link verified, 2 link(s) unverifiable across degraded hop(s)");
    EXPECT_EQ(rule(c, 2).detail, "re-plan requires complete records; this segment has degraded hops");
    EXPECT_EQ(rule(c, 3).status, RuleStatus::Degraded);
    EXPECT_EQ(rule(c, 3).detail, "0 launch(es) checked; 1 degraded hop(s) and 0 unreadable input(s) could hide further launches");
    EXPECT_FALSE(c.replan);
  }
  {
    // Without its step it sorts last; 0 and 2 become neighbours: both findings and the link refusal.
    ChainOutcome c = verify_record_chain("op", {g, a2, damaged(1, std::nullopt)});
    EXPECT_EQ(rule(c, 0).detail,
              "hop at step 2 expects head " + a1.record_digest.str() + ", but its predecessor's digest is " +
                  g.record_digest.str() + "; hop is step 2, but its predecessor is step 0; transaction_conflict: record op "
                  "step 2 expects head " + a1.record_digest.str() + ", but the head is " + g.record_digest.str());
  }
  {
    // A corrupted record's reason heads the problems; the first decoded entry is checked alone.
    ChainOutcome c = verify_record_chain("op", {a2, damaged(4, 3, true)});
    EXPECT_EQ(rule(c, 0).status, RuleStatus::Fail);
    EXPECT_EQ(rule(c, 0).detail, "record_corrupted: body hashes wrong; transaction_conflict: record op step 2 expects head " +
                                     a1.record_digest.str() + ", but the operation has no head");
  }
  {
    // Ties: a decoded record before a damaged one of the same step, unless that one has ordinal 0.
    ChainOutcome c = verify_record_chain("op", {damaged(3, 2), damaged(2, 2), a2});
    EXPECT_EQ(c.segment.degraded_hops[0].ordinal, 2u);
    EXPECT_EQ(c.segment.degraded_hops[1].ordinal, 3u);
    // The decoded record comes first and is checked alone; an ordinal-0 damaged record
    // keeps its evidence place before it.
    EXPECT_EQ(rule(c, 0).detail.rfind("transaction_conflict: record op step 2 expects head", 0), 0u) << rule(c, 0).detail;
    // Both keys are (2,0), so the damaged entry stays first. Its missing digest makes the head
    // unverifiable, leaving only the equal-step finding, and no alone-check runs because the first
    // entry is damaged.
    ChainOutcome first = verify_record_chain("op", {damaged(0, 2), a2});
    EXPECT_EQ(rule(first, 0).detail, "hop is step 2, but its predecessor is step 2");
  }
}

TEST(ChainRules, IdempotentRetries) {
  // a and b share the input id "same" but are sealed at different steps, so their digests differ
  // and C2 fails.
  const KernelRecord a = record(0, std::nullopt, "same");
  const KernelRecord b = record(1, a.record_digest, "same");
  // no_digest is uncomparable and adds no unique input; with_digest repeats a's input and digest,
  // giving one hit.
  DamagedRecord no_digest = damaged(7, 2);
  no_digest.input_id = "other";
  DamagedRecord with_digest = damaged(8, 3);
  with_digest.input_id = "same";
  with_digest.record_digest = a.record_digest.str();
  EXPECT_EQ(rule(verify_record_chain("op", {a, b}), 1).detail,
            "input same produced two different records (" + a.record_digest.str() + " and " + b.record_digest.str() +
                "); a retry must reach the same record");
  ChainOutcome c = verify_record_chain("op", {a, no_digest, with_digest});
  EXPECT_EQ(rule(c, 1).status, RuleStatus::Degraded);
  EXPECT_EQ(rule(c, 1).detail, "1 unique input(s), 1 idempotent retry hit(s); 1 degraded hop(s) could not be compared");
}

// A real operation: every rule passes and the re-plan evidence names its effects.
TEST(ChainRules, RealOperationPasses) {
  const std::vector<KernelRecord> journal = testing_journal::agent_journal();
  // Fed in reverse, so the pass depends on the sort restoring step order.
  std::vector<JournalEntry> run(journal.rbegin(), journal.rend());
  ChainOutcome c = verify_record_chain("op", run);
  EXPECT_EQ(rules_of(c),
            "C1 pass: 3 record(s), genesis " + journal[0].record_digest.str() + ", every link verified\n"
            "C2 pass: 3 unique input(s), 0 idempotent retry hit(s), no divergent duplicates\n"
            "C3 pass: re-planned 3 record(s) from genesis; every durable record digest reproduced\n"
            "C4 pass: 0 launch(es), every (task_id, attempt_id) pair unique, every spawn resolution names an earlier "
            "step of this operation\n");
  ASSERT_TRUE(c.replan);
  // The tip is the highest step, 2; step 1 resolves op:step:1:effect:0 with a provider completion.
  EXPECT_EQ(c.replan->tip_step, 2u);
  EXPECT_EQ(c.replan->published_effects.count("op:step:1:effect:0"), 1u);
  EXPECT_EQ(c.replan->resolutions.at("op:step:1:effect:0"), ResolutionClass::ProviderCompleted);
}

// A record whose step digest was altered and resealed links fine but does not re-plan.
TEST(ChainRules, ReplanDivergence) {
  std::vector<KernelRecord> journal = testing_journal::agent_journal();
  KernelRecord& last = journal[2];
  // Resealing with another step digest yields a self-consistent record whose head still links, so
  // only the replay notices.
  last = wire::seal_record(last.operation_id, last.input_id, last.step_seq, last.previous_record_digest,
                           last.canonical_input, Digest::of_bytes("another plan"))
             .record;
  ChainOutcome c = verify_record_chain("op", {journal.begin(), journal.end()});
  EXPECT_EQ(rule(c, 0).status, RuleStatus::Pass);
  EXPECT_EQ(rule(c, 2).status, RuleStatus::Fail);
  EXPECT_EQ(rule(c, 2).detail.rfind("record_corrupted: replaying the transition at step 2 produced record digest", 0), 0u)
      << rule(c, 2).detail;
  EXPECT_FALSE(c.replan);
}

TEST(ChainRules, LaunchClaims) {
  // A workflow root publishes its spawn; the re-plan knows the effect.
  const std::vector<KernelRecord> journal = testing_journal::workflow_journal();
  ASSERT_GE(journal.size(), 2u);
  // The first two workflow records form a complete chain that replays, and its evidence includes
  // the spawn's effect.
  ChainOutcome c = verify_record_chain("op", {journal.begin(), journal.begin() + 2});
  EXPECT_EQ(rule(c, 2).status, RuleStatus::Pass) << rule(c, 2).detail;
  ASSERT_TRUE(c.replan);
  EXPECT_EQ(c.replan->published_effects.count("op:step:1:effect:0"), 1u);
  // The same resolution claimed for another operation, at its own step, twice.
  auto claim = [&](std::string op, std::uint64_t step, std::string effect_id, int copies) {
    std::string attempts;
    for (int i = 0; i < copies; ++i)
      attempts += std::string(i ? "," : "") + R"({"attempt_id":"a","outcome":{"status":"started"},"task_id":"t"})";
    const std::string input = R"({"input":{"effect_id":")" + effect_id +
                              R"(","kind":"resolve_effect","outcome":{"result":{"attempts":[)" + attempts +
                              R"(],"kind":"tasks_spawned"},"status":"succeeded"}},"input_id":"in-)" +
                              std::to_string(step) + R"(","observed_at_ms":"5","operation_id":")" + op + R"("})";
    return record(step, Digest::of_bytes("p"), "in-" + std::to_string(step), op, input);
  };
  struct Case {
    KernelRecord r;
    std::string expected;
  };
  // Two attempts at step 5 naming a step-5 effect give, in claim order, the effect finding, the
  // repeated pair, then the effect finding again.
  const std::vector<Case> cases = {
      {claim("op", 5, "op:step:5:effect:0", 2),
       "task t launch resolved at step 5 names an effect published at step 5 \xE2\x80\x94 the resolution precedes the "
       "publication; task t attempt a launched at steps 5 and 5; the launch token is derived from that pair, so a "
       "repeated pair is a reused LaunchToken; task t launch resolved at step 5 names an effect published at step 5 "
       "\xE2\x80\x94 the resolution precedes the publication"},
      {claim("op", 5, "other:step:1:effect:0", 1),
       "task t launch at step 5 resolves effect other:step:1:effect:0 of another operation \xE2\x80\x94 causation "
       "cannot cross operations"},
      {claim("op", 5, "free-form", 1),
       "task t launch at step 5 names effect free-form, which is not in the `operation:step:N:effect:M` vocabulary"},
  };
  for (const Case& k : cases) {
    ChainOutcome out = verify_record_chain("op", {k.r});
    EXPECT_EQ(rule(out, 3).status, RuleStatus::Fail);
    EXPECT_EQ(rule(out, 3).detail, k.expected);
  }
  // An unreadable input degrades C4.
  EXPECT_EQ(rule(verify_record_chain("op", {record(0, std::nullopt)}), 3).detail,
            "0 launch(es) checked; 0 degraded hop(s) and 1 unreadable input(s) could hide further launches");
}

}  // namespace
}  // namespace kernel::verify
