/*
 * Tests the checkpoint rules against a small agent journal from the test helpers. Hand-built
 * facts, each changing one field of a checkpoint that covers step 2 from base step 1, pin the
 * exact C5a text with no strict replay and with each kind of strict result. Table rows pin C5b's
 * ledger and pending-effect checks. Further tests cover when strict_replay skips, and a full
 * evidence run in which a checkpoint the kernel wrote passes both rules while a resealed copy with
 * one changed field fails the strict state comparison.
 */
#include "verify/anchor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checkpoint/candidate.hpp"
#include "json/decode.hpp"
#include "verify/evidence.hpp"
#include "verify/test_journal.hpp"

namespace kernel::verify {
namespace {

using wire::KernelRecord;

// Rule, status name and detail go into one string, so one comparison checks all three.
std::string show(const RuleOutcome& r) { return r.rule + " " + std::string(rule_status_name(r.status)) + ": " + r.detail; }

// A checkpoint of the agent journal covering step 1 with step 2 in its bounded tail.
CheckpointFacts facts_of(const std::vector<KernelRecord>& j) {
  // The anchored row passing shows that j holds the records of steps 0, 1 and 2 at indices 0 to 2;
  // the facts index j directly and need at least three records.
  CheckpointFacts c;
  c.operation_id = "op";
  c.genesis_digest = j[0].record_digest.str();
  c.base_step_seq = 1;
  c.base_record_digest = j[1].record_digest.str();
  c.through_step_seq = 2;
  c.covered_transaction_head_digest = j[2].record_digest.str();
  c.tail_inputs = {{2, j[2].record_digest.str()}};
  // Only the strict-replay comparisons read the state digest.
  c.state_digest = "sha256:state";
  return c;
}

TEST(CheckpointAnchor, Table) {
  const std::vector<KernelRecord> j = testing_journal::agent_journal();
  // Dropping the first record removes step 0, which the rule reads as a pruned prefix while the
  // other anchors still pass.
  const std::vector<KernelRecord> pruned(j.begin() + 1, j.end());
  const std::string dash = "\xE2\x80\x94";
  struct Case {
    const char* name;
    CheckpointFacts c;
    const std::vector<KernelRecord>* records;
    std::string expected;
  };
  CheckpointFacts other_genesis = facts_of(j);
  other_genesis.genesis_digest = "sha256:g";
  // The extra tail entry at step 7 has no record; the degradation it adds is hidden by the genesis
  // failure, as the case name says.
  other_genesis.tail_inputs.push_back({7, "sha256:t"});
  CheckpointFacts bad_head = facts_of(j);
  bad_head.covered_transaction_head_digest = "sha256:h";
  CheckpointFacts bad_base = facts_of(j);
  bad_base.base_record_digest = "sha256:b";
  CheckpointFacts same_base = facts_of(j);
  // With the base at the covered step, the wrong base digest is never compared, so this case still
  // passes.
  same_base.base_step_seq = 2;
  same_base.base_record_digest = "sha256:b";
  same_base.tail_inputs.clear();
  CheckpointFacts bad_tail = facts_of(j);
  // Step 1's digest disagrees, which fails; step 9 has no record, which degrades, and that
  // degradation is hidden by the failure.
  bad_tail.tail_inputs = {{1, "sha256:t"}, {9, "sha256:u"}};
  CheckpointFacts far = facts_of(j);
  // Covering step 5, where the journal has no record, turns the head check into a degradation; the
  // cleared tail adds no tail finding.
  far.through_step_seq = 5;
  far.tail_inputs.clear();
  const std::vector<Case> cases = {
      {"no segment", facts_of(j), nullptr,
       "C5a degraded: checkpoint names operation op; the journal holds no segment for it, so no anchor can be checked"},
      {"anchored", facts_of(j), &j,
       "C5a pass: genesis digest anchored; covered head anchored at step 2; 1 bounded-tail entries reconcile with the journal"},
      {"another chain (hides the pruned interval)", other_genesis, &j,
       "C5a fail: the journal's genesis record hashes to " + j[0].record_digest.str() +
           ", but the checkpoint binds genesis sha256:g " + dash + " this checkpoint was captured on another chain"},
      {"covered head", bad_head, &j,
       "C5a fail: the journal record at the covered step 2 hashes to " + j[2].record_digest.str() +
           ", but the checkpoint's covered head is sha256:h"},
      {"tail base", bad_base, &j,
       "C5a fail: the journal record at the tail base step 1 hashes to " + j[1].record_digest.str() +
           ", but the checkpoint anchors its tail on sha256:b"},
      {"base equals covered step", same_base, &j, "C5a pass: genesis digest anchored; covered head anchored at step 2"},
      {"bounded tail", bad_tail, &j,
       "C5a fail: the journal record at step 1 disagrees with the checkpoint's bounded tail (journal " +
           j[1].record_digest.str() + ", checkpoint sha256:t)"},
      {"pruned prefix", facts_of(j), &pruned,
       "C5a degraded: the genesis record is not in the journal (pruned prefix); the identity anchor is unverifiable; "
       "covered head anchored at step 2; 1 bounded-tail entries reconcile with the journal"},
      {"pruned interval", far, &j,
       "C5a degraded: no journal record at the covered step 5; the covered head is unverifiable; genesis digest anchored"},
  };
  for (const Case& k : cases) EXPECT_EQ(show(check_checkpoint_anchor(k.c, k.records, nullptr)), k.expected) << k.name;

  CheckpointFacts two = facts_of(j);
  // One entry matches and one has no record, so the detail lists the degradation first, then all
  // three passes.
  two.tail_inputs = {{2, j[2].record_digest.str()}, {8, "sha256:x"}};
  EXPECT_EQ(show(check_checkpoint_anchor(two, &j, nullptr)),
            "C5a degraded: 1 bounded-tail entries have no journal record (pruned interval); genesis digest anchored; "
            "covered head anchored at step 2; 1 bounded-tail entries reconcile with the journal");
}

TEST(CheckpointAnchor, StrictOutcomes) {
  const std::vector<KernelRecord> j = testing_journal::agent_journal();
  // Copying c keeps every structural anchor, so only the strict result varies across the rows
  // below.
  const CheckpointFacts c = facts_of(j);
  CheckpointFacts same = c;
  CheckpointFacts other = c;
  other.state_digest = "sha256:other";
  // other differs in both state digest and ledger, so one replayed outcome drives a failure in
  // each rule.
  other.launch_tokens = {{"t", 1}};
  struct Case {
    StrictReplayOutcome strict;
    std::string c5a, c5b;
  };
  const std::string base = "genesis digest anchored; covered head anchored at step 2; 1 bounded-tail entries reconcile with the journal";
  // Skipped only degrades C5a and keeps its structural passes, while C5b shows the skip alone
  // because its empty ledger adds no pass. Faulted fails both rules and hides all passes. A ladder
  // of 0 is still present, so the restore ladder holds over 0 records.
  const std::vector<Case> cases = {
      {{StrictReplayOutcome::Skipped{"why"}}, "C5a degraded: strict replay skipped: why; " + base,
       "C5b degraded: strict replay skipped: why"},
      {{StrictReplayOutcome::Faulted{"record_corrupted: bad"}}, "C5a fail: strict replay faulted: record_corrupted: bad",
       "C5b fail: strict replay faulted: record_corrupted: bad"},
      {{StrictReplayOutcome::Replayed{same, 0, ""}},
       "C5a pass: " + base + "; strict replay reproduces the captured state digest at step 1; the checkpoint+tail "
       "restore ladder holds against the 0 journal record(s) above the covered step",
       "C5b pass: strict replay reproduces the launch-token ledger exactly"},
      {{StrictReplayOutcome::Replayed{other, std::nullopt, "record_corrupted: no"}},
       "C5a fail: strict replay folds the journal to state digest sha256:other at the checkpoint's base step 1, but the "
       "checkpoint captured sha256:state there; the checkpoint+tail restore ladder faults against this journal: "
       "record_corrupted: no",
       "C5b fail: strict replay mints a different launch-token ledger: the journal fold registers 1 token(s), the "
       "checkpoint carries 0"},
  };
  // The same strict outcome is fed to both rules, since in use one strict replay serves both.
  for (const Case& k : cases) {
    EXPECT_EQ(show(check_checkpoint_anchor(c, &j, &k.strict)), k.c5a);
    EXPECT_EQ(show(check_launch_token_ledger(c, &k.strict)), k.c5b);
  }
}

// Builds a spawn_tasks effect by writing its JSON text and decoding it, one task per token; a
// decode failure is reported and an empty effect is returned.
effects::KernelEffect spawn(const std::string& effect_id, std::vector<std::string> tokens) {
  std::string tasks;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    tasks += std::string(i ? "," : "") + R"({"task_id":"t)" + std::to_string(i) + R"(","attempt_id":"a","launch_token":")" +
             tokens[i] + R"(","node_id":"n","spec":{"goal":"g"}})";
  const std::string text = R"({"effect_id":")" + effect_id +
                           R"(","causation_input_id":"i","effect":{"kind":"spawn_tasks","tasks":[)" + tasks + "]}}";
  auto parsed = json::parse_json(text);
  EXPECT_TRUE(parsed.ok());
  auto e = effects::KernelEffect::from_value(parsed.value().root());
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text());
  return e.ok() ? e.value() : effects::KernelEffect{};
}

