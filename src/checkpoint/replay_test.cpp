#include "checkpoint/replay.hpp"

#include <gtest/gtest.h>

#include "txn/kernel.hpp"
#include "txn/payload_access.hpp"
#include "checkpoint/candidate.hpp"
#include "checkpoint/capture.hpp"
#include "checkpoint/encode.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kernel::checkpoint {
namespace {

using wire::ChainError;
using wire::Digest;
using wire::KernelRecord;

KernelRecord record(std::string op, std::uint64_t step, std::optional<Digest> previous, std::string input = "x") {
  return wire::seal_record(*wire::OperationId::make(op), *wire::InputId::make("in-" + std::to_string(step)), step,
                           std::move(previous), std::move(input), Digest::of_bytes("step"))
      .record;
}

std::string outcome(const KernelRecord& r, const KernelRecord* predecessor) {
  auto c = check_record_link(r, predecessor);
  if (c.ok()) return "ok";
  return std::string(wire::chain_error_kind_name(c.error().kind)) + ": " + c.error().message;
}

// The chain rules for a record that names a predecessor, in the order they are checked.
TEST(RecordLink, SuccessorRules) {
  const KernelRecord p3 = record("op", 3, Digest::of_bytes("p2"));
  const KernelRecord other = record("other", 3, Digest::of_bytes("p2"));
  const KernelRecord top = record("op", UINT64_MAX, Digest::of_bytes("p"));
  const Digest wrong = Digest::of_bytes("elsewhere");
  struct Case {
    const char* name;
    KernelRecord r;
    const KernelRecord* predecessor;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"follows", record("op", 4, p3.record_digest), &p3, "ok"},
      {"no head", record("op", 4, p3.record_digest), nullptr,
       "ChainBroken: record op step 4 expects head " + p3.record_digest.str() + ", but the operation has no head"},
      // The operation rule comes before the digest rule.
      {"other operation", record("op", 4, wrong), &other, "ChainBroken: record belongs to operation op, its predecessor to other"},
      {"wrong head", record("op", 4, wrong), &p3,
       "ChainBroken: record op step 4 expects head " + wrong.str() + ", but the head is " + p3.record_digest.str()},
      {"skips a step", record("op", 5, p3.record_digest), &p3, "ChainBroken: record op is step 5, but its predecessor is step 3"},
      {"repeats a step", record("op", 3, p3.record_digest), &p3, "ChainBroken: record op is step 3, but its predecessor is step 3"},
      {"after the last step", record("op", 0, top.record_digest), &top,
       "ChainBroken: record op is step 0, but its predecessor is step 18446744073709551615"},
      {"genesis after a head", record("op", 0, std::nullopt), &p3,
       "ChainBroken: record op step 0 claims to be a genesis, but the operation head is " + p3.record_digest.str()},
      {"genesis not at step 0", record("op", 2, std::nullopt), nullptr, "ChainBroken: a genesis record is step 0, got step 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.r, c.predecessor), c.expected) << c.name;
}

// The record's own digests are checked before any chain rule.
TEST(RecordLink, SelfCheckFirst) {
  const KernelRecord p3 = record("op", 3, Digest::of_bytes("p2"));
  KernelRecord r = record("op", 9, Digest::of_bytes("elsewhere"));
  r.canonical_input = "y";
  EXPECT_EQ(outcome(r, &p3).rfind("DigestMismatch: record op step 9: canonical input hashes to", 0), 0u)
      << outcome(r, &p3);
  // A genesis whose stored input is not a host input does not decode.
  EXPECT_EQ(outcome(record("op", 0, std::nullopt, "[]"), nullptr).rfind("NotCanonical: canonical input does not decode", 0),
            0u);
}

// A short agent operation driven through prepare and commit: configure, start, and the
// model's final answer. Returns the journal records.
std::vector<KernelRecord> journal_of_an_operation() {
  txn::CanonicalKernel kernel;
  std::vector<KernelRecord> records;
  auto send = [&](int n, const std::string& payload) {
    const std::string envelope = R"({"operation_id":"op","input_id":"in-)" + std::to_string(n) +
                                 R"(","observed_at_ms":")" + std::to_string(1000 + n) + R"(","input":)" + payload + "}";
    txn::PrepareOutcome p = kernel.prepare(envelope);
    EXPECT_EQ(p.status, txn::PrepareOutcome::Status::Prepared) << (p.fault ? p.fault->write_json() : "");
    if (p.status != txn::PrepareOutcome::Status::Prepared) return;
    EXPECT_TRUE(kernel.commit(*p.prepare_token, *p.record_digest).ok());
    auto decoded = wire::RecordProjection::decode(*p.record_bytes);
    EXPECT_TRUE(decoded.ok());
    records.push_back(decoded.value());
  };
  send(0, R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider"]}}})");
  send(1, R"({"kind":"start_operation","entry":{"kind":"agent","task":{"goal":"Say hello."}},"initial_context":{}})");
  EXPECT_EQ(kernel.ledger().pending_effects.size(), 1u);
  if (kernel.ledger().pending_effects.empty()) return records;
  send(2, R"({"kind":"resolve_effect","effect_id":")" + kernel.ledger().pending_effects.begin()->first +
              R"(","outcome":{"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"completed",)"
              R"("message":{"role":"assistant","content":"Hello."},"stop_reason":"end_turn"}}}})");
  EXPECT_EQ(records.size(), 3u);
  return records;
}

