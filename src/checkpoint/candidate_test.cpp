/*
 * Tests for building checkpoint candidates and rebase records over a synthetic committed journal
 * of operation op-7. The helpers make a ledger whose record digests come from `rec`, turn it into
 * a fresh candidate, and decode the candidate's bytes back into a projection, which is the form a
 * rebase receives. The tests check which refusal a broken ledger gets first, what makes an older
 * checkpoint belong to another journal, and that a second rebase extends the tail instead of
 * moving the base.
 */
#include "checkpoint/candidate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/resolved.hpp"

namespace kernel::checkpoint {
namespace {

using wire::Digest;

// Builds the journaled input stored with each tail entry: input `in-n` of operation `op`,
// resolving effect e-1 as failed.
input::NormalizedInput stored_input(const std::string& op, std::uint64_t n) {
  auto r = input::NormalizedInput::from_canonical_bytes(
      R"({"operation_id":")" + op + R"(","input_id":"in-)" + std::to_string(n) +
      R"(","observed_at_ms":"9","input":["resolve_effect","e-1",{"status":"failed","failure":{"message":"m","kind":"unknown"}}]})");
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// A distinct digest for each step; step 0 is the genesis digest, so ledgers built with the same
// head agree on every record.
Digest rec(std::uint64_t step) { return Digest::of_bytes("record " + std::to_string(step)); }

// A committed journal of op-7 with its head at step `head`, the tail holding steps
// `from`..`head`.
txn::KernelLedger ledger(std::uint64_t head, std::uint64_t from) {
  txn::KernelLedger l = txn::KernelLedger::fresh(config::baseline_config());
  l.resolved_config = config::baseline_config();
  l.bound_operation_id = *wire::OperationId::make("op-7");
  l.genesis_digest = rec(0);
  l.head = txn::JournalHead{*l.bound_operation_id, rec(head), head};
  // Fills the tail with steps from..head; for example ledger(4, 3) holds only steps 3 and 4, so
  // step 2 cannot be looked up.
  for (std::uint64_t s = from; s <= head; ++s) l.tail.push_back(txn::TailEntry{s, rec(s), stored_input("op-7", s), 10});
  return l;
}

// An empty capture is enough for these tests; the round trip through encoded bytes gives exactly
// what a rebase would decode.
CheckpointProjection checkpoint_of(const txn::KernelLedger& l) {
  auto c = make_checkpoint_candidate(l, LogicalStateCapture{});
  EXPECT_TRUE(c.ok()) << c.error().message;
  auto p = CheckpointProjection::decode(c.value().checkpoint_bytes);
  EXPECT_TRUE(p.ok());
  return std::move(p).value();
}

std::string outcome(const base::Result<UnsealedCheckpoint, wire::KernelError>& r) {
  return r.ok() ? "ok" : std::string(wire::kernel_error_code_name(r.error().code)) + ": " + r.error().message;
}

// Each case breaks one part of a valid ledger(3, 1), and the expected text shows which check
// fires. The latched-fault case also removes the head but still reports the fault, so the fault is
// checked before the head.
TEST(CheckpointCandidate, RefusalsInOrder) {
  struct Case {
    const char* name;
    void (*change)(txn::KernelLedger&);
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"latched fault",
       [](txn::KernelLedger& l) {
         l.latched_fault = wire::KernelError{wire::KernelErrorCode::TransactionConflict, "held"};
         l.head.reset();
       },
       "transaction_conflict: held"},
      {"no head", [](txn::KernelLedger& l) { l.head.reset(); },
       "invalid_lifecycle: an operation with no genesis record has no logical state to checkpoint"},
      {"unbound", [](txn::KernelLedger& l) { l.bound_operation_id.reset(); },
       "invalid_lifecycle: an unbound operation has no logical state to checkpoint"},
      {"no genesis digest", [](txn::KernelLedger& l) { l.genesis_digest.reset(); },
       "invalid_lifecycle: an operation with no genesis record has no identity to bind a checkpoint to"},
      {"no configuration", [](txn::KernelLedger& l) { l.resolved_config.reset(); },
       "invalid_lifecycle: an operation with no genesis record has no resolved configuration to checkpoint"},
  };
  for (const Case& c : cases) {
    txn::KernelLedger l = ledger(3, 1);
    c.change(l);
    auto r = make_checkpoint_candidate(l, LogicalStateCapture{});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(std::string(wire::kernel_error_code_name(r.error().code)) + ": " + r.error().message, c.expected) << c.name;
  }
}

// A checkpoint at step 2 of the same journal rebases onto head 4; each later variant changes one
// identity field of the older ledger.
TEST(CheckpointRebase, OlderCheckpointMustBeOfThisJournal) {
  const CheckpointProjection at2 = checkpoint_of(ledger(2, 1));
  const txn::KernelLedger now = ledger(4, 1);
  EXPECT_EQ(outcome(make_rebase_record(now, at2)), "ok");

  txn::KernelLedger other_op = ledger(2, 1);
  other_op.bound_operation_id = *wire::OperationId::make("op-8");
  // The head's operation id is changed along with the bound id, so the checkpoint names op-8
  // throughout.
  other_op.head->operation_id = *other_op.bound_operation_id;
  EXPECT_EQ(outcome(make_rebase_record(now, checkpoint_of(other_op))),
            "checkpoint_incompatible: the checkpoint belongs to operation op-8, but this journal belongs to operation op-7");

  txn::KernelLedger other_genesis = ledger(2, 1);
  other_genesis.genesis_digest = Digest::of_bytes("elsewhere");
  EXPECT_EQ(outcome(make_rebase_record(now, checkpoint_of(other_genesis))),
            "checkpoint_incompatible: the checkpoint's genesis is " + Digest::of_bytes("elsewhere").str() +
                ", but this journal's genesis is " + rec(0).str());

  // Same step and genesis but another record at step 2; the current tail still holds step 2 with
  // rec(2), so the mismatch is found.
  txn::KernelLedger forked = ledger(2, 1);
  forked.head->record_digest = Digest::of_bytes("fork");
  EXPECT_EQ(outcome(make_rebase_record(now, checkpoint_of(forked))),
            "checkpoint_incompatible: the checkpoint covers step 2 with record " + Digest::of_bytes("fork").str() +
                ", but this journal's record at that step is " + rec(2).str());
  // Once the tail no longer holds step 2 only the coverage can be checked.
  EXPECT_EQ(outcome(make_rebase_record(ledger(4, 3), checkpoint_of(forked))), "ok");
}

// Rebases the checkpoint at step 2 onto head 4, seals the result, then rebases that onto head 6.
// The base stays at step 2 and the tail grows to steps 3..6, and the second record still seals.
TEST(CheckpointRebase, ATailIsCarriedOver) {
  const CheckpointProjection at2 = checkpoint_of(ledger(2, 1));
  auto first = make_rebase_record(ledger(4, 1), at2);
  ASSERT_TRUE(first.ok());
  auto sealed = compute_checkpoint_projection(std::move(first).value());
  ASSERT_TRUE(sealed.ok()) << sealed.error().detail;
  auto again = make_rebase_record(ledger(6, 1), sealed.value());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().base_step_seq, 2u);
  EXPECT_EQ(again.value().base_record_digest, rec(2));
  std::vector<std::uint64_t> steps;
  for (const auto& e : again.value().tail_inputs) steps.push_back(e.step_seq);
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_TRUE(compute_checkpoint_projection(std::move(again).value()).ok());
}

}  // namespace
}  // namespace kernel::checkpoint
