/*
 * Drives join_sub_agent through a Family fixture: a kernel with two running children "a" and "b"
 * of the root, each with a process and an empty budget grant, whose root can be suspended on a
 * wait set while pending_join lists the awaited names. Each test joins a child with a built
 * LoopResult and checks the returned action, the child's block, its budget grant, the
 * announcements in context.signals and the step's notes. One test also feeds a milestone verdict,
 * to show that both inputs expire lapsed capability leases before applying themselves.
 */
#include "scheduler/join.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "scheduler/agent.hpp"
#include "scheduler/milestone.hpp"

namespace kernel::scheduler {
namespace {

namespace obs = projection::obs;
using types::TerminationReason;

struct Family {
  SemanticKernel k = SemanticKernel::from_config(config::baseline_config());
  Family() {
    (void)continue_or_terminate(k);
    for (const char* name : {"a", "b"}) {
      TaskControlBlock t;
      t.task_id = name;
      t.parent_task_id = "root";
      t.lifecycle = TaskLifecycle::Running;
      t.process = ChildProcess{};
      // Consumed figures start empty, so the join's value_or(0) makes the first join's tokens and
      // turns the whole count.
      t.budget_grant = ChildBudgetGrant{"root", name, {}, {}, {}, false};
      k.tasks.insert_task(std::move(t));
    }
  }
  void wait_for(std::vector<std::string> names, WaitCondition::Kind kind = WaitCondition::Kind::Child) {
    WaitSet w;
    for (const auto& n : names) w.conditions.push_back(WaitCondition{kind, n, {}, 0});
    k.set_root_lifecycle(TaskLifecycle::Suspended, std::move(w));
    // Both are needed: the join only walks pending_join when the suspended root has at least one
    // Child condition in its wait set.
    k.pending_join = names;
  }
  KernelAction join(std::string name, TerminationReason how, std::optional<std::string> output,
                    std::uint64_t tokens = 10) {
    types::LoopResult r;
    r.termination = how;
    if (output) {
      types::CoreMessage m;
      m.role = types::MessageRole::Assistant;
      m.content.v = *output;
      r.final_message = std::move(m);
    }
    // Every join reports two turns and, by default, ten tokens, so one join leaves consumed at 10
    // tokens and 2 turns.
    r.turns_used = 2;
    r.total_tokens_used = tokens;
    return join_sub_agent(k, SubAgentJoin{std::move(r), std::move(name)});
  }
};

TEST(SubAgentJoin, PlainResumeAfterTheLastPendingChild) {
  Family f;
  f.wait_for({"a", "b"});
  // Erasing "a" still leaves "b" in pending_join, so the root stays suspended and the action is
  // AwaitingResume.
  auto first = f.join("a", TerminationReason::Completed, "found it");
  EXPECT_TRUE(std::holds_alternative<KernelAction::AwaitingResume>(first.v));
  EXPECT_EQ(f.k.context.signals.back(), "[sub-agent a] found it");
  const TaskControlBlock* a = f.k.tasks.find("a");
  // Not a workflow node, so the block closes at once with the result's termination.
  EXPECT_EQ(a->lifecycle, types::done_with(TerminationReason::Completed));
  ASSERT_TRUE(a->process->join_result.has_value());
  EXPECT_EQ(a->process->join_result->agent_id, "a");
  EXPECT_EQ(a->budget_grant->consumed.tokens, std::optional<std::uint64_t>(10));
  EXPECT_EQ(a->budget_grant->consumed.turns, std::optional<std::uint32_t>(2));
  EXPECT_EQ(f.k.pending_join, std::optional<std::vector<std::string>>(std::vector<std::string>{"b"}));

  // A child that failed on the host closes as error; the root resumes and continues.
  auto second = f.join("b", TerminationReason::Error, std::nullopt);
  // The last pending name clears pending_join and notes Resumed with that name; with no approval,
  // batch or provider call held, the turn continues with a provider call.
  EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(second.v));
  EXPECT_EQ(f.k.tasks.find("b")->lifecycle, types::done_with(TerminationReason::Error));
  EXPECT_FALSE(f.k.pending_join.has_value());
  EXPECT_EQ(f.k.tasks.find("root")->lifecycle, TaskLifecycle::Running);
  bool resumed = false, changed = false;
  for (const auto& n : f.k.notes) {
    if (const auto* r = std::get_if<obs::Resumed>(&n.v)) {
      resumed = true;
      EXPECT_EQ(r->approved, std::vector<std::string>{"b"});
      EXPECT_TRUE(r->denied.empty());
    }
    changed = changed || std::holds_alternative<obs::AgentProcessChanged>(n.v);
  }
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(changed);
  // No final message gives empty text, so the announcement ends right after the bracket and space.
  EXPECT_EQ(std::find(f.k.context.signals.begin(), f.k.context.signals.end(), "[sub-agent b] ") != f.k.context.signals.end(),
            true);
}

// Every step input runs the same prologue: a tool whose lease has run out at the current
// turn is unmounted (with its capability_changed observation) before the input is
// applied, also on a milestone verdict and a sub-agent join.
TEST(StepPrologue, ExpiresCapabilityLeasesOnEveryInput) {
  const std::function<void(Family&)> inputs[] = {
      [](Family& f) { (void)f.join("a", TerminationReason::Completed, "done"); },
      [](Family& f) { (void)apply_milestone_verdict(f.k, MilestoneVerdict{"p1", std::nullopt, false}); },
  };
  for (std::size_t i = 0; i < std::size(inputs); ++i) {
    Family f;
    f.wait_for({"a", "b"});
    // One lease ends at the current turn and one five turns later; only the first may be
    // unmounted.
    for (const auto& [name, expiry] : {std::pair{"lapsed", f.k.turn}, std::pair{"later", f.k.turn + 5}}) {
      governance::ToolEntry e = governance::ToolEntry::make(types::CapabilityKind::Tool, name, "");
      e.lease_expires_at_turn = expiry;
      (void)f.k.context.registry.mount(std::move(e), std::nullopt, std::nullopt, f.k.turn);
    }
    inputs[i](f);
    EXPECT_EQ(f.k.context.registry.find(types::CapabilityKind::Tool, "lapsed"), nullptr) << i;
    EXPECT_NE(f.k.context.registry.find(types::CapabilityKind::Tool, "later"), nullptr) << i;
    std::vector<std::string> removed;
    for (const auto& n : f.k.notes)
      if (const auto* c = std::get_if<obs::CapabilityChanged>(&n.v))
        removed.insert(removed.end(), c->removed.begin(), c->removed.end());
    EXPECT_EQ(removed, std::vector<std::string>{"Tool:lapsed"}) << i;
  }
}

TEST(SubAgentJoin, EdgesOfTheWait) {
  // An already-done child keeps its block but is still announced.
  Family done;
  // A block that is no longer live is skipped by the join's bookkeeping, so this lifecycle and the
  // absent join_result stay as set here.
  done.k.tasks.find("a")->lifecycle = types::done_with(TerminationReason::UserAbort);
  (void)done.join("a", TerminationReason::Completed, "late");
  EXPECT_EQ(done.k.tasks.find("a")->lifecycle, types::done_with(TerminationReason::UserAbort));
  EXPECT_FALSE(done.k.tasks.find("a")->process->join_result.has_value());
  EXPECT_EQ(done.k.context.signals.back(), "[sub-agent a] late");

  // A root suspended without a child condition is not kept waiting.
  Family other;
  // Signal conditions only: pending_join still lists both children, yet the join skips the wait
  // and continues the turn.
  other.wait_for({"a", "b"}, WaitCondition::Kind::Signal);
  EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(other.join("a", TerminationReason::Completed, "x").v));

