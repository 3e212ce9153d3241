// The transition driver and the continuation: limits, signal routing by root state, each
// builder and refusal, the page-out cycle and the provider call's candidate checks.
#include <gtest/gtest.h>

#include <functional>
#include <span>

#include "context/dispatch.hpp"
#include "json/write.hpp"
#include "scheduler/agent.hpp"
#include "scheduler/test_host.hpp"
#include "wire/digest.hpp"

namespace kernel::scheduler {
namespace {

using namespace testing;
using types::TerminationReason;
namespace obs = projection::obs;
using wire::HostEffectKind;

// ---- limits ----

TEST(ContinueOrTerminate, LimitsInOrderWithTheGrantCap) {
  // Each row sets the turn count, the token total, an optional grant cap and the three clock
  // fields, then gives the budget name expected in the note and the termination expected to be
  // pending. A row with no budget name expects no limit to hold.
  struct Case {
    const char* name;
    std::uint32_t turn;
    std::uint64_t total_tokens;
    std::optional<std::uint64_t> grant_tokens;
    std::optional<std::uint64_t> now, started, wall_budget;
    std::optional<std::string> budget;  // the budget_exceeded name, none when no limit holds
    std::optional<TerminationReason> pending;
  };
  // Every kernel in this table gets this token budget, so the rows sit either exactly at it or one
  // below it.
  const std::uint64_t kMaxTokens = 1000000;
  // The rows fix the order in which limits are checked: turns first, then tokens, then wall time.
  // For example, 25 turns with a full budget reports max_turns. Elapsed time is now minus started:
  // 5000 − 1000 = 4000, which reaches a budget of 4000 but stays under 4001. A clock of 500 behind
  // a start of 1000, against a budget of 0, still times out. Leaving out any one of the three
  // clock fields turns the wall check off.
  const Case cases[] = {
      {"turn limit", 25, 0, std::nullopt, {}, {}, {}, "max_turns", TerminationReason::MaxTurns},
      {"turn and tokens together", 25, kMaxTokens, std::nullopt, {}, {}, {}, "max_turns", TerminationReason::MaxTurns},
      {"below every limit", 24, kMaxTokens - 1, std::nullopt, 5000, 1000, 4001, std::nullopt, std::nullopt},
      {"token budget", 0, kMaxTokens, std::nullopt, {}, {}, {}, "token_budget", TerminationReason::TokenBudget},
      {"grant cap below the budget", 0, 500, 500, {}, {}, {}, "token_budget", TerminationReason::TokenBudget},
      {"under the grant cap", 0, 499, 500, {}, {}, {}, std::nullopt, std::nullopt},
      {"grant cap above the budget is ignored", 0, kMaxTokens - 1, 2 * kMaxTokens, {}, {}, {}, std::nullopt,
       std::nullopt},
      {"tokens before wall time", 0, kMaxTokens, std::nullopt, 5000, 1000, 4000, "token_budget",
       TerminationReason::TokenBudget},
      {"wall time", 0, 0, std::nullopt, 5000, 1000, 4000, "wall_time", TerminationReason::Timeout},
      {"clock behind the start", 0, 0, std::nullopt, 500, 1000, 0, "wall_time", TerminationReason::Timeout},
      {"no clock", 0, 0, std::nullopt, std::nullopt, 1000, 1, std::nullopt, std::nullopt},
      {"no start", 0, 0, std::nullopt, 5000, std::nullopt, 1, std::nullopt, std::nullopt},
      {"no wall budget", 0, 0, std::nullopt, 5000, 1000, std::nullopt, std::nullopt, std::nullopt},
  };
  // A fresh Host per row, so no pending termination or note carries over between rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // With a tool available, an empty tools list in the limit rows can only mean the final call
    // withheld the tools on purpose.
    h.k.plan_tool_enabled = true;  // one tool on offer
    h.k.max_turns = 25;
    h.k.max_total_tokens = kMaxTokens;
    h.k.turn = c.turn;
    h.k.total_tokens = c.total_tokens;
    // The grant carries the reservation id "res-1" and a token cap. Its other fields stay default.
    // A cap of 500 ends the run at 500 tokens, and a cap above the budget has no effect.
    if (c.grant_tokens) h.k.budget_grant = config::BudgetGrant{"res-1", c.grant_tokens, {}, {}};
    h.k.now_ms = c.now;
    h.k.started_at_ms = c.started;
    h.k.wall_budget_ms = c.wall_budget;
    // Even when a limit holds, the continuation returns a provider call rather than a terminal.
    // The limit is recorded as a pending termination so one last call is made. std::get would
    // throw if any row produced another action.
    auto action = continue_or_terminate(h.k);
    const auto& call = std::get<KernelAction::CallProvider>(action.v);
    const auto exceeded = notes_of<obs::BudgetExceeded>(h.k);
    EXPECT_EQ(h.k.pending_termination, c.pending);
    // Each continuation takes one checkpoint, whether or not a limit holds.
    EXPECT_EQ(notes_of<obs::CheckpointTaken>(h.k).size(), 1u);
    if (!c.budget) {
      EXPECT_TRUE(exceeded.empty());
      EXPECT_FALSE(call.tools.empty());
      continue;
    }
    ASSERT_EQ(exceeded.size(), 1u);
    EXPECT_EQ(exceeded[0].budget, *c.budget);
    // At this level the note carries an empty operation id. It carries the reservation id only
    // when a grant was installed.
    EXPECT_EQ(exceeded[0].operation_id, "");
    EXPECT_EQ(exceeded[0].reservation_id, c.grant_tokens ? std::optional<std::string>("res-1") : std::nullopt);
    // The last call offers no tools, and a second call records no further limit.
    EXPECT_TRUE(call.tools.empty());
    // The advertised set is recorded as present and empty, which differs from nullopt.
    EXPECT_EQ(h.k.advertised_tool_ids, std::optional<std::set<std::string>>(std::set<std::string>{}));
    // Clearing the notes means the second call's notes are counted on their own.
    h.k.notes.clear();
    (void)continue_or_terminate(h.k);
    // Because a termination is already pending, the second call adds no BudgetExceeded note. It
    // still takes its own checkpoint.
    EXPECT_TRUE(notes_of<obs::BudgetExceeded>(h.k).empty());
    EXPECT_EQ(notes_of<obs::CheckpointTaken>(h.k).size(), 1u);
  }
}

// With a context limit of one token, a 400-character system message cannot fit. The overflow lies
// in the fixed part of the context, so compaction has nothing to shrink and the root ends with
// ContextOverflow.
TEST(ContinueOrTerminate, FixedContextOverflowEndsTheRoot) {
  Host h;
  h.k.context.max_context_tokens = 1;
  // The system message is built with the assistant helper and then given the System role.
  types::CoreMessage system = assistant(std::string(400, 's'));
  system.role = types::MessageRole::System;
  h.k.context.system.messages.push_back(system);
  auto action = continue_or_terminate(h.k);
  ASSERT_TRUE(std::holds_alternative<KernelAction::Terminal>(action.v));
  EXPECT_EQ(std::get<KernelAction::Terminal>(action.v).result.termination, TerminationReason::ContextOverflow);
  const auto overflow = notes_of<obs::ContextBudgetExceeded>(h.k);
  ASSERT_EQ(overflow.size(), 1u);
  EXPECT_EQ(overflow[0].overflow_kind, projection::OverflowKind::FixedContext);
  // The root terminates before any prompt is delivered.
  EXPECT_EQ(h.k.delivered_prompt_count, 0u);
}

// ---- signals ----

signals::RuntimeSignal signal(signals::SignalUrgency urgency, std::string summary = "deploy done") {
  // Every signal in these tests shares the id "sig-1" and is a gateway event. Only the urgency and
  // the summary vary.
  return signals::RuntimeSignal::with_id("sig-1", signals::SignalSource::Gateway, signals::SignalType::Event, urgency,
                                         std::move(summary));
}

TEST(Signals, DispositionByRootState) {
  using U = signals::SignalUrgency;
  using D = signals::SignalDisposition;
  // The action expected back from delivery: none, a provider call, or a preemption of awaited
  // children.
  enum class Act { None, Call, Preempt };
  // Each row sets the root's lifecycle, the urgency, the continue flag and which waits are
  // outstanding. It then gives the expected disposition, the action, the queued prompt text and
  // whether the tool batch survives.
  struct Case {
    const char* name;
    TaskLifecycle root;
    U urgency;
    bool continue_flag;
    bool batch;     // an execute_tools batch is outstanding
    bool approval;  // a request_approval is outstanding
    bool join;      // the root waits for two children
    D disposition;
    Act act;
    std::optional<std::string> prompt;  // the pending prompt queued for the root
    bool batch_kept;
  };
  // A done lifecycle built from a completed termination, used as the root state in the last row.
  const auto done = types::done_with(TerminationReason::Completed);
  // Reading the rows: a low-urgency signal is only observed, but its prompt is still queued. A
  // ready root runs at Normal and Critical alike, with a "[SIGNAL]" prefix. A running root queues
  // a Normal signal without a prompt. High interrupts and keeps the batch. Critical is prefixed
  // "[INTERRUPT]" and yields a call only when the flag is set and nothing is outstanding. With
  // awaited children it preempts them instead. A done root queues the signal and gets no prompt.
  const Case cases[] = {
      {"low urgency is observed", TaskLifecycle::Running, U::Low, false, true, false, false, D::Observe, Act::None,
       "[SIGNAL] deploy done", true},
      {"normal for a ready root runs", TaskLifecycle::Ready, U::Normal, false, true, false, false, D::Run, Act::Call,
       "[SIGNAL] deploy done", false},
      {"normal for a running root waits", TaskLifecycle::Running, U::Normal, true, false, false, false, D::Queue,
       Act::None, std::nullopt, false},
      {"high for a running root interrupts", TaskLifecycle::Running, U::High, true, true, false, false, D::Interrupt,
       Act::None, "[SIGNAL] deploy done", true},
      {"critical with the flag continues", TaskLifecycle::Running, U::Critical, true, false, false, false,
       D::InterruptNow, Act::Call, "[INTERRUPT] deploy done", false},
      {"critical without the flag waits", TaskLifecycle::Running, U::Critical, false, false, false, false,
       D::InterruptNow, Act::None, "[INTERRUPT] deploy done", false},
      {"critical keeps an outstanding batch", TaskLifecycle::Running, U::Critical, true, true, false, false,
       D::InterruptNow, Act::None, "[INTERRUPT] deploy done", true},
      {"critical keeps an outstanding approval", TaskLifecycle::Suspended, U::Critical, true, false, true, false,
       D::InterruptNow, Act::None, "[INTERRUPT] deploy done", false},
      {"critical preempts awaited children", TaskLifecycle::Suspended, U::Critical, true, true, false, true,
       D::InterruptNow, Act::Preempt, "[INTERRUPT] deploy done", false},
      {"critical for a ready root runs", TaskLifecycle::Ready, U::Critical, false, false, false, false, D::Run,
       Act::Call, "[SIGNAL] deploy done", false},
      {"anything for a done root is queued", done, U::Critical, true, false, false, false, D::Queue, Act::None,
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    // Host always provides a "root" task, so the lookup is dereferenced directly.
    h.k.tasks.find("root")->lifecycle = c.root;
    // The outstanding waits are installed only when the row asks for them, before delivery.
    if (c.batch) h.k.tool_batch = std::vector<types::ToolCall>{call("c1", "search")};
    if (c.approval) h.k.pending_approval = PendingApproval{{call("c2", "delete")}, {{"c2", "asks"}}};
    if (c.join) h.k.pending_join = std::vector<std::string>{"kid-a", "kid-b"};
    // Counting prompts beforehand lets the check see only the prompt this delivery adds.
    const std::size_t prompts_before = h.k.context.signals.size();
    RouteResult r = deliver_signal(h.k, "op-1", "d-1", 1, signal(c.urgency), c.continue_flag);
    EXPECT_EQ(r.disposition, c.disposition);
    switch (c.act) {
      case Act::None:
        EXPECT_FALSE(r.action.has_value());
        break;
      case Act::Call:
        ASSERT_TRUE(r.action.has_value());
        EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(r.action->v));
        break;
      case Act::Preempt: {
        ASSERT_TRUE(r.action.has_value());
        const auto& p = std::get<KernelAction::PreemptTasks>(r.action->v);
        // The preemption names the awaited children in join order and uses the signal's summary as
        // its reason.
        EXPECT_EQ(p.task_ids, (std::vector<std::string>{"kid-a", "kid-b"}));
        EXPECT_EQ(p.reason, "deploy done");
        // The kernel also remembers the same preemption, so it holds the ids it asked to stop.
        ASSERT_TRUE(h.k.pending_preemption.has_value());
        EXPECT_EQ(h.k.pending_preemption->task_ids, p.task_ids);
        break;
      }
    }
    if (c.prompt) {
      ASSERT_EQ(h.k.context.signals.size(), prompts_before + 1);
      EXPECT_EQ(h.k.context.signals.back(), *c.prompt);
    } else {
      EXPECT_EQ(h.k.context.signals.size(), prompts_before);
    }
    // A run for a ready root drops an outstanding batch: the second row has a batch and expects
    // none. Interrupting and observing keep it.
    EXPECT_EQ(h.k.tool_batch.has_value(), c.batch_kept);
    if (c.approval) {
      EXPECT_TRUE(h.k.pending_approval.has_value());
    }
    // Only a done root records that signals are pending.
    EXPECT_EQ(notes_of<obs::SignalsPending>(h.k).size(), types::is_done(c.root) ? 1u : 0u);
    const auto disposed = notes_of<obs::SignalDeliveryDisposed>(h.k);
    ASSERT_EQ(disposed.size(), 1u);
    // The note records the disposition by name and the signal's id.
    EXPECT_EQ(disposed[0].disposition, signals::name(c.disposition));
    EXPECT_EQ(disposed[0].signal_id, "sig-1");
  }
}

TEST(Signals, RememberedKeyIsIgnoredAndCoalescedTextCarriesTheCount) {
  Host h;
  h.k.tasks.find("root")->lifecycle = TaskLifecycle::Running;
  // Each call builds a fresh High signal with the same dedupe key, "k".
  auto keyed = [] { return signal(signals::SignalUrgency::High).set_dedupe_key("k"); };
  EXPECT_EQ(deliver_signal(h.k, "op-1", "d-1", 1, keyed(), false).disposition, signals::SignalDisposition::Interrupt);
  // A new delivery id does not help. A signal whose key was already seen is ignored.
  RouteResult again = deliver_signal(h.k, "op-1", "d-2", 1, keyed(), false);
  EXPECT_EQ(again.disposition, signals::SignalDisposition::Ignore);
  // After both deliveries, the notes hold a single disposition, and it is the ignore.
  ASSERT_EQ(notes_of<obs::SignalDeliveryDisposed>(h.k).size(), 1u);
  EXPECT_EQ(notes_of<obs::SignalDeliveryDisposed>(h.k)[0].disposition, "ignore");

  auto s = signal(signals::SignalUrgency::Low);
  // A coalesced count of 3 puts "[x3] " in front of the summary.
  s.coalesced_count = 3;
  EXPECT_EQ(signal_prompt_text(s), "[x3] deploy done");
  (void)deliver_signal(h.k, "op-1", "d-3", 1, s, false);
  // The low-urgency prefix is placed ahead of the coalesced count.
  EXPECT_EQ(h.k.context.signals.back(), "[SIGNAL] [x3] deploy done");
}

// ---- builders and refusals ----

std::string compact(const wire::BoundedJson& v) {
  // Writes the bounded JSON compactly so it can be compared as a string.
  std::string out;
  json::write_compact(v.json().root(), out);
  return out;
}

TEST(Drive, BuildersPublishOneEffectEach) {
  // execute_tools: order kept, arguments past the payload bound go out as null.
  {
    Host h;
    // Builds kPayloadMaxDepth + 6 opening brackets followed by as many closing ones. The nesting
    // is past the payload depth bound, so these arguments go out as null, while the default
    // arguments stay {"q":1}.
    std::string deep(wire::kPayloadMaxDepth + 6, '[');
    deep += std::string(wire::kPayloadMaxDepth + 6, ']');
    auto out = h.drive(KernelAction{KernelAction::ExecuteTools{{call("a", "x"), call("b", "y", deep)}}});
    const auto& e = std::get<effects::ExecuteToolsEffect>(Host::only_effect(out).effect.v);
    ASSERT_EQ(e.calls.size(), 2u);
    EXPECT_EQ(e.calls[0].call_id.str(), "a");
    EXPECT_EQ(compact(e.calls[0].arguments), "{\"q\":1}");
    EXPECT_EQ(compact(e.calls[1].arguments), "null");
    // An empty batch is still published as one effect, with no calls in it.
    auto empty = h.drive(KernelAction{KernelAction::ExecuteTools{}});
    EXPECT_TRUE(std::get<effects::ExecuteToolsEffect>(Host::only_effect(empty).effect.v).calls.empty());
  }
  // request_approval: an empty reason is left out.
  {
    Host h;
    json::Json args = call("a", "x").arguments;
    // Each request is an id, a tool name, arguments and a reason. Only the first request's reason
    // is empty.
    auto out = h.drive(KernelAction{KernelAction::RequestApproval{{{"a", "rm", args, ""}, {"b", "rm", args, "why"}}}});
    const auto& e = std::get<effects::RequestApprovalEffect>(Host::only_effect(out).effect.v);
    ASSERT_EQ(e.requests.size(), 2u);
    EXPECT_FALSE(e.requests[0].reason.has_value());
    EXPECT_EQ(e.requests[1].reason, "why");
  }
  // preempt_tasks: tasks without a recorded attempt are left out; an empty list is published.
  {
    Host h;
    // Only "kid" has a recorded attempt.
    h.state.attempts["kid"] = "kid:attempt:2";
    // "ghost" has no attempt, so it is dropped from the effect.
    auto out = h.drive(KernelAction{KernelAction::PreemptTasks{{"ghost", "kid"}, "stop"}});
    const auto& e = std::get<effects::PreemptTasksEffect>(Host::only_effect(out).effect.v);
    ASSERT_EQ(e.attempts.size(), 1u);
    EXPECT_EQ(e.attempts[0].attempt_id.str(), "kid:attempt:2");
    EXPECT_EQ(e.reason, "stop");
    // Even when every task is dropped, an effect with no attempts is published.
    auto none = h.drive(KernelAction{KernelAction::PreemptTasks{{"ghost"}, "stop"}});
    EXPECT_TRUE(std::get<effects::PreemptTasksEffect>(Host::only_effect(none).effect.v).attempts.empty());
  }
  // evaluate_milestone with a contract.
  {
    Host h;
    // The contract id comes from the drive state. The phase comes from the action.
    h.state.verification_contract_id = "contract-1";
    auto out = h.drive(KernelAction{KernelAction::EvaluateMilestone{"phase-2"}});
    const auto& e = std::get<effects::EvaluateMilestoneEffect>(Host::only_effect(out).effect.v);
    EXPECT_EQ(e.request.contract_id, "contract-1");
    EXPECT_EQ(e.request.phase_id, "phase-2");
  }
  // call_provider: recorded under its id with the offered tools, sorted and deduplicated.
  {
    Host h;
    // The tools of a genuine continuation are replaced with b, a, b so the recorded set can be
    // checked.
    auto action = continue_or_terminate(h.k);
    auto& call = std::get<KernelAction::CallProvider>(action.v);
    call.tools.clear();
    for (const char* name : {"b", "a", "b"}) call.tools.push_back(config::ToolSchema{name, "", {}});
    // The counter supplies the effect index. Publishing one effect moves it from 5 to 6, and the
    // id becomes "op-1:step:1:effect:5".
    std::uint32_t seq = 5;
    auto out = h.try_drive(std::move(action), seq);
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(seq, 6u);
    // The record is keyed by effect id. The exposed tools form a set, so the duplicate "b"
    // collapses and the order sorts to a, b.
    const auto& rec = h.state.provider_calls.at("op-1:step:1:effect:5");
    EXPECT_EQ(rec.task_id, "root");
    EXPECT_EQ(rec.exposed_tools, (std::set<std::string>{"a", "b"}));
  }
}

TEST(Drive, SpawnPublicationMovesPendingLaunchesToStarting) {
  Host h;
  auto child = [](std::string name, TaskLifecycle lifecycle) {
    TaskControlBlock t;
    t.task_id = std::move(name);
    t.parent_task_id = "root";
    t.lifecycle = lifecycle;
    // Every child is given a child process.
    t.process = ChildProcess{};
    return t;
  };
  h.k.tasks.insert_task(child("kid-a", TaskLifecycle::PendingLaunch));
  h.k.tasks.insert_task(child("kid-b", TaskLifecycle::Ready));
  h.k.tasks.insert_task(child("kid-c", TaskLifecycle::PendingLaunch));
  auto spec = [](std::string name) {
    projection::WorkflowSpawnInfo s;
    s.agent_id = std::move(name);
    s.goal = "dig";
    s.role = "explore";
    s.isolation = "shared";
    s.context_inheritance = "full";
    return s;
  };
  // The spawn names kid-a (pending launch), kid-b (ready) and "ghost" (no task). All three go into
  // the effect, but only a named pending launch moves to Starting. kid-c is not named and stays
  // PendingLaunch.
  auto out = h.drive(KernelAction{KernelAction::SpawnTasks{{spec("kid-a"), spec("kid-b"), spec("ghost")}, {}}});
  const auto& e = std::get<effects::SpawnTasksEffect>(Host::only_effect(out).effect.v);
  ASSERT_EQ(e.tasks.size(), 3u);
  EXPECT_EQ(h.k.tasks.find("kid-a")->lifecycle, TaskLifecycle::Starting);
  EXPECT_EQ(h.k.tasks.find("kid-b")->lifecycle, TaskLifecycle::Ready);
  EXPECT_EQ(h.k.tasks.find("kid-c")->lifecycle, TaskLifecycle::PendingLaunch);
}

TEST(Drive, TerminalsByTermination) {
  using R = TerminationReason;
  using A = projection::AgentTermination;
  enum class T { Agent, Cancelled, Failed };
  // Timeout maps to the agent's Deadline. UserAbort becomes a cancelled terminal and Error a
  // failed one, so the third column of those two rows is not checked.
  const std::tuple<R, T, A> cases[] = {
      {R::Completed, T::Agent, A::Completed},
      {R::MaxTurns, T::Agent, A::MaxTurns},
      {R::TokenBudget, T::Agent, A::TokenBudget},
      {R::Timeout, T::Agent, A::Deadline},
      {R::MilestoneExceeded, T::Agent, A::MilestoneExceeded},
      {R::ContextOverflow, T::Agent, A::ContextOverflow},
      {R::NoProgress, T::Agent, A::NoProgress},
      {R::UserAbort, T::Cancelled, A::Completed},
      {R::Error, T::Failed, A::Completed},
  };
  for (const auto& [reason, kind, agent] : cases) {
    Host h;
    types::LoopResult r;
    r.termination = reason;
    r.turns_used = 4;
    r.total_tokens_used = 900;
    // A terminal publishes no effect, so the counter must stay at 2.
    std::uint32_t seq = 2;
    auto out = h.try_drive(KernelAction{KernelAction::Terminal{r}}, seq);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(seq, 2u);
    const auto& t = std::get<projection::KernelTerminal>(out.value().v);
    // Usage carries the 900 tokens and the 4 turns. Its other fields are zero and empty.
    const projection::UsageReport expected{900, 0, 4, std::nullopt};
    switch (kind) {
      case T::Agent: {
        const auto& a = std::get<projection::AgentTerminal>(t.v);
        EXPECT_EQ(a.result.termination, agent);
        EXPECT_EQ(a.usage, expected);
        break;
      }
      case T::Cancelled:
        EXPECT_EQ(std::get<projection::CancelledTerminal>(t.v).reason, control::CancelReason::User);
        EXPECT_EQ(std::get<projection::CancelledTerminal>(t.v).usage, expected);
        break;
      case T::Failed: {
        const auto& f = std::get<projection::FailedTerminal>(t.v);
        // An error termination is reported as a violated invariant with a fixed message.
        EXPECT_EQ(f.failure.code, projection::KernelFailureCode::InvariantViolated);
        EXPECT_EQ(f.failure.message, "the agent loop ended in an error state");
        break;
      }
    }
  }
}

TEST(Drive, AwaitingResumeEndsAWorkflowRootOnlyWhenAsked) {
  Host h;
  h.state.root_workflow_id = "wf-1";
  // The node ids line up by position with wf-node0 and wf-node1 in the completion note.
  h.state.root_workflow_node_ids = {"fetch", "sum"};
  using S = projection::NodeOutcomeStatus;
  // The first completion note reports node0 as completed partially and node1 as skipped because
  // upstream failed. The second note has no outcomes. The expected outcome still lists fetch as
  // completed and sum as failed, so the empty note does not erase the first.
  h.k.note(obs::WorkflowCompleted{3, {{"wf-node0", S::CompletedPartial, {}, {}}, {"wf-node1", S::SkippedUpstreamFailed, {}, {}}}});
  h.k.note(obs::WorkflowCompleted{3, {}});
  std::uint32_t seq = 0;
  // When the last argument is false, awaiting resume publishes an empty effect list.
  auto quiet = h.try_drive(KernelAction{KernelAction::AwaitingResume{}}, seq, false);
  ASSERT_TRUE(quiet.ok());
  EXPECT_TRUE(std::get<std::vector<effects::KernelEffect>>(quiet.value().v).empty());
  // When it is true, the workflow root ends. Because one node was skipped, the status is Failed.
  auto ended = h.try_drive(KernelAction{KernelAction::AwaitingResume{}}, seq, true);
  ASSERT_TRUE(ended.ok());
  const auto& w = std::get<projection::WorkflowTerminal>(std::get<projection::KernelTerminal>(ended.value().v).v);
  EXPECT_EQ(w.outcome.workflow_id, "wf-1");
  EXPECT_EQ(w.outcome.status, projection::WorkflowOutcomeStatus::Failed);
  EXPECT_EQ(w.outcome.completed_nodes, (std::vector<std::string>{"fetch"}));
  EXPECT_EQ(w.outcome.failed_nodes, (std::vector<std::string>{"sum"}));
}

// Every refusal: the code and message, the counter unchanged, nothing recorded in the
// driver state; and after restoring the copy taken before the step, a later valid input
// gives what it gives on a kernel that never saw the refused one.
TEST(Drive, RefusalsChangeNothing) {
  // Each row prepares the host, builds the action to drive, and gives the expected error code and
  // exact message.
  struct Case {
    const char* name;
    std::function<void(Host&)> setup;
    std::function<KernelAction(Host&)> action;
    wire::KernelErrorCode code;
    std::string message;
  };
  // Removes one effect kind from the kinds the host says it supports.
  auto without = [](HostEffectKind kind) {
    return [kind](Host& h) { std::erase(h.config.host_effect_support.supported, kind); };
  };
  auto nothing = [](Host&) {};
  // The page-out handle uses ":step:1:page-out:3", which is 18 bytes, so the same operation id
  // gives 242 + 18 = 260.
  const std::string long_op(242, 'o');  // 242 + ":step:1:effect:3" is 258 bytes
  const Case cases[] = {
      {"provider call unsupported", without(HostEffectKind::CallProvider),
       [](Host& h) { return continue_or_terminate(h.k); }, wire::KernelErrorCode::UnsupportedEffect,
       "this operation's host does not declare support for call_provider effects, so the transition that would "
       "publish one is refused before anything moves"},
      {"tool batch unsupported", without(HostEffectKind::ExecuteTools),
       [](Host&) { return KernelAction{KernelAction::ExecuteTools{{call("a", "x")}}}; },
       wire::KernelErrorCode::UnsupportedEffect,
       "this operation's host does not declare support for execute_tools effects, so the transition that would "
       "publish one is refused before anything moves"},
      {"preemption unsupported", without(HostEffectKind::PreemptTasks),
       [](Host&) { return KernelAction{KernelAction::PreemptTasks{{}, "r"}}; }, wire::KernelErrorCode::UnsupportedEffect,
       "this operation's host does not declare support for preempt_tasks effects, so the transition that would "
       "publish one is refused before anything moves"},
      {"memory write from the kernel", nothing, [](Host&) { return KernelAction{KernelAction::PersistMemory{}}; },
       wire::KernelErrorCode::InvalidLifecycle,
       "the semantic kernel emitted unexpected persist_memory; memory effects must be minted by the P1 syscall that "
       "proposed them"},
      {"memory query from the kernel", nothing, [](Host&) { return KernelAction{KernelAction::QueryMemory{}}; },
       wire::KernelErrorCode::InvalidLifecycle,
       "the semantic kernel emitted unexpected query_memory; memory effects must be minted by the P1 syscall that "
       "proposed them"},
      {"milestone without a contract", nothing,
       [](Host&) { return KernelAction{KernelAction::EvaluateMilestone{"p"}}; }, wire::KernelErrorCode::InvalidLifecycle,
       "the semantic kernel asked for a milestone verdict, but this operation installed no verification contract; a "
       "milestone request names the (contract_id, phase_id) pair the host looks its verifier up by (§7.8)"},
      {"call id past the bound", nothing,
       [](Host&) { return KernelAction{KernelAction::ExecuteTools{{call("a", "x"), call(std::string(257, 'c'), "x")}}}; },
       wire::KernelErrorCode::MalformedEnvelope, "call id is 257 bytes; the bound is 256"},
      {"stale prompt", nothing,
       [](Host& h) {
         // The action is rendered first. A prompt then arrives, so the driver sees that the
         // projection no longer matches what was selected.
         auto a = continue_or_terminate(h.k);
         h.k.context.push_pending_prompt("arrived after rendering");
         return a;
       },
       wire::KernelErrorCode::InvalidLifecycle,
       "provider context preparation failed: rendered projection changed after selection"},
      {"effect id past the bound", [&](Host& h) { h.operation_id = long_op; },
       [](Host&) { return KernelAction{KernelAction::ExecuteTools{}}; }, wire::KernelErrorCode::MalformedEnvelope,
       "effect id is 258 bytes; the bound is 256"},
      {"page-out handle id past the bound",
       [&](Host& h) {
         // A queued compression entry makes the driver publish a page-out first. Its handle id is
         // two bytes longer than the effect id.
         h.operation_id = long_op;
         h.k.compression_log.push_back(CompressionLogEntry{{}, "durable", std::nullopt, 0,
                                                           projection::CompactionAction::MicroCompact});
       },
       [](Host&) { return KernelAction{KernelAction::ExecuteTools{}}; }, wire::KernelErrorCode::MalformedEnvelope,
       "handle id is 260 bytes; the bound is 256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    c.setup(h);
    // A pending prompt is pushed so that the copies taken next include queued context.
    h.k.context.push_pending_prompt("before");
    // The copies are taken before the action is built, because building it through the
    // continuation already changes the kernel.
    const SemanticKernel before = h.k;
    const DriveState state_before = h.state;
    KernelAction action = c.action(h);
    std::uint32_t seq = 3;
    auto r = h.try_drive(std::move(action), seq);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    // A refusal must not consume an effect index.
    EXPECT_EQ(seq, 3u);
    EXPECT_EQ(h.state.provider_calls, state_before.provider_calls);

    // The caller restores its copy; the next input then runs as if the refused one never came.
    h.k = before;
    h.state = state_before;
    h.operation_id = "op-1";
    // A second host gets the same setup, prompt and step counter but never sees the refused input.
    // It is the baseline.
    Host fresh;
    c.setup(fresh);
    fresh.operation_id = "op-1";
    fresh.k.context.push_pending_prompt("before");
    fresh.step_seq = h.step_seq;
    // The follow-up sets the clock and feeds one tool result. It then drives whatever the step
    // returns and reports success together with the final counter.
    auto next = [](Host& x) {
      x.k.now_ms = 10;
      std::uint32_t s = 0;
      auto a = step(x.k, StepInput{StepInput::ToolResults{{outcome("z", "late result")}}});
      return std::make_pair(x.try_drive(std::move(a), s).ok(), s);
    };
    // Same result, same kernel and same driver state. The refused input leaves no trace once the
    // copies are restored.
    EXPECT_EQ(next(h), next(fresh));
    EXPECT_EQ(h.k, fresh.k);
    EXPECT_EQ(h.state, fresh.state);
  }
}

TEST(Drive, NoKernelIsRefused) {
  Host h;
  input::NormalizedInput in;
  in.operation_id = brand<wire::OperationId>("op-1");
  in.input_id = brand<wire::InputId>("in");
  std::uint32_t seq = 0;
  // The context uses step 1 and the Host's state and configuration, with both pointers null.
  DriveContext ctx{in, h.config, 1, h.state, nullptr, nullptr};
  // A null kernel is refused before the action is looked at.
  auto r = drive_semantic_kernel(nullptr, ctx, KernelAction{KernelAction::AwaitingResume{}}, false, seq);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, wire::KernelErrorCode::InvalidLifecycle);
  EXPECT_EQ(r.error().message, "the operation has no genesis configuration, so it has no semantic kernel to drive");
}

TEST(Drive, SyscallBatchAndProviderResultChecks) {
  Host h;
  input::NormalizedInput in;
  in.operation_id = brand<wire::OperationId>("op-1");
  in.input_id = brand<wire::InputId>("in");
  // This context is at step 4, so the effect ids it publishes contain "step:4".
  DriveContext ctx{in, h.config, 4, h.state, nullptr, nullptr};
  std::vector<effects::KernelEffect> batch;
  std::uint32_t seq = 1;
  // An accepted batch appends its effect to the vector and takes index 1 from the counter.
  ASSERT_TRUE(check_syscall_batch_terminal(&h.k, ctx, KernelAction{KernelAction::ExecuteTools{{call("a", "x")}}}, false,
                                           seq, batch)
                  .ok());
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].effect_id.str(), "op-1:step:4:effect:1");
  types::LoopResult done;
  // A terminal is refused here, and the vector keeps only the earlier effect.
  auto ended = check_syscall_batch_terminal(&h.k, ctx, KernelAction{KernelAction::Terminal{done}}, false, seq, batch);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().code, wire::KernelErrorCode::InvalidLifecycle);
  EXPECT_EQ(ended.error().message,
            "a syscall batch cannot terminate the operation; §7.12 admits effects or a terminal, never both in one step");
  EXPECT_EQ(batch.size(), 1u);

  // Only a published provider call has a turn to continue.
  std::uint32_t s2 = 0;
  // The provider call is published through the full driver, which records it in provider_calls.
  auto provider = drive_semantic_kernel(&h.k, ctx, continue_or_terminate(h.k), false, s2);
  ASSERT_TRUE(provider.ok());
  const std::string provider_id = Host::only_effect(provider.value()).effect_id.str();
  EXPECT_EQ(require_published_provider_call(h.state.provider_calls, provider_id).value().effect_id, provider_id);
  // The tool batch's id was never recorded as a provider call, so looking it up is refused with
  // InvalidAuthority.
  auto tools = require_published_provider_call(h.state.provider_calls, "op-1:step:4:effect:1");
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().code, wire::KernelErrorCode::InvalidAuthority);
  EXPECT_EQ(tools.error().message,
            "effect op-1:step:4:effect:1 is not a provider call this kernel published, so its result has no turn to "
            "continue (§7.6)");
}