input::CanonicalInput tail_entry(const KernelRecord& r) {
  return {r.step_seq, r.record_digest, input::NormalizedInput::from_canonical_bytes(r.canonical_input).value()};
}

// Resuming from a state part-way through the journal with tail inputs and later records
// reaches the very state a replay of the whole journal reaches.
TEST(Replay, TailAndLaterRecordsReachTheWholeJournalsState) {
  const std::vector<KernelRecord> records = journal_of_an_operation();
  ASSERT_EQ(records.size(), 3u);
  RecordIndex index;
  for (const auto& r : records) index[{r.operation_id.str(), r.input_id.str()}] = r;
  const auto& baseline = config::baseline_config();
  auto whole = replay_operation(records, baseline, index);
  ASSERT_TRUE(whole.ok()) << whole.error().write_json();
  EXPECT_EQ(whole.value().cost, (RestoreCost{3, 0, 0,
                                             records[0].record_bytes().size() + records[1].record_bytes().size() +
                                                 records[2].record_bytes().size()}));

  auto base = replay_operation({records[0]}, baseline, index);
  ASSERT_TRUE(base.ok()) << base.error().write_json();
  ReplayOutcome resumed = std::move(base).value();
  RestoreCost cost;
  ASSERT_TRUE(replay_tail_inputs(resumed.ledger, resumed.driver, {tail_entry(records[1])}, cost).ok());
  ASSERT_TRUE(replay_journal_records(resumed.ledger, resumed.driver, {records[2]}, cost).ok());
  EXPECT_EQ(cost, (RestoreCost{0, 1, 1,
                               tail_entry(records[1]).input.canonical_bytes().value().size() +
                                   records[2].record_bytes().size()}));
  EXPECT_TRUE(resumed.ledger == whole.value().ledger);
  EXPECT_TRUE(resumed.driver == whole.value().driver);
}