TEST(LaunchTokenLedger, Table) {
  const std::string dash = "\xE2\x80\x94";
  struct Case {
    const char* name;
    std::vector<CheckpointFacts::LedgerEntry> ledger;
    std::vector<effects::KernelEffect> pending;
    std::string expected;
  };
  // In the reused row each repeat is compared with the first entry for "a" at step 1, so the two
  // entries at step 2 give two reuse failures rather than one duplicate. The id "free" yields no
  // step, so only registration is checked and the row passes.
  const std::vector<Case> cases = {
      {"empty", {}, {}, "C5b pass: nothing to anchor"},
      {"anchored", {{"a", 1}, {"b", 2}}, {spawn("op:step:2:effect:0", {"b"})},
       "C5b pass: 2 launch token(s) anchored; no reuse across TaskLaunch payloads"},
      {"twice", {{"a", 1}, {"a", 1}}, {}, "C5b fail: launch token a is registered twice at step 1 " + dash + " a duplicated ledger entry"},
      {"reused", {{"a", 1}, {"a", 2}, {"a", 2}}, {},
       "C5b fail: launch token a is minted at step 2 and step 1 " + dash + " reuse across TaskLaunch payloads; launch "
       "token a is minted at step 2 and step 1 " + dash + " reuse across TaskLaunch payloads"},
      {"beyond the boundary", {{"a", 4}}, {}, "C5b fail: launch token a is minted at step 4, beyond the covered boundary 3"},
      {"unregistered", {{"a", 1}}, {spawn("op:step:1:effect:0", {"a", "z"})},
       "C5b fail: pending effect op:step:1:effect:0 carries launch token z the ledger never registered"},
      {"minted elsewhere", {{"a", 1}}, {spawn("op:step:2:effect:0", {"a"})},
       "C5b fail: pending effect op:step:2:effect:0 carries launch token a minted at step 1, not at the effect's own step 2"},
      {"effect id outside the vocabulary", {{"a", 1}}, {spawn("free", {"a"})},
       "C5b pass: 1 launch token(s) anchored; no reuse across TaskLaunch payloads"},
  };
  for (const Case& k : cases) {
    CheckpointFacts c;
    // Covering step 3 puts the ledger entry at step 4 past the boundary.
    c.through_step_seq = 3;
    c.launch_tokens = k.ledger;
    c.pending_effects = k.pending;
    EXPECT_EQ(show(check_launch_token_ledger(c, nullptr)), k.expected) << k.name;
  }
}