// ---- the page-out cycle ----

CompressionLogEntry entry(std::vector<types::CoreMessage> archived, std::optional<std::string> summary,
                          projection::CompactionAction action = projection::CompactionAction::MicroCompact) {
  // Builds a compression entry from the archived messages, an optional summary and the compaction
  // action. The other fields are fixed.
  return CompressionLogEntry{std::move(archived), "durable", std::move(summary), 2, action};
}

TEST(PageOut, UnsupportedEntriesAllFailAndTheHeldCallIsRecomputed) {
  Host h;
  // With archive page-out unsupported, queued entries cannot be published.
  std::erase(h.config.host_effect_support.supported, HostEffectKind::ArchivePageOut);
  // Two entries: one holds a single message and no summary, the other is a summary-only auto
  // compaction.
  h.k.compression_log.push_back(entry({assistant("old")}, std::nullopt));
  h.k.compression_log.push_back(entry({}, "gist", projection::CompactionAction::AutoCompact));
  auto action = continue_or_terminate(h.k);
  auto out = h.drive(std::move(action));
  // The driver does not publish a page-out. It publishes the provider call.
  EXPECT_EQ(Host::only_effect(out).effect.kind(), HostEffectKind::CallProvider);
  const auto failed = notes_of<obs::PageOutArchiveFailed>(h.k);
  // Each entry fails with its own note, and the first note counts its single message.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].error, "this operation's host declares no archive_page_out support");
  EXPECT_EQ(failed[0].message_count, 1u);
  EXPECT_EQ(failed[1].action, projection::CompactionAction::AutoCompact);
  // The held call was thrown away and the turn continued afresh: a second checkpoint.
  EXPECT_EQ(notes_of<obs::CheckpointTaken>(h.k).size(), 2u);
  // The log is drained and no page-out or held action is left behind.
  EXPECT_TRUE(h.k.compression_log.empty());
  EXPECT_FALSE(h.k.active_page_out.has_value());
  EXPECT_FALSE(h.k.host_effect_continuation.has_value());
}

