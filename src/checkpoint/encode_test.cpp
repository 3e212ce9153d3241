#include "checkpoint/encode.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/resolved.hpp"
#include "types/test_support.hpp"

namespace kernel::checkpoint {
namespace {

using types::testing::via_tree;

template <class T>
std::string canon(const T& v) {
  auto r = json::canonical_bytes(v);
  return r.ok() ? r.value() : "!" + r.error().message;
}

// What a written record reads back as, written again.
template <class T>
void expect_round_trip(const T& v) {
  std::string bytes = canon(v);
  ASSERT_NE(bytes.substr(0, 1), "!") << bytes;
  auto back = via_tree<T>(bytes);
  ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << bytes;
  EXPECT_TRUE(back.value() == v) << bytes;
  EXPECT_EQ(canon(back.value()), bytes);
}

TEST(LogicalStateEncoding, EmptyPartsWriteEveryKey) {
  EXPECT_EQ(canon(SyscallState{}),
            R"({"authored_memory_queries":[],"authored_memory_writes":[],"consumed_call_ids":[],"live_config":null,)"
            R"("memory_write_window_ms":[],"policy_revision":null,"provider_calls":[]})");
  EXPECT_EQ(canon(ContextVmState{}),
            R"({"active_skills":[],"frozen_history_len":0,"handles":[],"history_len":0,"history_measurements":[],)"
            R"("knowledge":[],"knowledge_budget_warned":false,"knowledge_reference_step":0,"last_activity_ms":"0",)"
            R"("last_compact_ms":null,"messages":[],"next_handle_id":0,"partition_tokens":{"history":0,"knowledge":0,)"
            R"("system":0},"pending_payload_loads":[],"signals":[],"state_generation":0,"system_measurements":[],)"
            R"("task_state":{"blocked_on":[],"compression_log":[],"compression_log_dropped":"0","criteria":[],)"
            R"("current_step":null,"directives":[],"goal":"","plan":[],"preserved_refs":[],"progress":"",)"
            R"("recent_actions":[],"scratchpad":""}})");
  // Fifteen keys: channels and objects are left out while empty.
  EXPECT_EQ(canon(SchedulerState{}),
            R"({"advertised_tool_ids":null,"attempts":[],"entropy":{"disarmed":false,"last_alert_turn":null,)"
            R"("rollbacks_pending":0,"window":[]},"milestone":null,"queued_signals":[],"rounds_completed":0,)"
            R"("run_spec":null,"signal_dedupe_keys":[],"started_at_ms":null,"subagents_spawned":0,"tasks":[],)"
            R"("total_tokens":"0","turn":0,"wall_budget_ms":null,"workflow":null})");
}

TEST(LogicalStateEncoding, DecimalsAndPlainNumbers) {
  SyscallState s;
  s.policy_revision = 0;
  s.memory_write_window_ms = {5, 17};
  std::string b = canon(s);
  EXPECT_NE(b.find(R"("policy_revision":"0")"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("memory_write_window_ms":["5","17"])"), std::string::npos) << b;

  constexpr std::uint64_t kOver = 9007199254740992ull;
  ContextVmState cv;
  cv.last_activity_ms = kOver;  // a decimal: written as its digits
  EXPECT_NE(canon(cv).find(R"("last_activity_ms":"9007199254740992")"), std::string::npos);
  cv.state_generation = kOver;  // a plain number: refused by the canonical step
  EXPECT_EQ(canon(cv), "!integer 9007199254740992 exceeds the cross-language exact-integer range "
                       "(±9007199254740991); logical u64 travels as a decimal string");
  cv.state_generation = kOver - 1;
  EXPECT_NE(canon(cv).find(R"("state_generation":9007199254740991)"), std::string::npos);

  TaskControlState t;
  t.task_id = wire::TaskId::from_value(json::parse_json(R"("root")").value().root()).value();
  t.lifecycle = TaskPhase::Running;
  t.child_budget_remaining = types::ResourceBudget{};
  t.child_budget_remaining->wall_ms = kOver;
  EXPECT_EQ(canon(t).substr(0, 9), "!integer ");
}

wire::TaskId task_id(std::string_view s) {
  return wire::TaskId::from_value(json::parse_json("\"" + std::string(s) + "\"").value().root()).value();
}

TEST(LogicalStateEncoding, TaskControlBlockLeavesOutDefaults) {
  TaskControlState t;
  t.task_id = task_id("root");
  t.lifecycle = TaskPhase::Running;
  EXPECT_EQ(canon(t), R"({"capability_ids":[],"child_budget_remaining":null,"lifecycle":"running",)"
                      R"("parent_task_id":null,"process":null,"task_id":"root","termination":null,"tokens_used":"0",)"
                      R"("turns_used":0})");

  struct Case {
    const char* name;
    void (*set)(TaskControlState&);
    const char* expect;  // a member the block must now write
  };
  const std::vector<Case> cases = {
      {"restart limit 0", [](TaskControlState& x) { x.supervision.max_restarts = 0; },
       R"("supervision":{"cancel_children_on_exit":true,"child_failure":"propagate","max_restarts":0})"},
      {"children kept on exit", [](TaskControlState& x) { x.supervision.cancel_children_on_exit = false; },
       R"("supervision":{"cancel_children_on_exit":false,"child_failure":"propagate","max_restarts":null})"},
      {"seen order only", [](TaskControlState& x) { x.mailbox.seen_order.push_back("m1"); },
       R"("mailbox":{"capacity":64,"queue":[],"seen":[],"seen_order":["m1"]})"},
      {"runnable cause", [](TaskControlState& x) { x.runnable_cause = scheduler::RunnableCause::TimerWaiter; },
       R"("runnable_cause":"timer_waiter")"},
      {"wait set without satisfied",
       [](TaskControlState& x) {
         x.wait_set = TaskWaitSetState{scheduler::WaitMode::Any, {TaskWaitConditionState{TaskWaitConditionState::Timer{7}}}, {}};
       },
       R"("wait_set":{"conditions":[{"deadline_ms":"7","kind":"timer"}],"mode":"any"})"},
      {"wait set with satisfied",
       [](TaskControlState& x) {
         x.wait_set = TaskWaitSetState{
             scheduler::WaitMode::All, {TaskWaitConditionState{TaskWaitConditionState::Children{{task_id("a"), task_id("b")}}}}, {0, 2}};
       },
       R"("wait_set":{"conditions":[{"kind":"children","task_ids":["a","b"]}],"mode":"all","satisfied":[0,2]})"},
  };
  for (const Case& c : cases) {
    TaskControlState x = t;
    c.set(x);
    std::string b = canon(x);
    EXPECT_NE(b.find(c.expect), std::string::npos) << c.name << ": " << b;
    expect_round_trip(x);
  }
  // Seen ids recorded b, a, c: the set is written sorted, the order as recorded.
  TaskControlState m = t;
  for (const char* id : {"b", "a", "c"}) {
    m.mailbox.seen.insert(id);
    m.mailbox.seen_order.push_back(id);
  }
  EXPECT_NE(canon(m).find(R"("seen":["a","b","c"],"seen_order":["b","a","c"])"), std::string::npos) << canon(m);
}

TEST(LogicalStateEncoding, BodiesAndSlots) {
  StoredMessageBody structured{StructuredMessageBody{}};
  EXPECT_EQ(canon(structured), R"({"form":"structured"})");
  StoredMessageBody inl{InlineMessageBody{"hi", std::nullopt, false}};
  EXPECT_EQ(canon(inl), R"({"form":"inline","is_error":false,"text":"hi","tool_call_id":null})");
  KnowledgeSlotState slot;
  slot.role = types::MessageRole::User;
  slot.body = inl;
  std::string b = canon(slot);
  EXPECT_EQ(b.find("pending"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("key":null)"), std::string::npos) << b;
  EXPECT_NE(b.find(R"("last_used_step":null)"), std::string::npos) << b;
  slot.pending = StoredMessageState{StoredMessagePartition::System, types::MessageRole::User, inl, {}, 3, {}};
  EXPECT_NE(canon(slot).find(R"("pending":{"body":)"), std::string::npos);
  expect_round_trip(slot);
}

// Members that carry kernel state between inputs appear only while set, and read back.
TEST(LogicalStateEncoding, BetweenStepMembers) {
  SchedulerState s;
  const std::string plain = canon(s);
  s.repeat_streak = 2;
  s.repeat_signature = "sig";
  s.pace_decision = types::PaceDecision{types::PaceAction::Sleep, 50, "wait", std::nullopt};
  s.pending_termination = types::TerminationReason{};
  s.criteria_gate_fired = true;
  s.delivered_prompt_count = 3;
  s.provider_recovery_used = 1;
  s.tool_batch = std::vector<types::ToolCall>{types::ToolCall{"c1", "read", json::parse_json("{\"p\":1}").value()}};
  s.held_tool_results = scheduler::HeldToolResults{{{"c1", "out", false}}, true};
  s.held_answers = scheduler::HeldAnswers{{{"op:step:2:effect:0", {"[MEMORY a]", "[MEMORY b]"}}}, true};
  s.call_tokens = {{"c1", 12}};
  s.pending_approval = scheduler::PendingApproval{{types::ToolCall{"c2", "rm", json::Json{}}}, {{"c2", "asks"}}};
  s.pending_preemption = scheduler::PendingPreemption{{"t1"}, "stop"};
  s.pending_join = std::vector<std::string>{"t1"};
  scheduler::CompressionLogEntry entry;
  entry.tier = "durable";
  entry.turn = 4;
  s.compression_log = {entry};
  s.active_page_out = entry;
  s.host_effect_continuation = scheduler::KernelAction{scheduler::KernelAction::PreemptTasks{{"t1"}, "r"}};
  s.pending_budget_grant = governance::SpawnReservation{"root", "c", types::ResourceBudget{}};
  s.dynamic_workflow_root = true;
  std::string b = canon(s);
  for (const char* key : {"repeat_streak", "repeat_signature", "pace_decision", "pending_termination",
                          "criteria_gate_fired", "delivered_prompt_count", "provider_recovery_used", "tool_batch",
                          "held_tool_results", "held_answers", "call_tokens", "pending_approval", "pending_preemption",
                          "pending_join", "compression_log", "active_page_out", "host_effect_continuation",
                          "pending_budget_grant", "dynamic_workflow_root"})
    EXPECT_NE(b.find("\"" + std::string(key) + "\":"), std::string::npos) << key;
  EXPECT_NE(b.find(R"("delivered_prompt_count":"3")"), std::string::npos);
  expect_round_trip(s);
  EXPECT_EQ(canon(SchedulerState{}), plain);

  SyscallState sy;
  sy.call_windows = {{"read", {10, 20}}};
  EXPECT_NE(canon(sy).find(R"("call_windows":{"read":["10","20"]})"), std::string::npos);
  expect_round_trip(sy);
  ContextVmState cv;
  cv.sprint = 1;
  cv.observed_prompt_tokens = 900;
  expect_round_trip(cv);
}

TEST(LogicalStateEncoding, WholeStateRoundTripAndDigest) {
  LogicalKernelState s;
  s.transition.resolved_config = config::baseline_config();
  s.transition.last_observed_at_ms = 7;
  auto bytes = logical_state_canonical_bytes(s);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message;
  for (const char* k : {R"("root_kind":null)", R"("focus":null)", R"("accepted_cancellation":null)",
                        R"("terminal":null)", R"("pending_effects":[])", R"("last_observed_at_ms":"7")",
                        R"("lifecycle":"created")"})
    EXPECT_NE(bytes.value().find(k), std::string::npos) << k;
  auto back = via_tree<LogicalKernelState>(bytes.value());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_TRUE(back.value() == s);
  auto d = logical_state_digest(s);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value(), wire::Digest::of_bytes(bytes.value()));
  // The value tree writes the same bytes.
  auto again = wire::canonical_json_bytes(logical_state_to_value(s).root());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), bytes.value());
}

}  // namespace
}  // namespace kernel::checkpoint