TEST(StrictReplay, SkippedRuns) {
  const std::vector<KernelRecord> j = testing_journal::agent_journal();
  CheckpointFacts c = facts_of(j);
  auto reason = [](const StrictReplayOutcome& s) {
    auto* k = std::get_if<StrictReplayOutcome::Skipped>(&s.v);
    return k ? k->reason : std::string("not skipped");
  };
  EXPECT_EQ(reason(strict_replay(c, nullptr)), "the journal holds no segment for this operation");
  c.through_step_seq = 7;
  const std::string broken = "the journal does not hold an unbroken record run from step 0 through 7 (pruned prefix or "
                             "partial copy); the re-plan replay cannot start at genesis";
  EXPECT_EQ(reason(strict_replay(c, &j)), broken);
  // No finite record list has size()-1 equal to UINT64_MAX, so the run is never unbroken; the
  // reason still prints the full value.
  c.through_step_seq = UINT64_MAX;
  EXPECT_NE(reason(strict_replay(c, &j)).find("from step 0 through 18446744073709551615 (pruned"), std::string::npos);
  // Duplicated records count once in the run test.
  std::vector<KernelRecord> twice = j;
  // The repeated step-1 record is counted once after unique, so steps 0 to 2 stay an unbroken run
  // and the replay is not skipped.
  twice.push_back(j[1]);
  c.through_step_seq = 2;
  EXPECT_EQ(reason(strict_replay(c, &twice)), "not skipped");
}

}  // namespace
}  // namespace kernel::verify