TEST(PageOut, HeldTerminalWaitsForTheLastPageOut) {
  Host h;
  // One entry with two messages, the first of which carries a tool call.
  h.k.compression_log.push_back(entry({assistant("old", {call("c1", "x")}), assistant("older")}, std::nullopt));
  types::LoopResult done;
  done.termination = TerminationReason::Completed;
  std::uint32_t seq = 3;
  // A terminal publishes no effect of its own. The queued page-out goes first and takes index 3,
  // moving the counter to 4.
  auto out = h.try_drive(KernelAction{KernelAction::Terminal{done}}, seq);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(seq, 4u);
  const auto& published = Host::only_effect(out.value());
  // The effect id and the handle id share operation, step and index. They differ only in their
  // label.
  EXPECT_EQ(published.effect_id.str(), "op-1:step:1:effect:3");
  const auto& page = std::get<effects::ArchivePageOutEffect>(published.effect.v);
  EXPECT_EQ(page.handle_id.str(), "op-1:step:1:page-out:3");
  // The archived messages are written as compact JSON, including the tool call's default
  // arguments.
  const std::string content =
      "[{\"role\":\"assistant\",\"content\":\"old\",\"tool_calls\":[{\"id\":\"c1\",\"name\":\"x\",\"arguments\":{\"q\":1}}]},"
      "{\"role\":\"assistant\",\"content\":\"older\"}]";
  EXPECT_EQ(page.payload.content, content);
  // The original size is the content's byte length. Here the preview is the whole content.
  EXPECT_EQ(page.payload.original_size, content.size());
  EXPECT_EQ(page.payload.preview, content);
  EXPECT_EQ(page.payload.digest.str(), wire::sha256_digest_string(content));
  // The terminal is held until the page-out is answered.
  ASSERT_TRUE(h.k.host_effect_continuation.has_value());

  // A result records the archive reference and hands back the held terminal. Driving that terminal
  // then ends the operation.
  auto resumed = apply_page_out_result(h.k, "archive://1");
  ASSERT_TRUE(resumed.ok());
  const auto archived = notes_of<obs::PageOutArchived>(h.k);
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].archive_ref, "archive://1");
  EXPECT_FALSE(archived[0].summary.has_value());
  auto end = h.drive(std::move(resumed).value());
  EXPECT_TRUE(std::holds_alternative<projection::KernelTerminal>(end.v));
}