  // A held batch keeps the turn: the bookkeeping is done, nothing is published.
  Family busy;
  busy.wait_for({"a"});
  // An empty batch still counts: it is tool_batch having a value that holds the turn, after
  // pending_join has already been cleared.
  busy.k.tool_batch = std::vector<types::ToolCall>{};
  EXPECT_TRUE(std::holds_alternative<KernelAction::AwaitingResume>(busy.join("a", TerminationReason::Completed, "x").v));
  EXPECT_FALSE(busy.k.pending_join.has_value());
  EXPECT_TRUE(busy.k.tool_batch.has_value());

  // Reported usage saturates where it enters the kernel.
  Family big;
  // Two below 2^53. The reported UINT64_MAX is first cut to 2^53-1, and the sum (2^53-2) +
  // (2^53-1) saturates back to 2^53-1.
  big.k.tasks.find("a")->budget_grant->consumed.tokens = 9007199254740990ull;
  (void)big.join("a", TerminationReason::Completed, "x", UINT64_MAX);
  EXPECT_EQ(big.k.tasks.find("a")->budget_grant->consumed.tokens, std::optional<std::uint64_t>(9007199254740991ull));
  EXPECT_EQ(big.k.tasks.find("a")->process->join_result->result.total_tokens_used, 9007199254740991ull);
}

}  // namespace
}  // namespace kernel::scheduler