namespace kernel::verify {
namespace {

// A checkpoint the kernel wrote of its own journal anchors, with and without the strict
// replay; a resealed checkpoint whose state the journal does not fold to fails it.
TEST(CheckpointEvidence, KernelCheckpoint) {
  testing_journal::Driven d = testing_journal::agent_operation();
  auto candidate = checkpoint::checkpoint_candidate(d.kernel);
  ASSERT_TRUE(candidate.ok()) << candidate.error().message;
  const std::string bytes = candidate.value().checkpoint_bytes;
  // Returns the checkpoint rule lines of a full evidence validation, with strict replay on or off.
  auto outcomes = [&](const std::vector<std::string>& cps, bool strict) {
    EvidenceValidation v = verify_journal_evidence(d.bytes, {}, cps, strict);
    std::string out;
    for (const RuleOutcome& r : v.checkpoint_checks) out += show(r) + "\n";
    return out;
  };
  const std::string anchored = "genesis digest anchored; covered head anchored at step 2";
  // Without strict replay C5b finds nothing to report for this operation and passes with the fixed
  // note.
  EXPECT_EQ(outcomes({bytes}, false), "C5a pass: " + anchored + "\nC5b pass: nothing to anchor\n");
  EXPECT_EQ(outcomes({bytes}, true),
            "C5a pass: " + anchored + "; strict replay reproduces the captured state digest at step 2; the "
            "checkpoint+tail restore ladder holds against the 0 journal record(s) above the covered step\n"
            "C5b pass: strict replay reproduces the launch-token ledger exactly\n");

  // The decoded projection is rebuilt with last_observed_at_ms moved by one and then resealed,
  // giving a checkpoint that decodes but holds a state the journal fold does not reach.
  auto decoded = checkpoint::CheckpointProjection::decode(bytes);
  ASSERT_TRUE(decoded.ok());
  const checkpoint::CheckpointProjection& p = decoded.value();
  checkpoint::UnsealedCheckpoint changed{p.operation_id,      p.genesis_digest,   p.base_step_seq, p.base_record_digest,
                                         p.through_step_seq,  p.covered_transaction_head_digest, p.logical_state,
                                         p.tail_inputs};
  changed.logical_state.transition.last_observed_at_ms += 1;
  auto sealed = checkpoint::compute_checkpoint_projection(changed);
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail;
  auto resealed = checkpoint::encode_checkpoint(sealed.value());
  ASSERT_TRUE(resealed.ok());
  const std::string strict = outcomes({resealed.value().checkpoint_bytes}, true);
  // rfind at position 0 checks that the output starts with the expected C5a failure; the fold
  // reproduces the original digest p.state_digest, while the resealed checkpoint carries the new
  // one.
  EXPECT_EQ(strict.rfind("C5a fail: strict replay folds the journal to state digest " + p.state_digest.str() +
                             " at the checkpoint's base step 2, but the checkpoint captured " +
                             sealed.value().state_digest.str() + " there",
                         0),
            0u)
      << strict;
}

}  // namespace
}  // namespace kernel::verify