TEST(PageOut, EntriesGoOneAtATimeAndAHeldBatchResumesUnchanged) {
  Host h;
  // The preview is limited to 4 bytes.
  h.config.payload_policy.preview_bytes = 4;
  // The empty entry serializes to "[]", which is 2 bytes and within the preview bound, so the
  // preview is the whole content.
  h.k.compression_log.push_back(entry({}, std::nullopt));
  // Three two-byte characters, plus a summary longer than the preview bound.
  h.k.compression_log.push_back(entry({assistant("\xC3\xA9\xC3\xA9\xC3\xA9")}, "a summary longer than four bytes"));
  KernelAction batch{KernelAction::ExecuteTools{{call("a", "x")}}};
  // The first page-out is published in place of the batch.
  auto first = h.drive(batch);
  const auto& p1 = std::get<effects::ArchivePageOutEffect>(Host::only_effect(first).effect.v).payload;
  EXPECT_EQ(p1.content, "[]");
  EXPECT_EQ(p1.original_size, 2u);
  EXPECT_EQ(p1.preview, "[]");

  // After a failure, the next queued entry becomes the next page-out, and the batch stays held.
  auto next = apply_page_out_failure(h.k, "disk full");
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(std::holds_alternative<KernelAction::ArchivePageOut>(next.value().v));
  EXPECT_TRUE(h.k.host_effect_continuation.has_value());
  auto second = h.drive(std::move(next).value());
  const auto& p2 = std::get<effects::ArchivePageOutEffect>(Host::only_effect(second).effect.v).payload;
  // When an entry has a summary, the preview is the summary in full, not cut to 4 bytes.
  EXPECT_EQ(p2.preview, "a summary longer than four bytes");

  // With no entry left, a failure releases the held batch exactly as it was and clears the
  // continuation.
  auto last = apply_page_out_failure(h.k, "disk full");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last.value(), batch);
  EXPECT_FALSE(h.k.host_effect_continuation.has_value());
  // Once nothing is active, a further result is refused.
  EXPECT_EQ(apply_page_out_result(h.k, "x").ok(), false);

  // A preview cut inside a two-byte character leaves the character out.
  Host cut;
  // The content up to the opening quote of "content" is 32 bytes. The character then occupies
  // bytes 33 and 34. A 33-byte cut would split it, so the preview stops at 32.
  cut.config.payload_policy.preview_bytes = 33;
  cut.k.compression_log.push_back(entry({assistant("\xC3\xA9")}, std::nullopt));
  // Awaiting resume also publishes a queued page-out.
  auto out = cut.drive(KernelAction{KernelAction::AwaitingResume{}});
  EXPECT_EQ(std::get<effects::ArchivePageOutEffect>(Host::only_effect(out).effect.v).payload.preview,
            "[{\"role\":\"assistant\",\"content\":\"");
}

