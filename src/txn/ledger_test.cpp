/*
 * Exercises the transaction ledger's free functions through hand-built steps, records and inputs.
 * The effect-publication test feeds rows of candidate effects against one fixed ledger and
 * compares refusal messages. The apply and release tests drive a fresh ledger through committed
 * steps and then check what the indexes, kept plans, tail and lifecycle hold. The driver test
 * checks how a missing or mismatched held plan latches a fault. The chain test checks each refusal
 * of build_journal_record and the links of an accepted record.
 */
#include "txn/ledger.hpp"

#include <gtest/gtest.h>

#include "driver/driver.hpp"

namespace kernel::txn {
namespace {

using wire::HostEffectKind;

// Builds a branded value from text through its checked factory; the text must be one that B::make
// accepts, since the result is unwrapped with value().
template <class B>
B brand(std::string_view text) {
  return B(B::make(text).value());
}

// Every effect made here is attributed to input "in"; only the id and kind vary between test
// effects.
effects::KernelEffect effect(std::string_view id, effects::EffectKind kind) {
  return effects::KernelEffect{brand<wire::EffectId>(id), brand<wire::InputId>("in"), std::move(kind)};
}

effects::KernelEffect tools(std::string_view id) { return effect(id, effects::EffectKind{effects::ExecuteToolsEffect{}}); }

// One task launch per token, in order, so a repeated token within one effect can be tested.
effects::KernelEffect spawn(std::string_view id, std::vector<std::string_view> tokens) {
  effects::SpawnTasksEffect s;
  for (auto t : tokens) {
    effects::TaskLaunch l;
    l.launch_token = brand<wire::LaunchToken>(t);
    s.tasks.push_back(std::move(l));
  }
  return effect(id, effects::EffectKind{std::move(s)});
}

// A step whose disposition publishes the given effects; an empty list gives an effects step with
// nothing to publish.
projection::PlannedStep step_of(std::vector<effects::KernelEffect> effects) {
  projection::PlannedStep s;
  s.disposition.v = projection::EffectsDisposition{std::move(effects)};
  return s;
}

// Declares support for each of the enum's first ten values, so no row fails the host-kind check
// unless it uses a narrower support.
config::HostEffectSupport all_kinds() {
  config::HostEffectSupport s;
  for (int i = 0; i < 10; ++i) s.supported.push_back(static_cast<HostEffectKind>(i));
  return s;
}

// Each row trips at most one check against the same ledger: p1 is a pending execute_tools effect,
// r1 a resolved one, and launch token "old" was published at step 3.
TEST(EffectPublication, ChecksInOrder) {
  KernelLedger ledger;
  ledger.pending_effects.emplace("p1", tools("p1"));
  ledger.resolved_effects.emplace("r1", ResolvedEffectEntry{});
  ledger.launch_tokens.emplace("old", 3);
  const std::string resolving = "p1";
  config::HostEffectSupport only_tools;
  only_tools.supported = {HostEffectKind::ExecuteTools};
  struct Row {
    std::vector<effects::KernelEffect> effects;
    const config::HostEffectSupport* support;
    const std::string* resolving;
    std::string want;  // "" for accepted
  };
  const config::HostEffectSupport all = all_kinds();
  const std::vector<Row> rows = {
      {{spawn("e1", {"a"})}, &only_tools, nullptr,
       "this operation's host does not declare support for spawn_tasks effects, so effect e1 is refused before "
       "emission"},
      {{spawn("p1", {"a"})}, &all, nullptr, "effect id p1 was already published; effect identity is minted once"},
      {{spawn("r1", {"a"})}, &all, nullptr, "effect id r1 was already published; effect identity is minted once"},
      // A pending effect of the same kind refuses a new one, unless it is the one resolved.
      {{tools("e1")}, &all, nullptr,
       "a execute_tools effect is already pending; resolve it before emitting another (§15.3 admits at most one "
       "pending effect per kind)"},
      {{tools("e1")}, &all, &resolving, ""},
      {{spawn("e1", {"a"}), spawn("e2", {"b"})}, &all, nullptr,
       "a spawn_tasks effect is already pending; resolve it before emitting another (§15.3 admits at most one "
       "pending effect per kind)"},
      {{spawn("e1", {"a", "a"})}, &all, nullptr,
       "launch token a was already published; a re-launch reuses the committed token so the host's launch dedup "
       "stays exact"},
      {{spawn("e1", {"old"})}, &all, nullptr,
       "launch token old was already published; a re-launch reuses the committed token so the host's launch dedup "
       "stays exact"},
      {{spawn("e1", {"a", "b"})}, &all, nullptr, ""},
  };
  // The ledger is never changed by a check, so rows do not affect each other; an accepted result
  // compares as the empty message.
  for (const auto& r : rows) {
    auto got = check_effect_publication(ledger, step_of(r.effects), *r.support, r.resolving);
    EXPECT_EQ(got.ok() ? "" : got.error().message, r.want);
  }
  // A terminal step publishes no effects, so even a host declaring no supported kinds accepts it.
  projection::PlannedStep terminal;
  terminal.disposition.v = projection::TerminalDisposition{};
  EXPECT_TRUE(check_effect_publication(ledger, terminal, config::HostEffectSupport{}, nullptr).ok());
}

// A record whose digest is "sha256:" followed by its step number, so a later call can name the
// digest of a given step.
wire::KernelRecord record_at(std::uint64_t seq, std::string_view input_id) {
  wire::KernelRecord r;
  r.operation_id = brand<wire::OperationId>("op");
  r.input_id = brand<wire::InputId>(input_id);
  r.step_seq = seq;
  r.previous_record_digest = brand<wire::Digest>("sha256:prev");
  r.record_digest = brand<wire::Digest>("sha256:" + std::to_string(seq));
  return r;
}

// Emplaces the input variant's second alternative, which the chain test's refusal reports as
// start_operation.
input::NormalizedInput start_input() {
  input::NormalizedInput in;
  in.operation_id = brand<wire::OperationId>("op");
  in.input_id = brand<wire::InputId>("i");
  in.input.v.emplace<1>();
  return in;
}

// Three commits keep three journal-index records and three plan texts until release_covered drops
// those at or below the acknowledged step.
TEST(ApplyCommittedStep, KeepsEachRecordAndPlanTextUntilACheckpointCoversIt) {
  KernelLedger ledger = KernelLedger::fresh(config::baseline_config());
  ledger.lifecycle = OperationLifecycle::Configured;
  const char* const ids[] = {"a", "b", "c"};
  for (std::uint64_t seq = 1; seq <= 3; ++seq)
    ASSERT_TRUE(apply_committed_step(ledger, record_at(seq, ids[seq - 1]), step_of({}),
                                     "plan " + std::to_string(seq), start_input(), 1)
                    .ok());
  ASSERT_EQ(ledger.replay_plans.size(), 3u);
  ASSERT_EQ(ledger.journal_index.size(), 3u);
  // Covers steps 1 and 2: only step 3's record and plan remain, and the base becomes 2.
  release_covered(ledger, 2);
  ASSERT_EQ(ledger.replay_plans.size(), 1u);
  EXPECT_EQ(ledger.replay_plans.begin()->second, (ReplayPlan{3, "plan 3"}));
  ASSERT_EQ(ledger.journal_index.size(), 1u);
  EXPECT_EQ(ledger.journal_index.begin()->second.step_seq, 3u);
  EXPECT_EQ(ledger.checkpoint_base, 2u);
  // The index-only answers read the accepted inputs, which stay whole.
  EXPECT_EQ(ledger.accepted_inputs.size(), 3u);
  // An older acknowledgement releases nothing more and keeps the later base.
  release_covered(ledger, 1);
  EXPECT_EQ(ledger.replay_plans.size(), 1u);
  EXPECT_EQ(ledger.journal_index.size(), 1u);
  EXPECT_EQ(ledger.checkpoint_base, 2u);
}

// Walks one ledger through an effects step, a step that reaches a tail bound, a terminal step and
// a refused second terminal.
TEST(ApplyCommittedStep, EffectsTerminalAndAdvice) {
  KernelLedger ledger = KernelLedger::fresh(config::baseline_config());
  // The advice text below shows the order: 10 soft records, 20 hard records, 100 soft bytes, 200
  // hard bytes.
  ledger.tail_bounds = config::TailBounds{10, 20, 100, 200};
  ledger.lifecycle = OperationLifecycle::Configured;
  // The first append uses 60 bytes and 1 record, below every bound, so it gives no advice; a
  // Configured ledger moves to Running.
  auto first = apply_committed_step(ledger, record_at(1, "a"), step_of({spawn("e1", {"t1", "t2"})}), "{}", start_input(), 60);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first.value().has_value());
  EXPECT_EQ(ledger.lifecycle, OperationLifecycle::Running);
  ASSERT_EQ(ledger.pending_effects.count("e1"), 1u);
  // The effect moves in whole from the step the ledger was handed.
  EXPECT_EQ(ledger.pending_effects.at("e1"), spawn("e1", {"t1", "t2"}));
  EXPECT_EQ(ledger.launch_tokens, (std::map<std::string, std::uint64_t>{{"t1", 1}, {"t2", 1}}));
  // The byte sum reaches soft_bytes while the record count stays below soft_records.
  auto second = apply_committed_step(ledger, record_at(2, "b"), step_of({}), "{}", start_input(), 40);
  ASSERT_TRUE(second.ok() && second.value().has_value());
  EXPECT_EQ(write_checkpoint_advice(*second.value()),
            R"({"bounds":{"hard_bytes":"200","hard_records":"20","soft_bytes":"100","soft_records":"10"},"through_step_seq":"2","usage":{"bytes":"100","records":"2"}})");
  // Edge-triggered: the next append above a bound carries none.
  projection::PlannedStep terminal;
  terminal.disposition.v = projection::TerminalDisposition{projection::KernelTerminal{projection::CancelledTerminal{}}};
  // Bytes go from 100 to 101, already at or above a bound before this append, so no advice; the
  // cancelled terminal sets the lifecycle and clears the pending effects.
  auto third = apply_committed_step(ledger, record_at(3, "c"), terminal, "{}", start_input(), 1);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(third.value().has_value());
  EXPECT_EQ(ledger.lifecycle, OperationLifecycle::Cancelled);
  EXPECT_TRUE(ledger.pending_effects.empty());
  // A second terminal after one has committed is refused with InvalidLifecycle.
  auto again = apply_committed_step(ledger, record_at(4, "d"), terminal, "{}", start_input(), 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "this operation has already committed a terminal");
  EXPECT_EQ(again.error().code, wire::KernelErrorCode::InvalidLifecycle);
  // Release of a covered prefix keeps the newer entries in order.
  ASSERT_TRUE(release_covered_tail(ledger.tail, 2, "sha256:2").ok());
  // release_covered_tail with step 2's digest, "sha256:2" from record_at, drops steps 1 and 2 from
  // the tail.
  ASSERT_EQ(ledger.tail.size(), 1u);
  EXPECT_EQ(ledger.tail.front().step_seq, 3u);
  // The usage counts only what is left: the third record's one byte.
  EXPECT_EQ(tail_usage(ledger.tail).bytes, 1u);
  EXPECT_EQ(tail_usage(ledger.tail).records, 1u);
}

// A fault, once latched, answers every later call on that driver with the same error.
TEST(Driver, HeldPlanAndFaultLatches) {
  driver::Driver d;
  // No held plan: commit latches the driver's own fault.
  auto c = d.commit_step(4);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message, "step 4 committed, but the driver planned no such step");
  input::NormalizedInput in = start_input();
  const config::ResolvedOperationConfig& config = config::baseline_config();
  driver::TransitionContext ctx{in, config, {}, 5, std::nullopt, nullptr};
  // The plan call fails with the commit's message, not a new one, because the first commit latched
  // the fault.
  auto p = d.plan_step(ctx);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message, "step 4 committed, but the driver planned no such step");

  // A held plan that never committed refuses the next plan and latches.
  driver::Driver held;
  // A held plan for step 7 that never committed makes the next plan a TransactionConflict, which
  // latches and drops the held plan.
  held.held_plan = driver::HeldPlan{std::nullopt, 7, std::nullopt};
  auto q = held.plan_step(ctx);
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().code, wire::KernelErrorCode::TransactionConflict);
  EXPECT_EQ(held.fault, q.error());
  EXPECT_FALSE(held.held_plan.has_value());

  // A plan for another step: the commit names both.
  driver::Driver other;
  // The held plan carries a root kind; a commit for the wrong step does not adopt it.
  other.held_plan = driver::HeldPlan{std::nullopt, 7, projection::RootKind::Agent};
  auto r = other.commit_step(8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "step 8 committed, but the driver planned step 7");
  EXPECT_FALSE(other.root_kind.has_value());
}