TEST(Replay, RecordsAfterACheckpointThatDoNotContinueItAreRefused) {
  const std::vector<KernelRecord> records = journal_of_an_operation();
  ASSERT_EQ(records.size(), 3u);
  const auto& baseline = config::baseline_config();
  auto at = [&](std::size_t n) {
    auto r = replay_operation(std::vector<KernelRecord>(records.begin(), records.begin() + n), baseline, {});
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  };
  auto refusal = [](const base::Result<void, wire::KernelError>& r) { return r.ok() ? "ok" : r.error().write_json(); };

  // Records that start again at a step the state already holds.
  ReplayOutcome s = at(2);
  RestoreCost cost;
  // (the start record is refused by the driver before its digest is compared)
  EXPECT_EQ(refusal(replay_journal_records(s.ledger, s.driver, {records[1]}, cost)),
            R"x({"code":"invalid_lifecycle","message":"this operation already has a root; a root entry is chosen once and )x"
            R"x(is immutable (§6.1.3–6.1.5)"})x");

  // A tail entry whose durable digest is not what its input replays to.
  s = at(1);
  input::CanonicalInput wrong = tail_entry(records[1]);
  wrong.record_digest = Digest::of_bytes("not this");
  const std::string tail = refusal(replay_tail_inputs(s.ledger, s.driver, {wrong}, cost));
  EXPECT_NE(tail.find("against the durable " + wrong.record_digest.str()), std::string::npos) << tail;

  // A record that holds together but whose stored input is not a host input.
  s = at(2);
  KernelRecord odd = wire::seal_record(records[2].operation_id, records[2].input_id, 2, records[1].record_digest, "[]",
                                       Digest::of_bytes("s"))
                         .record;
  const std::string undecodable = refusal(replay_journal_records(s.ledger, s.driver, {odd}, cost));
  EXPECT_EQ(undecodable.rfind(R"({"code":"record_corrupted","message":"canonical input does not decode)", 0), 0u)
      << undecodable;
}

// The logical state of the operation right after its genesis record, written by hand.
LogicalKernelState state_after_genesis(const KernelRecord& genesis) {
  LogicalKernelState st;
  const auto input = input::NormalizedInput::from_canonical_bytes(genesis.canonical_input).value();
  st.transition.lifecycle = txn::OperationLifecycle::Configured;
  st.transition.resolved_config = txn::configuration_of(input);
  st.transition.last_observed_at_ms = 1000;
  st.transition.accepted_inputs = {txn::AcceptedInput{genesis.input_id, 0, genesis.record_digest, genesis.input_digest}};
  return st;
}

// A checkpoint at the genesis record: the rebuilt state replays the tail and the later
// records to the state the whole journal reaches, with the counts of the checkpoint mode.
TEST(Replay, FromACheckpoint) {
  const std::vector<KernelRecord> records = journal_of_an_operation();
  ASSERT_EQ(records.size(), 3u);
  RecordIndex index;
  for (const auto& r : records) index[{r.operation_id.str(), r.input_id.str()}] = r;
  const auto& baseline = config::baseline_config();
  auto whole = replay_operation(records, baseline, index);
  ASSERT_TRUE(whole.ok());

  const LogicalKernelState hand = state_after_genesis(records[0]);
  const std::vector<input::CanonicalInput> tail = {tail_entry(records[1])};
  const CheckpointBase base{records[0].operation_id, records[0].record_digest, 0, records[0].record_digest};
  // The state a candidate would capture there: the hand-written one, rebuilt and captured.
  auto rebuilt = restore_runtime_from_logical_state(hand);
  ASSERT_TRUE(rebuilt.ok());
  auto canonical = capture_kernel_state(ledger_from_transition_state(baseline, {}, base, hand.transition), rebuilt.value());
  ASSERT_TRUE(canonical.ok()) << canonical.error().message;
  const Digest digest = logical_state_digest(canonical.value()).value();

  int captures = 0;
  auto capture = [&](const txn::KernelLedger& l, const driver::Driver& d) {
    ++captures;
    EXPECT_EQ(l.head->step_seq, 0u);
    return capture_kernel_state(l, d);
  };
  // From the captured state, which recaptures equal, and from the hand-written one, which
  // recaptures otherwise and passes by the digest of what it recaptures.
  const LogicalKernelState* states[] = {&canonical.value(), &hand};
  for (const LogicalKernelState* st : states) {
    CheckpointReplay cp{base, st, digest, &tail};
    captures = 0;
    auto resumed = replay_from_checkpoint(cp, {records[2]}, baseline, index, capture);
    ASSERT_TRUE(resumed.ok()) << resumed.error().write_json();
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(resumed.value().cost,
              (RestoreCost{0, 1, 1, tail[0].input.canonical_bytes().value().size() + records[2].record_bytes().size()}));
    EXPECT_TRUE(resumed.value().driver == whole.value().driver);
    EXPECT_EQ(resumed.value().ledger.head, whole.value().ledger.head);
    EXPECT_EQ(resumed.value().ledger.pending_effects, whole.value().ledger.pending_effects);
    EXPECT_EQ(resumed.value().ledger.accepted_inputs, whole.value().ledger.accepted_inputs);
    EXPECT_EQ(resumed.value().ledger.journal_index, whole.value().ledger.journal_index);
    EXPECT_EQ(resumed.value().ledger.checkpoint_base, std::optional<std::uint64_t>(0));
  }

  // A rebuilt state that hashes otherwise is refused before anything is replayed.
  CheckpointReplay cp{base, &hand, Digest::of_bytes("other"), &tail};
  auto differs = replay_from_checkpoint(cp, {records[2]}, baseline, index, capture);
  ASSERT_FALSE(differs.ok());
  EXPECT_EQ(differs.error().write_json(),
            R"({"code":"checkpoint_corrupted","message":"the restored logical state hashes to )" + digest.str() +
                ", but the checkpoint at step 0 captured " + cp.state_digest.str() +
                R"(; the restore would replay its tail onto a different history"})");
  // A rebuild refusal comes first, unchanged.
  LogicalKernelState bad = hand;
  bad.scheduler.advertised_tool_ids = std::vector<std::string>{"a", "a"};
  cp.logical_state = &bad;
  captures = 0;
  auto refused = replay_from_checkpoint(cp, {}, baseline, index, capture);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "advertised_tool_ids contains a duplicate tool id");
  EXPECT_EQ(captures, 0);
}