TEST(PageOut, AnOutcomeWithoutAnActivePageOutIsRefused) {
  Host h;
  const SemanticKernel before = h.k;
  auto r = apply_page_out_result(h.k, "archive://1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, wire::KernelErrorCode::InvalidLifecycle);
  EXPECT_EQ(r.error().message, "page-out result requires an active host effect");
  auto f = apply_page_out_failure(h.k, "boom");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "page-out failure requires an active host effect");
  // Both refusals leave the kernel equal to its copy.
  EXPECT_EQ(h.k, before);
}

// ---- provider calls ----

TEST(ProviderCall, CachePrefixCoversTheFrozenTurns) {
  Host h;
  // Three history messages: user "turn 0", assistant "turn 1", user "turn 2".
  for (int i = 0; i < 3; ++i) {
    types::CoreMessage m = assistant("turn " + std::to_string(i));
    if (i % 2 == 0) m.role = types::MessageRole::User;
    context::note_history_references(h.k.context, m);
  }
  // The history frozen at the last compaction or renewal: none, one or two messages.
  for (std::uint64_t frozen : {0u, 1u, 2u}) {
    SCOPED_TRACE(frozen);
    h.k.context.frozen_history_len = frozen;
    auto action = continue_or_terminate(h.k);
    const auto prompt = std::get<KernelAction::CallProvider>(action.v).prompt;
    ASSERT_EQ(prompt.turns.size(), 3u);
    auto out = h.drive(std::move(action));
    const auto& effect = std::get<effects::CallProviderEffect>(Host::only_effect(out).effect.v);
    const auto& candidate = *effect.context_candidate;
    // The frozen length in the effect's context equals the one in the rendered prompt.
    EXPECT_EQ(effect.context->frozen_prefix_len, prompt.frozen_prefix_len);
    // With nothing frozen, the candidate carries no cache prefix.
    if (frozen == 0) {
      EXPECT_FALSE(candidate.cache_prefix.has_value());
      continue;
    }
    ASSERT_TRUE(prompt.frozen_prefix_len.has_value());
    EXPECT_EQ(*prompt.frozen_prefix_len, frozen);
    // Rebuilds the first `frozen` turns as provider messages, the same form the candidate's digest
    // is taken over.
    std::vector<base::Shared<effects::ProviderMessage>> prefix;
    for (std::uint64_t i = 0; i < frozen; ++i)
      prefix.push_back(base::Shared<effects::ProviderMessage>(provider_message_from_core(*prompt.turns[i])));
    ASSERT_TRUE(candidate.cache_prefix.has_value());
    // The prefix counts the frozen turns. Its digest is the SHA-256 of the stable system part, the
    // knowledge and those turns.
    EXPECT_EQ(candidate.cache_prefix->entries, frozen);
    EXPECT_EQ(candidate.cache_prefix->digest,
              wire::sha256_digest_string(
                  context::cache_prefix_projection(prompt.system_stable, prompt.system_knowledge, prefix).value()));
  }
}