// Checks the refusals of a missing head, a head of another operation and an overflowing step
// number, then one accepted record.
TEST(BuildJournalRecord, ChainRules) {
  input::NormalizedInput in = start_input();
  auto no_head = build_journal_record(std::nullopt, in, "{}", projection::PlannedStep{});
  ASSERT_FALSE(no_head.ok());
  EXPECT_EQ(no_head.error().message, "an operation's first record must be its resolved configuration, got start_operation");
  JournalHead head{brand<wire::OperationId>("other"), brand<wire::Digest>("sha256:h"), 3};
  auto wrong_op = build_journal_record(head, in, "{}", projection::PlannedStep{});
  ASSERT_FALSE(wrong_op.ok());
  EXPECT_EQ(wrong_op.error().message, "input belongs to operation op, but the chain head belongs to other");
  head.operation_id = brand<wire::OperationId>("op");
  // The next step number would overflow, and the chain error it raises maps to
  // TransactionConflict.
  head.step_seq = UINT64_MAX;
  auto overflow = build_journal_record(head, in, "{}", projection::PlannedStep{});
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(kernel_error_from_chain(overflow.error()).code, wire::KernelErrorCode::TransactionConflict);
  head.step_seq = 3;
  // From a head at step 3 the record takes step 4 and links to the head's digest.
  auto ok = build_journal_record(head, in, "{}", projection::PlannedStep{});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().record.step_seq, 4u);
  EXPECT_EQ(ok.value().record.previous_record_digest->str(), "sha256:h");
  // A default planned step encodes to an effects disposition with no other members, and its digest
  // is taken over those canonical bytes.
  EXPECT_EQ(ok.value().record.step_digest.str(), wire::Digest::of_bytes(R"({"disposition":{"kind":"effects"}})").str());
}

}  // namespace
}  // namespace kernel::txn