// Checkpoints written before the root run entry was modelled and before "no advertised
// set" was told apart from an empty one carry the run spec as the start input gave it
// and an empty advertised list from configuration on. Such a checkpoint restores, and the
// restored kernel writes it back byte for byte.
TEST(CheckpointRestore, EarlierFormsOfTheSchedulerPartRestore) {
  const std::string configure =
      R"({"operation_id":"op","input_id":"c","observed_at_ms":"1","input":{"kind":"configure_operation","config":)"
      R"({"host_effect_support":{"supported":["call_provider"]}}}})";
  const std::string start =
      R"({"operation_id":"op","input_id":"s","observed_at_ms":"2","input":{"kind":"start_operation","entry":)"
      R"({"kind":"agent","task":{"goal":"g"},"run_spec":{"goal":"g","role":"custom","isolation":"shared",)"
      R"("context_inheritance":"full"}},"initial_context":{}}})";
  control::LogicalAgentSpec as_given;
  as_given.goal = "g";
  as_given.role = control::AgentRole::Custom;
  as_given.isolation = control::Isolation::Shared;
  as_given.context_inheritance = control::ContextInheritance::Full;
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    std::function<void(SchedulerState&)> earlier_form;
  };
  const Case cases[] = {
      {"an empty advertised list right after configuration", {configure},
       [](SchedulerState& s) { s.advertised_tool_ids = std::vector<std::string>{}; }},
      {"the run spec as the start input gave it", {configure, start},
       [&](SchedulerState& s) { s.run_spec = as_given; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    txn::CanonicalKernel kernel;
    for (const std::string& input : c.inputs) {
      auto p = kernel.prepare(input);
      ASSERT_EQ(p.status, txn::PrepareOutcome::Status::Prepared) << (p.fault ? p.fault->message : "");
      ASSERT_TRUE(kernel.commit(*p.prepare_token, *p.record_digest).ok());
    }
    auto capture = capture_logical_state(kernel.driver());
    ASSERT_TRUE(capture.ok());
    LogicalStateCapture earlier = capture.value();
    c.earlier_form(earlier.scheduler);
    ASSERT_FALSE(earlier.scheduler == capture.value().scheduler);
    auto written = make_checkpoint_candidate(kernel.ledger(), std::move(earlier));
    ASSERT_TRUE(written.ok()) << written.error().message;
    txn::CanonicalKernel restored;
    auto cost = restore_kernel(restored, written.value().checkpoint_bytes, {});
    ASSERT_TRUE(cost.ok()) << cost.error().message;
    auto again = checkpoint_candidate(restored);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again.value().checkpoint_bytes, written.value().checkpoint_bytes);
  }
}

}  // namespace
}  // namespace kernel::checkpoint
