/*
 * Exercises the milestone gate through a Gate fixture: a baseline config with a "search" tool in
 * its catalog and a contract "c1" whose phase p1 unlocks "search" and the uncatalogued "ghost",
 * while p2 unlocks nothing. The kernel is built from that config, optionally given the contract,
 * and its turn started; noted<T> picks one observation type out of the current step's notes. The
 * tests walk blocked and passed verdicts to completion, then the no-contract and saturation edges.
 */
#include "scheduler/milestone.hpp"

#include <gtest/gtest.h>

#include "scheduler/agent.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;

struct Gate {
  config::ResolvedOperationConfig config = config::baseline_config();
  SemanticKernel k;
  explicit Gate(bool with_contract = true) {
    config.tool_catalog.push_back(config::ToolSchema{"search", "finds things", {}});
    config.verification_contracts.push_back(
        config::VerificationContract{"c1", {{"p1", {"search", "ghost"}}, {"p2", {}}}});
    k = SemanticKernel::from_config(config);
    if (with_contract) install_milestone_phases(k, config, "c1");
    (void)continue_or_terminate(k);
  }
  template <class T>
  std::vector<T> noted() const {
    std::vector<T> out;
    for (const auto& n : k.notes)
      if (const auto* o = std::get_if<T>(&n.v)) out.push_back(*o);
    return out;
  }
};

types::CoreMessage answer(std::string text) {
  types::CoreMessage m;
  m.role = types::MessageRole::Assistant;
  m.content.v = std::move(text);
  return m;
}

TEST(MilestoneGate, BlockedThenAdvancedToCompletion) {
  Gate g;
  // A final answer while a phase is current asks for its verdict.
  auto ask = step(g.k, StepInput{StepInput::ModelResponse{answer("done?")}});
  EXPECT_EQ(std::get<KernelAction::EvaluateMilestone>(ask.v).phase_id, "p1");

  // Failed verdicts block and continue; empty notes stay empty.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    // Notes that are an empty string, not nullopt, are used verbatim as the reason, leaving
    // nothing between the dash and the period.
    auto blocked = apply_milestone_verdict(g.k, MilestoneVerdict{"p1", std::string(), false});
    EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(blocked.v));
    EXPECT_EQ(g.k.blocked_count, n);
    // Blocks only count; the index stays on p1.
    EXPECT_EQ(g.k.milestone_index, 0u);
  }
  EXPECT_EQ(g.k.context.signals.back(), "[MILESTONE BLOCKED: p1 \u2014 . Address the criteria and try again.]");
  // One note, not two: each verdict's step empties the notes first, so only the latest block is
  // seen.
  ASSERT_EQ(g.noted<obs::MilestoneBlocked>().size(), 1u);
  EXPECT_EQ(g.noted<obs::MilestoneBlocked>()[0].reason, "");
  (void)apply_milestone_verdict(g.k, MilestoneVerdict{"other", std::nullopt, false});
  // The blocked note names the verdict's phase even when it is not the current one, and nullopt
  // notes fall back to the default reason.
  EXPECT_EQ(g.noted<obs::MilestoneBlocked>()[0].phase_id, "other");
  EXPECT_EQ(g.noted<obs::MilestoneBlocked>()[0].reason, "milestone criteria not met");

  // A pass mounts the unlocks (a bare tool entry for an unknown name) and moves on,
  // whatever phase the verdict names.
  auto next = apply_milestone_verdict(g.k, MilestoneVerdict{"zzz", std::nullopt, true});
  EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(next.v));
  ASSERT_GE(g.k.notes.size(), 3u);
  // Mount observations come first, one per unlock in phase order, then the advance note.
  EXPECT_TRUE(std::holds_alternative<obs::CapabilityChanged>(g.k.notes[0].v));
  EXPECT_TRUE(std::holds_alternative<obs::CapabilityChanged>(g.k.notes[1].v));
  const auto& advanced = std::get<obs::MilestoneAdvanced>(g.k.notes[2].v);
  EXPECT_EQ(advanced.phase_id, "p1");
  EXPECT_EQ(advanced.capabilities_unlocked, (std::vector<std::string>{"Tool:search", "Tool:ghost"}));
  const auto* ghost = g.k.context.registry.find(types::CapabilityKind::Tool, "ghost");
  ASSERT_NE(ghost, nullptr);
  EXPECT_EQ(ghost->mounted_by, std::optional<std::string>("milestone:p1"));
  EXPECT_EQ(ghost->mount_reason, std::optional<std::string>("phase_advance"));
  // The index moves from 0 to 1 and the two earlier blocks are forgotten.
  EXPECT_EQ(g.k.milestone_index, 1u);
  EXPECT_EQ(g.k.blocked_count, 0u);
  EXPECT_EQ(g.k.context.signals.back(), "[NEXT MILESTONE PHASE: p2]");

  // The last phase (no unlocks) completes the operation without a next-phase prompt.
  const std::size_t prompts = g.k.context.signals.size();
  auto end = apply_milestone_verdict(g.k, MilestoneVerdict{"p2", std::nullopt, true});
  // p2 is the last of two phases, so the index reaches the count of 2 and, with no interrupt
  // pending, the root terminates as Completed.
  EXPECT_EQ(std::get<KernelAction::Terminal>(end.v).result.termination, types::TerminationReason::Completed);
  ASSERT_EQ(g.noted<obs::MilestoneAdvanced>().size(), 1u);
  EXPECT_TRUE(g.noted<obs::MilestoneAdvanced>()[0].capabilities_unlocked.empty());
  EXPECT_EQ(g.k.context.signals.size(), prompts);
}

TEST(MilestoneGate, WithoutContractAndSaturation) {
  Gate g(false);
  // No phases installed: the count is 0, so the pass only bumps the index and tries to complete.
  auto end = apply_milestone_verdict(g.k, MilestoneVerdict{"p1", std::nullopt, true});
  EXPECT_TRUE(std::holds_alternative<KernelAction::Terminal>(end.v));
  EXPECT_TRUE(g.noted<obs::MilestoneAdvanced>().empty());
  EXPECT_EQ(g.k.milestone_index, 1u);

  Gate s;
  s.k.blocked_count = kMaxBlockedCount;
  (void)apply_milestone_verdict(s.k, MilestoneVerdict{"p1", std::nullopt, false});
  EXPECT_EQ(s.k.blocked_count, kMaxBlockedCount);
}

}  // namespace
}  // namespace kernel::scheduler