// The snapshot and prefix digests of a provider call are those of the effect's own
// projection, on the first call (forms written) and the next (forms kept).
TEST(ProviderCall, DigestsMatchTheEffectsProjection) {
  struct Case {
    const char* name;
    std::function<void(Host&)> setup;
  };
  // Builds a tool-role message whose only part is the result for the given call id.
  auto tool_message = [](std::string id, std::string output) {
    types::ContentPart::ToolResult r;
    r.call_id = std::move(id);
    r.output = std::move(output);
    types::CoreMessage m;
    m.role = types::MessageRole::Tool;
    m.content.v = std::vector<types::ContentPart>{types::ContentPart{std::move(r)}};
    return m;
  };
  const Case cases[] = {
      {"no history", [](Host&) {}},
      {"text turns",
       [](Host& h) {
         context::note_history_references(h.k.context, assistant("first \"quoted\"\n"));
         context::note_history_references(h.k.context, assistant("second"));
       }},
      {"tool calls and results",
       [&](Host& h) {
         for (int i = 0; i < 3; ++i) {
           const std::string id = "c" + std::to_string(i);
           context::note_history_references(
               h.k.context, assistant(std::string(45, 'n'), {call(id, "lookup", R"({"z":[1,{"b":2.5,"a":null}]})")}));
           context::note_history_references(h.k.context, tool_message(id, std::string(300, 'r') + "\u00e9"));
         }
       }},
      {"a paged-out result and a frozen prefix",
       [&](Host& h) {
         context::note_history_references(h.k.context, assistant("go", {call("c1", "lookup")}));
         context::note_history_references(h.k.context, tool_message("c1", std::string(400, 'p')));
         context::note_history_references(h.k.context, assistant("next"));
         // The result of c1 is marked as paged out, so the render shows it that way instead of the
         // 400 bytes.
         h.k.context.put_handle("c1", context::HandleResidency{context::HandleResidency::PagedOut{"ref", "d"}}, 9,
                                context::HandleKind::ToolResult);
         h.k.context.frozen_history_len = 2;
       }},
      {"a state turn and knowledge",
       [](Host& h) {
         // A goal gives the render a state turn, and the knowledge entry adds to the system
         // knowledge.
         h.k.context.task_state.goal = "audit";
         h.k.context.upsert_knowledge("ref:a", assistant("a fact"), 3, false);
         context::note_history_references(h.k.context, assistant("answer"));
         h.k.context.frozen_history_len = 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    c.setup(h);
    // The same host is driven twice, so the second round renders from the kernel the first left
    // behind.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto out = h.drive(continue_or_terminate(h.k));
      const auto& effect = std::get<effects::CallProviderEffect>(Host::only_effect(out).effect.v);
      const auto& candidate = *effect.context_candidate;
      const context::RenderedContext& rendered = *effect.context;
      // The projection is recomputed from the effect's own rendered context and tools. The
      // snapshot digest must be the SHA-256 of it.
      auto projection = context::provider_projection_value(rendered, effect.tools);
      ASSERT_TRUE(projection.ok());
      EXPECT_EQ(candidate.rendered_snapshot, wire::sha256_digest_string(projection.value()));
      // There is a cache prefix only when the render has a frozen length.
      ASSERT_EQ(candidate.cache_prefix.has_value(), rendered.frozen_prefix_len.has_value());
      if (!rendered.frozen_prefix_len) continue;
      const std::size_t n = *rendered.frozen_prefix_len;
      ASSERT_LE(n, rendered.turns.size());
      // The prefix digest covers the system parts and the first n rendered turns.
      auto prefix = context::cache_prefix_projection(
          rendered.system_stable, rendered.system_knowledge,
          std::span<const base::Shared<effects::ProviderMessage>>(rendered.turns.data(), n));
      ASSERT_TRUE(prefix.ok());
      EXPECT_EQ(candidate.cache_prefix->digest, wire::sha256_digest_string(prefix.value()));
    }
  }
}

TEST(ProviderCall, EveryPathToAProviderCallPublishes) {
  struct Case {
    const char* name;
    std::function<KernelAction(Host&)> path;
  };
  const Case cases[] = {
      {"continuation", [](Host& h) { return continue_or_terminate(h.k); }},
      {"tool results", [](Host& h) { return step(h.k, StepInput{StepInput::ToolResults{{outcome("c", "r")}}}); }},
      {"signal run",
       [](Host& h) { return *deliver_signal(h.k, "op-1", "d", 1, signal(signals::SignalUrgency::Normal), false).action; }},
      {"overflow recovery",
       [](Host& h) {
         // The archive is not supported here, so the recovered call is published at once.
         std::erase(h.config.host_effect_support.supported, HostEffectKind::ArchivePageOut);
         // The history is filled with twelve 300-character turns before recovery is asked for.
         for (int i = 0; i < 12; ++i) context::note_history_references(h.k.context, assistant(std::string(300, 'w')));
         auto a = recover_context_overflow(h.k);
         EXPECT_TRUE(std::holds_alternative<KernelAction::CallProvider>(a.v));
         return a;
       }},
      {"page-out resume",
       [](Host& h) {
         // A queued entry makes the driver hold the continuation's call behind a page-out. The
         // result then hands the call back.
         h.k.compression_log.push_back(entry({assistant("old")}, std::nullopt));
         (void)h.drive(continue_or_terminate(h.k));
         return apply_page_out_result(h.k, "archive://1").value();
       }},
      {"refreshed action",
       [](Host& h) {
         // A prompt arrives after rendering. Unlike the refused stale-prompt case,
         // prepare_provider_call renders the action again before it is driven.
         auto a = continue_or_terminate(h.k);
         h.k.context.push_pending_prompt("late");
         prepare_provider_call(h.k, a);
         return a;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host h;
    KernelAction action = c.path(h);
    std::uint32_t seq = 0;
    auto out = h.try_drive(std::move(action), seq);
    ASSERT_TRUE(out.ok()) << out.error().message;
    // Each path ends in exactly one published provider call.
    EXPECT_EQ(Host::only_effect(out.value()).effect.kind(), HostEffectKind::CallProvider);
  }
}

}  // namespace
}  // namespace kernel::scheduler
