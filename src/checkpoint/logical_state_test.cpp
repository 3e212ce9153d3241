#include "checkpoint/logical_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/resolved.hpp"
#include "types/test_support.hpp"

namespace kernel::checkpoint {
namespace {

// A digest in the form the kernel writes: the only form a checkpoint's digests are read in.
const std::string kDigest = "sha256:" + std::string(64, 'a');

using types::testing::check_tree;
using types::testing::outcome;
using types::testing::Row;
using types::testing::via_content;
using types::testing::via_tree;

// Decode refusals are compared by text; an accepted value shows as "ok".
template <class T>
void refusals(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    auto res = via_tree<T>(r.in);
    std::string got = res.ok() ? "ok" : "!" + res.error().text();
    EXPECT_EQ(got, r.out) << "tree: " << r.in;
  }
}

std::string config_json() { return json::write_json(config::baseline_config()); }

std::string transition(std::string_view extra) {
  std::string s = R"({"lifecycle":"running","resolved_config":)" + config_json() + R"(,"last_observed_at_ms":"0")";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

constexpr std::string_view kTask = R"({"task_id":"root","lifecycle":"running","tokens_used":"0","turns_used":0})";
constexpr std::string_view kContextVm =
    R"({"next_handle_id":0,"task_state":{},"partition_tokens":[0,0,0],"history_len":0,"last_activity_ms":"0"})";
constexpr std::string_view kScheduler = R"({"turn":0,"total_tokens":"0","rounds_completed":0,"subagents_spawned":0})";

// A scheduler state with its four required members and the members given.
std::string sched(std::string_view extra) {
  return R"({"turn":0,"total_tokens":"0","rounds_completed":0,"subagents_spawned":0,)" + std::string(extra) + "}";
}

std::string logical(std::string_view t, std::string_view sy, std::string_view sc, std::string_view cv) {
  return R"({"transition":)" + std::string(t) + R"(,"syscall":)" + std::string(sy) + R"(,"scheduler":)" +
         std::string(sc) + R"(,"context_vm":)" + std::string(cv) + "}";
}

TEST(LogicalKernelState, RootForms) {
  std::string t = transition("");
  std::string ok = logical(t, "{}", kScheduler, kContextVm);
  refusals<LogicalKernelState>({
      {ok, "ok"},
      {"[" + t + ",[]," + std::string(kScheduler) + "," + std::string(kContextVm) + "]", "ok"},
      {"{}", "!missing field `transition`"},
      {"[1,2,3]", "!invalid type: integer `1`, expected struct TransitionState"},
      {"[]", "!invalid length 0, expected struct LogicalKernelState with 4 elements"},
      {"[" + t + ",[]," + std::string(kScheduler) + "]",
       "!invalid length 3, expected struct LogicalKernelState with 4 elements"},
      {"[" + t + ",[]," + std::string(kScheduler) + "," + std::string(kContextVm) + ",null]",
       "!invalid length 5, expected fewer elements in array"},
      {"null", "!invalid type: null, expected struct LogicalKernelState"},
      {"\"x\"", "!invalid type: string \"x\", expected struct LogicalKernelState"},
      // "extra" sorts after "context_vm" and before "scheduler": a bad scheduler is not
      // reached, a bad context VM is reported first.
      {R"({"context_vm":{},"extra":1})", "!missing field `next_handle_id`"},
      {logical(t, "{}", "null", kContextVm).insert(1, R"("extra":1,)"),
       "!unknown field `extra`, expected one of `transition`, `syscall`, `scheduler`, `context_vm`"},
  });
}

TEST(TransitionState, Forms) {
  std::string c = config_json();
  refusals<TransitionState>({
      {transition(""), "ok"},
      {R"({"lifecycle":"running","resolved_config":)" + c + "}", "!missing field `last_observed_at_ms`"},
      {R"({"last_observed_at_ms":"0"})", "!missing field `lifecycle`"},
      {transition(R"("root_kind":null,"focus":null,"accepted_cancellation":null,"terminal":null)"), "ok"},
      {"[\"running\"," + c + ",null,null,\"5\"]", "ok"},
      {"[\"running\"]", "!invalid length 1, expected struct TransitionState with 11 elements"},
      {"[]", "!invalid length 0, expected struct TransitionState with 11 elements"},
      {"[\"running\"," + c + "]", "!invalid length 4, expected struct TransitionState with 11 elements"},
      {"[\"running\"," + c + ",null,null]", "!invalid length 4, expected struct TransitionState with 11 elements"},
      {"[\"running\"," + c + ",null,null,\"5\",[],[],[],[],null,null,1]",
       "!invalid length 12, expected fewer elements in array"},
      // Unit enum forms.
      {"{\"lifecycle\":{\"running\":null},\"resolved_config\":" + c + ",\"last_observed_at_ms\":\"0\"}", "ok"},
      {"{\"lifecycle\":{\"running\":{}}}", "!invalid type: map, expected unit"},
      {"{\"lifecycle\":null}", "!invalid type: null, expected string or map"},
      {"{\"lifecycle\":\"paused\"}",
       "!unknown variant `paused`, expected one of `created`, `configured`, `running`, `suspended`, `completed`, "
       "`cancelled`, `failed`"},
      {"{\"lifecycle\":{\"a\":null,\"b\":null}}", "!invalid value: map, expected map with a single key"},
      {transition(R"("root_kind":"dynamic")"), "!unknown variant `dynamic`, expected `agent` or `workflow`"},
      // The decimal clock.
      {R"({"last_observed_at_ms":12})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 12"},
      {R"({"last_observed_at_ms":"012"})", "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"012\""},
      // Focus, internally tagged.
      {transition(R"("focus":{"kind":"agent_turn","task_id":"root"})"), "ok"},
      {transition(R"("focus":["workflow_controller","w1"])"), "ok"},
      {transition(R"("focus":{"task_id":"root"})"), "!missing field `kind`"},
      {transition(R"("focus":{"kind":"agent_turn","task_id":"root","turn":1})"),
       "!unknown field `turn`, expected `task_id`"},
      {transition(R"("focus":{"kind":"agent","task_id":5})"),
       "!unknown variant `agent`, expected `agent_turn` or `workflow_controller`"},
      {transition(R"("focus":{"kind":1})"), "!invalid type: integer `1`, expected variant identifier"},
      {transition(R"("focus":["agent_turn"])"), "!invalid length 0, expected struct AgentTurnFocus with 1 element"},
      {transition(R"("focus":["workflow_controller","w1",null,"x"])"),
       "!invalid length 3, expected 2 elements in sequence"},
      {transition(R"("focus":{"kind":"workflow_controller","workflow_id":null})"),
       "!wire scalar rejected: workflow id must be a branded string, got null"},
      {transition(R"("focus":"agent_turn")"), "!invalid type: string \"agent_turn\", expected internally tagged enum ExecutionFocus"},
      // Lists and their records.
      {transition(R"("pending_effects":null)"), "!invalid type: null, expected a sequence"},
      {transition(R"("pending_effects":["x"])"), "!invalid type: string \"x\", expected struct KernelEffect"},
      {transition(R"("launch_tokens":[{"launch_token":"t1"}])"), "!missing field `step_seq`"},
      {transition(R"("launch_tokens":[["t1"]])"), "!invalid length 1, expected struct LaunchTokenState with 2 elements"},
      {transition(R"("launch_tokens":[["t1","3","x"]])"), "!invalid length 3, expected fewer elements in array"},
      {transition(R"("launch_tokens":[[-3,"3"]])"), "!wire scalar rejected: launch token must be a branded string, got -3"},
      {transition(R"("launch_tokens":[[7,"3"]])"), "!wire scalar rejected: launch token must be a branded string, got 7"},
      {transition(R"("accepted_cancellation":{})"), "!missing field `command_digest`"},
      {transition(R"("accepted_inputs":[{"input_id":"i","step_seq":"1","record_digest":")" + kDigest + R"(","x":1}])"),
       "!unknown field `x`, expected one of `input_id`, `step_seq`, `record_digest`"},
      {transition(R"("accepted_inputs":[true])"), "!invalid type: boolean `true`, expected struct AcceptedInputState"},
      {transition(R"("accepted_inputs":[["i","1","d"]])"),
       "!invalid digest: d; expected \"sha256:\" and 64 lower-case hex digits"},
      {transition(R"("accepted_cancellation":["sha256:)" + std::string(63, 'a') + R"(","i","2"])"),
       "!invalid digest: sha256:" + std::string(63, 'a') + "; expected \"sha256:\" and 64 lower-case hex digits"},
      {transition(R"("resolved_effects":[["e",")" + kDigest + R"(","i","1"],["e",")" + kDigest + R"(","i","2"]])"), "ok"},
      {transition(R"("resolved_effects":[["",")" + kDigest + R"(","i","1"]])"), "!wire scalar rejected: effect id must not be empty"},
      {transition(R"("resolved_effects":[[5,")" + kDigest + R"(","i","1"]])"),
       "!wire scalar rejected: effect id must be a branded string, got the number integer `5`"},
      {transition(R"("resolved_effects":[[1.5,")" + kDigest + R"(","i","1"]])"),
       "!invalid type: floating point `1.5`, expected a non-empty effect id string"},
      {transition(R"("resolved_effects":[[[],")" + kDigest + R"(","i","1"]])"), "!invalid type: sequence, expected a non-empty effect id string"},
      {transition(R"("terminal":{"kind":"agent"})"), "!missing field `result`"},
  });
}

TEST(TransitionState, EffectIdLength) {
  std::string id256(256, 'e');
  std::string id257(257, 'e');
  refusals<TransitionState>({
      {transition(R"("resolved_effects":[[")" + id256 + R"(",")" + kDigest + R"(","i","1"]])"), "ok"},
      {transition(R"("resolved_effects":[[")" + id257 + R"(",")" + kDigest + R"(","i","1"]])"),
       "!wire scalar rejected: effect id is 257 bytes; the bound is 256"},
  });
}

TEST(TransitionState, DefaultsAndValues) {
  auto r = via_tree<TransitionState>(transition(""));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().lifecycle, txn::OperationLifecycle::Running);
  EXPECT_FALSE(r.value().root_kind || r.value().focus || r.value().accepted_cancellation || r.value().terminal);
  EXPECT_TRUE(r.value().pending_effects.empty() && r.value().launch_tokens.empty());
  EXPECT_TRUE(r.value().resolved_config == config::baseline_config());

  auto f = via_tree<TransitionState>(transition(R"("focus":{"kind":"workflow_controller","workflow_id":"w1"},"launch_tokens":[["t","18446744073709551615"]])"));
  ASSERT_TRUE(f.ok()) << f.error().text();
  const auto& w = std::get<projection::WorkflowControllerFocus>(f.value().focus->v);
  EXPECT_EQ(w.workflow_id, "w1");
  EXPECT_FALSE(w.parent_task_id.has_value());
  EXPECT_EQ(f.value().launch_tokens.at(0).step_seq, ~std::uint64_t{0});
}

TEST(SyscallState, Forms) {
  refusals<SyscallState>({
      {"{}", "ok"},
      {"[]", "ok"},
      {R"(["4"])", "ok"},
      {"[null,null]", "ok"},
      {R"({"policy_revision":4})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 4"},
      {R"({"policy_revision":"04"})", "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"04\""},
      {R"({"provider_calls":null})", "!invalid type: null, expected a sequence"},
      {"[null,null,[],[],[],[],[],null]", "!invalid length 8, expected fewer elements in array"},
      {"[null,null,5,[],[],[],[],null]", "!invalid type: integer `5`, expected a sequence"},
      {R"({"extra":1})",
       "!unknown field `extra`, expected one of `policy_revision`, `live_config`, `provider_calls`, `consumed_call_ids`, "
       "`authored_memory_writes`, `authored_memory_queries`, `memory_write_window_ms`"},
      {R"({"provider_calls":[["e","t"]]})", "!invalid length 2, expected struct PendingProviderCallState with 3 elements"},
      {R"({"provider_calls":[{"effect_id":"e","exposed_tools":[]}]})", "!missing field `task_id`"},
      {R"({"provider_calls":["x"]})", "!invalid type: string \"x\", expected struct PendingProviderCallState"},
      {R"({"provider_calls":[["e","t",[1]]]})", "!invalid type: integer `1`, expected a string"},
      {R"({"authored_memory_writes":[["e","b","n","user",4294967295]]})", "ok"},
      {R"({"authored_memory_writes":[["e","b","n",{"user":null},4294967296]]})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"authored_memory_writes":[["e","b","n","user",-1]]})", "!invalid value: integer `-1`, expected u32"},
      {R"({"authored_memory_writes":[["e","b","n","user",12.0]]})", "!invalid type: floating point `12.0`, expected u32"},
      {R"({"authored_memory_writes":[["e","b","n","users",1]]})",
       "!unknown variant `users`, expected one of `user`, `feedback`, `project`, `reference`"},
      {R"({"authored_memory_writes":[["e","","n","user",1]]})", "!wire scalar rejected: memory binding id must not be empty"},
      {R"({"authored_memory_queries":[["e","b","",3]]})", "ok"},
      {R"({"authored_memory_queries":[["e","b",null,3]]})", "!invalid type: null, expected a string"},
      {R"({"consumed_call_ids":["a","a",""]})", "ok"},
      {R"({"memory_write_window_ms":["1000","999"]})", "ok"},
      {R"({"memory_write_window_ms":[1000]})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 1000"},
  });
  auto r = via_tree<SyscallState>(R"({"consumed_call_ids":["a","a",""],"memory_write_window_ms":["1000","999"]})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().consumed_call_ids, (std::vector<std::string>{"a", "a", ""}));
  EXPECT_EQ(r.value().memory_write_window_ms, (std::vector<std::uint64_t>{1000, 999}));
}

TEST(ContextVmState, Forms) {
  std::string a18 = R"([0,[],[],0,false,[],0,[],[],[],[],[],{},[0,0,0],0,0,"0",null])";
  std::string a19 = a18.substr(0, a18.size() - 1) + ",1]";
  refusals<ContextVmState>({
      {std::string(kContextVm), "ok"},
      {a18, "ok"},
      {a19, "!invalid length 19, expected fewer elements in array"},
      {R"([0,[],[],0,false])", "!invalid length 6, expected struct ContextVmState with 18 elements"},
      {R"([0,[],[],0,false,[],0,[],[],[],[],[]])", "!invalid length 12, expected struct ContextVmState with 18 elements"},
      {R"([0,[],[],0,false,[],0,[],[],[],[],[],{}])", "!invalid length 13, expected struct ContextVmState with 18 elements"},
      {R"([0,[],[],0,false,[],0,[],[],[],[],[],{},[0,0,0]])", "!invalid length 14, expected struct ContextVmState with 18 elements"},
      {R"([0,[],[],0,false,[],0,[],[],[],[],[],{},[0,0,0],0])", "!invalid length 16, expected struct ContextVmState with 18 elements"},
      {R"({"next_handle_id":0,"task_state":{},"partition_tokens":[0,0,0],"last_activity_ms":"0"})", "!missing field `history_len`"},
      {R"({"task_state":{},"partition_tokens":[0,0,0],"history_len":0})", "!missing field `next_handle_id`"},
      {R"({"state_generation":"5"})", "!invalid type: string \"5\", expected u64"},
      {R"({"state_generation":5.0})", "!invalid type: floating point `5.0`, expected u64"},
      {R"({"state_generation":18446744073709551615,"next_handle_id":0,"task_state":{},"partition_tokens":[0,0,0],"history_len":0,"last_activity_ms":"0"})", "ok"},
      {R"({"state_generation":18446744073709551616})", "!invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"next_handle_id":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"knowledge_budget_warned":null})", "!invalid type: null, expected a boolean"},
      {R"({"last_compact_ms":5})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {R"({"signals":null})", "!invalid type: null, expected a sequence"},
      {R"({"signals":["a",1]})", "!invalid type: integer `1`, expected a string"},
      {R"({"extra":1})", "!unknown field `extra`, expected one of `state_generation`, `system_measurements`, "
                         "`history_measurements`, `knowledge_reference_step`, `knowledge_budget_warned`, `handles`, "
                         "`next_handle_id`, `pending_payload_loads`, `active_skills`, `knowledge`, `signals`, "
                         "`messages`, `task_state`, `partition_tokens`, `history_len`, `frozen_history_len`, "
                         "`last_activity_ms`, `last_compact_ms`"},
      {"\"x\"", "!invalid type: string \"x\", expected struct ContextVmState"},
  });
  auto r = via_tree<ContextVmState>(R"({"next_handle_id":0,"task_state":{},"partition_tokens":[0,0,0],"history_len":0,"last_activity_ms":"0","last_compact_ms":"0"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().last_compact_ms, std::optional<std::uint64_t>(0));
}

TEST(ContextVmState, Measurements) {
  auto vm = [](std::string_view m) {
    return R"({"next_handle_id":0,"task_state":{},"partition_tokens":[0,0,0],"history_len":0,"last_activity_ms":"0","system_measurements":[)" +
           std::string(m) + "]}";
  };
  refusals<ContextVmState>({
      {vm(R"({"fingerprint":"f","tokens":3,"source":{"kind":"native","provider":"p"},"confidence":"exact"})"), "ok"},
      {vm(R"(["f",3,["local_exact","t"],{"high_confidence":null}])"), "ok"},
      // The provider and tokenizer variants skip members they do not know.
      {vm(R"(["f",3,{"kind":"native","provider":"p","note":1},"exact"])"), "ok"},
      {vm(R"(["f",3,{"kind":"heuristic","anything":[1]},"exact"])"), "ok"},
      {vm(R"(["f",3,["postflight",1],"exact"])"), "!invalid length 1, expected 0 elements in sequence"},
      {vm(R"(["f",3,["native"],"exact"])"),
       "!invalid length 0, expected struct variant MeasurementSource::Native with 1 element"},
      {vm(R"(["f",3,["native","a","b"],"exact"])"), "!invalid length 2, expected 1 element in sequence"},
      {vm(R"(["f",3,{"kind":"native"},"exact"])"), "!missing field `provider`"},
      {vm(R"(["f",3,"native","exact"])"), "!invalid type: string \"native\", expected internally tagged enum MeasurementSource"},
      {vm(R"(["f",3,{"kind":"native","provider":"p"},"exactly"])"),
       "!unknown variant `exactly`, expected one of `exact`, `high_confidence`, `low_confidence`"},
      {vm(R"(["f",3,{"kind":"native","provider":"p"}])"), "!invalid length 3, expected struct TokenMeasurement with 4 elements"},
  });
}

TEST(ContextVmState, HandlesLoadsSkills) {
  auto vm = [](std::string_view key, std::string_view list) {
    return R"({"next_handle_id":0,"task_state":{},"partition_tokens":[0,0,0],"history_len":0,"last_activity_ms":"0",")" +
           std::string(key) + "\":[" + std::string(list) + "]}";
  };
  refusals<ContextVmState>({
      {vm("handles", R"([1,"tool_result","resident",null,null,null,4,null])"), "ok"},
      {vm("handles", R"([1,"k","r",null,null,null,4])"), "ok"},
      {vm("handles", R"([1,"k","r"])"), "!invalid length 6, expected struct HandleState with 8 elements"},
      {vm("handles", R"([1,"k","r",null,null,null])"), "!invalid length 6, expected struct HandleState with 8 elements"},
      {vm("handles", R"([1,"k"])"), "!invalid length 2, expected struct HandleState with 8 elements"},
      {vm("handles", R"({"handle_id":1,"kind":"k","residency":"r"})"), "!missing field `tokens`"},
      {vm("handles", R"({"handle_id":1,"kind":"k","residency":"r","tokens":1,"original_size":7})"),
       "!wire scalar rejected: u64 must be a decimal string, got the JSON number 7"},
      {vm("pending_payload_loads", R"(["e","h","d"])"), "ok"},
      {vm("pending_payload_loads", R"(["e","h"])"), "!invalid length 2, expected struct PendingPayloadLoadState with 4 elements"},
      {vm("pending_payload_loads", R"([null,"h","d"])"), "!wire scalar rejected: effect id must be a branded string, got null"},
      {vm("active_skills", R"(["s"])"), "ok"},
      {vm("active_skills", R"([])"), "!invalid length 0, expected struct SkillLeaseState with 2 elements"},
      {vm("active_skills", R"({"skill":"s","lease_until_turn":-1})"), "!invalid value: integer `-1`, expected u32"},
  });
}

TEST(ContextVmState, TaskStateAndPartitions) {
  refusals<LogicalTaskState>({
      {"{}", "ok"},
      {"[]", "ok"},
      {R"(["g",[],[],null,"","",[],[],[],[],[],"0",1])", "!invalid length 13, expected fewer elements in array"},
      {R"({"goal":null})", "!invalid type: null, expected a string"},
      {R"({"plan":[["a"]]})", "!invalid length 1, expected struct LogicalPlanStep with 2 elements"},
      {R"({"plan":[["a",true,1]]})", "!invalid length 3, expected fewer elements in array"},
      {R"({"plan":[{"label":"a"}]})", "!missing field `done`"},
      {R"({"compression_log":[{"action":"a","summary":"s","x":1}]})", "!unknown field `x`, expected `action` or `summary`"},
      {R"({"compression_log":[[]]})", "!invalid length 0, expected struct LogicalCompressionEntry with 2 elements"},
      {R"({"compression_log_dropped":3})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 3"},
      {R"({"current_step":null,"criteria":["a","a"]})", "ok"},
      {R"({"criteria":null})", "!invalid type: null, expected a sequence"},
      {"1", "!invalid type: integer `1`, expected struct LogicalTaskState"},
  });
  refusals<PartitionTokenState>({
      {"[1,2,3]", "ok"},
      {"[1,2]", "!invalid length 2, expected struct PartitionTokenState with 3 elements"},
      {"[1,2,3,4]", "!invalid length 4, expected fewer elements in array"},
      {R"({"system":1,"knowledge":2})", "!missing field `history`"},
      {R"({"system":null})", "!invalid type: null, expected u32"},
      {R"({"total":1})", "!unknown field `total`, expected one of `system`, `knowledge`, `history`"},
  });
}

TEST(ContextVmState, StoredMessagesAndKnowledge) {
  refusals<StoredMessageState>({
      {R"({"partition":"history","role":"user","body":{"form":"inline","text":"hi"},"tokens":2})", "ok"},
      {R"(["system","system",["inline","t"],[],1])", "ok"},
      {R"(["system","system",["inline","t"]])", "!invalid length 4, expected struct StoredMessageState with 5 elements"},
      {R"(["system","system",["inline","t"],[]])", "!invalid length 4, expected struct StoredMessageState with 5 elements"},
      {R"(["system","system"])", "!invalid length 2, expected struct StoredMessageState with 5 elements"},
      {R"(["system","system",["inline","t"],[],1,0])", "!invalid length 6, expected fewer elements in array"},
      {R"({"partition":{"history":null},"role":"r","body":["structured"],"tokens":0})", "ok"},
      {R"({"partition":"knowledge"})", "!unknown variant `knowledge`, expected `system` or `history`"},
      {R"({"partition":null})", "!invalid type: null, expected string or map"},
      {R"({"body":null})", "!invalid type: null, expected internally tagged enum StoredMessageBody"},
      {R"({"body":{"text":"x"}})", "!missing field `form`"},
      {R"({"body":[]})", "!missing field `form`"},
      // The tag is read before the other members, whatever their order.
      {R"({"body":{"a":1,"form":"quoted"}})", "!unknown variant `quoted`, expected one of `inline`, `reference`, `structured`"},
      {R"({"body":{"form":3}})", "!invalid type: integer `3`, expected variant identifier"},
      {R"({"body":{"form":"inline","handle_id":1}})", "!unknown field `handle_id`, expected one of `text`, `tool_call_id`, `is_error`"},
      {R"({"body":{"form":"inline","text":"t","is_error":null}})", "!invalid type: null, expected a boolean"},
      {R"({"body":["reference",1,"d"]})", "!invalid length 2, expected struct ReferencedMessageBody with 5 elements"},
      {R"({"body":["reference",1,"d","p",null,false,1]})", "!invalid length 6, expected 5 elements in sequence"},
      {R"({"body":["inline","t",null,false,1]})", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"body":["structured",null,[],1]})", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"body":{"form":"reference","handle_id":-1}})", "!invalid value: integer `-1`, expected u32"},
      {R"({"body":{"form":"structured","durable_tool_results":null}})", "!invalid type: null, expected a sequence"},
      {R"({"body":{"form":"structured","durable_tool_results":[{"call_id":"c","is_error":false,"blocks":[]},["c"]]}})",
       "!invalid length 1, expected struct DurableToolResult with 3 elements"},
      {R"({"body":{"form":"structured","durable_tool_results":[["c",false,[],1]]}})", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"body":{"form":"structured","durable_tool_results":[["c",null,[]]]}})", "!invalid type: null, expected a boolean"},
      {R"({"body":{"form":"structured","durable_tool_results":[1]}})", "!invalid type: integer `1`, expected struct DurableToolResult"},
      {R"({"tool_calls":[["c","n"]]})", "!invalid length 2, expected struct LogicalToolCall with 3 elements"},
      {R"({"tool_calls":[["c","n","{}",1]]})", "!invalid length 4, expected fewer elements in array"},
      {R"({"tool_calls":[{"call_id":"c","name":"n","arguments":{}}]})", "!invalid type: map, expected a string"},
      {R"({"tool_calls":[1]})", "!invalid type: integer `1`, expected struct LogicalToolCall"},
  });
  auto vm = [](std::string_view slot) {
    return R"({"next_handle_id":0,"task_state":{},"partition_tokens":[0,0,0],"history_len":0,"last_activity_ms":"0","knowledge":[)" +
           std::string(slot) + "]}";
  };
  refusals<ContextVmState>({
      {vm(R"([null,"user",["inline","t"],1,false,true])"), "ok"},
      {vm(R"(["k","user",["inline","t"],1,false,true,[],["history","user",["inline","u"],[],2],3,null])"), "ok"},
      {vm("[]"), "!invalid length 1, expected struct KnowledgeSlotState with 10 elements"},
      {vm("[null]"), "!invalid length 1, expected struct KnowledgeSlotState with 10 elements"},
      {vm(R"([null,"user",["inline","t"],1,false])"), "!invalid length 5, expected struct KnowledgeSlotState with 10 elements"},
      {vm(R"([null,"user",["inline","t"],1,false,true,[],null,0,null,1])"), "!invalid length 11, expected fewer elements in array"},
      {vm(R"({"role":"user","body":["inline","t"],"tokens":1,"pinned":false,"evict_at_boundary":false,"use_count":null})"),
       "!invalid type: null, expected u64"},
      {vm(R"({"role":"user","body":["inline","t"],"tokens":1,"pinned":false,"evict_at_boundary":false,"pending":{}})"),
       "!missing field `partition`"},
      {vm(R"({"role":"user","body":["inline","t"],"tokens":1,"evict_at_boundary":false})"), "!missing field `pinned`"},
  });
}

TEST(SchedulerState, Forms) {
  std::string s6 = R"([null,null,0,"0",0,0])";
  refusals<SchedulerState>({
      {std::string(kScheduler), "ok"},
      {s6, "ok"},
      {R"([null,null,0,"0",0])", "!invalid length 5, expected struct SchedulerState with 17 elements"},
      {"[]", "!invalid length 0, expected struct SchedulerState with 17 elements"},
      {R"([null,null,0,"0",0,0,null,null,[],[],null,[],[],null,[[],0,false,null],[],[],1])",
       "!invalid length 18, expected fewer elements in array"},
      {R"({"turn":0,"total_tokens":"0","rounds_completed":0})", "!missing field `subagents_spawned`"},
      {R"({"total_tokens":0})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 0"},
      {R"({"entropy":null})", "!invalid type: null, expected struct EntropyState"},
      {R"({"entropy":[]})", "!invalid length 1, expected struct EntropyState with 4 elements"},
      {R"({"entropy":[[],0]})", "!invalid length 2, expected struct EntropyState with 4 elements"},
      {R"({"entropy":{"window":[[1,2]],"rollbacks_pending":0,"disarmed":false}})",
       "!invalid length 2, expected struct EntropyTurnState with 3 elements"},
      {R"({"entropy":{"window":[[1,2,3,4]]}})", "!invalid length 4, expected fewer elements in array"},
      {R"({"entropy":{"window":[{"errored_results":1,"total":2}]}})",
       "!unknown field `total`, expected one of `errored_results`, `total_results`, `rollbacks`"},
      {R"({"entropy":{"window":["x"]}})", "!invalid type: string \"x\", expected struct EntropyTurnState"},
      {R"({"entropy":{"window":null}})", "!invalid type: null, expected a sequence"},
      {R"({"milestone":[]})", "!invalid length 0, expected struct MilestoneState with 4 elements"},
      {R"({"milestone":["c"]})", "!invalid length 2, expected struct MilestoneState with 4 elements"},
      {R"({"milestone":["c",null,true,1,2]})", "!invalid length 5, expected fewer elements in array"},
      {R"({"milestone":1})", "!invalid type: integer `1`, expected struct MilestoneState"},
      {R"({"attempts":[["t"]]})", "!invalid length 1, expected struct TaskAttemptState with 2 elements"},
      {R"({"attempts":[["t",7]]})", "!wire scalar rejected: attempt id must be a branded string, got the number integer `7`"},
      {R"({"attempts":[["t",true]]})", "!invalid type: boolean `true`, expected a non-empty attempt id string"},
      {R"({"workflow":[]})", "!invalid length 0, expected struct WorkflowGraphState with 2 elements"},
      {sched(R"("workflow":["w"])"), "ok"},
      {R"({"workflow":{"nodes":[]}})", "!missing field `workflow_id`"},
      {R"({"workflow":["w",null]})", "!invalid type: null, expected a sequence"},
      {R"({"workflow":[null]})", "!wire scalar rejected: workflow id must be a branded string, got null"},
      {R"({"workflow":[7]})", "!wire scalar rejected: workflow id must be a branded string, got the number integer `7`"},
      {R"({"workflow":[false]})", "!invalid type: boolean `false`, expected a non-empty workflow id string"},
      {R"({"workflow":{"workflow_id":"w","nodes":1}})", "!invalid type: integer `1`, expected a sequence"},
      {R"({"run_spec":5})", "!invalid type: integer `5`, expected struct LogicalAgentSpec"},
      {R"({"advertised_tool_ids":[1]})", "!invalid type: integer `1`, expected a string"},
  });
}

TEST(SchedulerState, WorkflowNodes) {
  auto wf = [](std::string_view node) { return sched(R"("workflow":["w",[)" + std::string(node) + "]]"); };
  std::string task = R"({"goal":"g","criteria":[],"lane":null,"metadata":null})";
  refusals<SchedulerState>({
      {wf(R"(["n1",)" + task + R"(,[],null,"agent","pending",null,0])"), "ok"},
      {wf(R"(["n1",)" + task + R"(,["n0"],null,"agent","pending"])"), "ok"},
      {wf(R"(["n1",)" + task + "]"), "!invalid length 4, expected struct WorkflowNodeState with 8 elements"},
      {wf(R"(["n1",)" + task + ",[],null]"), "!invalid length 4, expected struct WorkflowNodeState with 8 elements"},
      {wf(R"(["n1"])"), "!invalid length 1, expected struct WorkflowNodeState with 8 elements"},
      {wf(R"(["n1",)" + task + R"(,null,null,"agent","pending"])"), "!invalid type: null, expected a sequence"},
      {wf(R"([null,)" + task + R"(,[],null,"agent","pending"])"), "!wire scalar rejected: node id must be a branded string, got null"},
      {wf(R"({"node_id":"n","task":)" + task + R"(,"kind":"agent"})"), "!missing field `status`"},
      {wf(R"({"node_id":"n","x":1})"),
       "!unknown field `x`, expected one of `node_id`, `task`, `depends_on`, `run_spec`, `kind`, `status`, "
       "`active_agent_id`, `iterations_completed`"},
  });
}

TEST(SchedulerState, TaskControl) {
  auto tasks = [](std::string_view t) { return sched(R"("tasks":[)" + std::string(t) + "]"); };
  refusals<SchedulerState>({
      {tasks(kTask), "ok"},
      {tasks(R"(["root",null,"running",null,null,null,[],[],null,["propagate",null,true],[],"0",0])"),
       "!invalid type: null, expected string or map"},
      {tasks(R"(["root",null,"running","nested_task",null,null,[],[],null,["propagate",null,true],[],"0",0])"), "ok"},
      {tasks("[]"), "!invalid length 0, expected struct TaskControlState with 16 elements"},
      {tasks(R"(["root"])"), "!invalid length 2, expected struct TaskControlState with 16 elements"},
      {tasks(R"(["root",null])"), "!invalid length 2, expected struct TaskControlState with 16 elements"},
      {tasks(R"(["root",null,"running"])"), "!invalid length 11, expected struct TaskControlState with 16 elements"},
      {tasks(R"(["root",null,"running","timer_waiter",null,null,[],[],null,["propagate",null,true],[]])"),
       "!invalid length 11, expected struct TaskControlState with 16 elements"},
      {tasks(R"(["root",null,"running","timer_waiter",null,null,[],[],null,["propagate",null,true],[],"0"])"),
       "!invalid length 12, expected struct TaskControlState with 16 elements"},
      {tasks(R"({"task_id":null})"), "!wire scalar rejected: task id must be a branded string, got null"},
      {tasks(R"({"task_id":"t","lifecycle":"x","turns_used":0})"), "!missing field `tokens_used`"},
      {tasks(R"({"runnable_cause":"woken"})"),
       "!unknown variant `woken`, expected one of `nested_task`, `timer_waiter`, `message_waiter`, `event_waiter`"},
      {tasks(R"({"capabilities":[1]})"), "!invalid type: integer `1`, expected struct Capability"},
      {tasks(R"({"child_budget_remaining":1})"), "!invalid type: integer `1`, expected struct ResourceBudget"},
      // Supervision: lenient about keys, strict about its array.
      {tasks(R"({"supervision":{"child_failure":"retry","cancel_children_on_exit":false,"note":1}})"),
       "!missing field `task_id`"},
      {tasks(R"({"supervision":["retry",null]})"), "!invalid length 2, expected struct SupervisionPolicy with 3 elements"},
      {tasks(R"({"supervision":["retry"]})"), "!invalid length 1, expected struct SupervisionPolicy with 3 elements"},
      {tasks(R"({"supervision":{"max_restarts":1}})"), "!missing field `child_failure`"},
      {tasks(R"({"supervision":null})"), "!invalid type: null, expected struct SupervisionPolicy"},
      {tasks(R"({"supervision_events":[[1,"panic","r",true,false]]})"),
       "!unknown variant `panic`, expected one of `propagate`, `isolate`, `restart`, `retry`, `ignore`"},
      {tasks(R"({"supervision_events":[{"attempt":1,"x":0}]})"), "!missing field `strategy`"},
      {tasks(R"({"process":{"role":"plan","isolation":"shared","context_inheritance":"none","x":1}})"),
       "!unknown field `x`, expected one of `role`, `isolation`, `context_inheritance`, `join_result`"},
      {tasks(R"({"process":["plan","shared"]})"), "!invalid length 2, expected struct ChildProcessState with 4 elements"},
      {tasks(R"({"process":1})"), "!invalid type: integer `1`, expected struct ChildProcessState"},
      {tasks(R"({"budget_grant":["p","c",{}]})"), "!invalid length 3, expected struct BudgetGrant with 6 elements"},
      {tasks(R"({"budget_grant":["p","c"]})"), "!invalid length 2, expected struct BudgetGrant with 6 elements"},
      {tasks(R"({"budget_grant":1})"), "!invalid type: integer `1`, expected struct BudgetGrant"},
      // Wait sets and their conditions.
      {tasks(R"({"wait_set":["any"]})"), "!invalid length 1, expected struct TaskWaitSetState with 3 elements"},
      {tasks(R"({"wait_set":{"conditions":[]}})"), "!missing field `mode`"},
      {tasks(R"({"wait_set":{"mode":1}})"), "!invalid type: integer `1`, expected a string"},
      {tasks(R"({"wait_set":{"mode":"any","conditions":[],"x":1}})"),
       "!unknown field `x`, expected one of `mode`, `conditions`, `satisfied`"},
      {tasks(R"({"wait_set":["any",[],[0,1],2]})"), "!invalid length 4, expected fewer elements in array"},
      {tasks(R"({"wait_set":["any",[],[-1]]})"), "!invalid value: integer `-1`, expected u32"},
      {tasks(R"({"wait_set":["any",[null]]})"), "!invalid type: null, expected internally tagged enum TaskWaitConditionState"},
      {tasks(R"({"wait_set":["any",[{"effect_id":"e"}]]})"), "!missing field `kind`"},
      {tasks(R"({"wait_set":["any",[{"kind":"sleep"}]]})"),
       "!unknown variant `sleep`, expected one of `effect`, `child`, `children`, `approval`, `signal`, `timer`, "
       "`channel`, `resource`, `external`"},
      {tasks(R"({"wait_set":["any",[["timer"]]]})"),
       "!invalid length 0, expected struct variant TaskWaitConditionState::Timer with 1 element"},
      {tasks(R"({"wait_set":["any",[["timer","1","2"]]]})"), "!invalid length 2, expected 1 element in sequence"},
      {tasks(R"({"wait_set":["any",[{"kind":"effect","effect_id":null}]]})"),
       "!wire scalar rejected: effect id must be a branded string, got null"},
      {tasks(R"({"wait_set":["any",[{"kind":"effect"}]]})"), "!missing field `effect_id`"},
      {tasks(R"({"wait_set":["any",[{"kind":"timer","deadline_ms":5}]]})"),
       "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
  });
  auto r = via_tree<SchedulerState>(tasks(
      R"({"task_id":"root","lifecycle":"suspended","tokens_used":"9","turns_used":1,"wait_set":{"mode":"all","satisfied":[1],"conditions":[{"kind":"effect","effect_id":"e","note":1},["children",["a","b"]],{"kind":"timer","deadline_ms":"5"}]}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const TaskControlState& t = r.value().tasks.at(0);
  EXPECT_EQ(t.runnable_cause, scheduler::RunnableCause::NestedTask);
  EXPECT_TRUE(t.supervision == scheduler::SupervisionPolicy{});
  EXPECT_TRUE(t.supervision.cancel_children_on_exit);
  EXPECT_EQ(t.mailbox.capacity, 64u);
  ASSERT_TRUE(t.wait_set.has_value());
  ASSERT_EQ(t.wait_set->conditions.size(), 3u);
  EXPECT_EQ(std::get<TaskWaitConditionState::Children>(t.wait_set->conditions[1].v).task_ids.size(), 2u);
  EXPECT_EQ(std::get<TaskWaitConditionState::Timer>(t.wait_set->conditions[2].v).deadline_ms, 5u);
  EXPECT_TRUE(r.value().entropy == EntropyState{});
}

TEST(SchedulerState, MailboxesChannelsSignals) {
  auto mb = [](std::string_view m) {
    return sched(R"("tasks":[{"task_id":"t","lifecycle":"x","tokens_used":"0","turns_used":0,"mailbox":)" + std::string(m) + "}]");
  };
  std::string msg = R"(["m1","a","b","note",3,"high",7])";
  refusals<SchedulerState>({
      {mb("[[]]"), "!invalid length 3, expected struct Mailbox with 4 elements"},
      {mb("[[],[],[]]"), "!invalid length 3, expected struct Mailbox with 4 elements"},
      {mb("[]"), "!invalid length 0, expected struct Mailbox with 4 elements"},
      {mb("[[],[],[],5]"), "ok"},
      {mb("[[],[],[],5,1]"), "!invalid length 5, expected fewer elements in array"},
      {mb(R"({"queue":[],"capacity":-1})"), "!invalid value: integer `-1`, expected usize"},
      {mb(R"({"queue":[],"capacity":1.5})"), "!invalid type: floating point `1.5`, expected usize"},
      {mb(R"({"queue":[],"capacity":1,"extra":[1]})"), "ok"},
      {mb(R"({"capacity":1})"), "!missing field `queue`"},
      {mb(R"({"queue":[]})"), "!missing field `capacity`"},
      {mb(R"({"queue":[],"seen":[1],"capacity":1})"), "!invalid type: integer `1`, expected a string"},
      {mb("null"), "!invalid type: null, expected struct Mailbox"},
      {mb("[[" + msg + "],[],[],5]"), "ok"},
      {mb(R"([[["m1","a","b","note",3,"high"]],[],[],5])"), "!invalid length 6, expected struct MailboxMessage with 8 elements"},
      {mb(R"([[["m1","a","b","note",3,"high",7,null,1]],[],[],5])"), "!invalid length 9, expected fewer elements in array"},
      {mb(R"([[["m1","a","b","note",3,"urgent",7]],[],[],5])"),
       "!unknown variant `urgent`, expected one of `low`, `normal`, `high`, `critical`"},
      {mb(R"([[["m1","a","b","note",3,{"high":1},7]],[],[],5])"), "!invalid type: integer `1`, expected unit"},
      {mb(R"([[["m1","a","b","note",3,{},7]],[],[],5])"), "!invalid value: map, expected map with a single key"},
      {mb(R"([[["m1","a","b","note",3,1,7]],[],[],5])"), "!invalid type: integer `1`, expected string or map"},
      {mb(R"([[{"id":"m","from":"a","to":"b","kind":"k","payload_handle":1,"priority":"low","extra":1}],[],[],5])"),
       "!missing field `timestamp`"},
      {mb(R"([[["m1","a","b","note",3,"high",7,-1]],[],[],5])"), "!invalid value: integer `-1`, expected u32"},
      {mb(R"([[1],[],[],5])"), "!invalid type: integer `1`, expected struct MailboxMessage"},
  });
  auto ch = [](std::string_view c) { return sched(R"("channels":[["c",)" + std::string(c) + "]]"); };
  refusals<SchedulerState>({
      {ch(R"({"subscribers":["a"],"buffer":[],"capacity":3,"cursors":{"b":1,"a":2},"unknown":true})"), "ok"},
      {ch(R"([[],[],{},[],[],3])"), "ok"},
      {ch(R"([[]])"), "!invalid length 1, expected struct Channel with 6 elements"},
      {ch(R"([[],[],{}])"), "!invalid length 5, expected struct Channel with 6 elements"},
      {ch(R"([[],[],{},[],[],3,1])"), "!invalid length 7, expected fewer elements in array"},
      {ch(R"({"subscribers":[],"buffer":[]})"), "!missing field `capacity`"},
      {ch(R"({"buffer":[],"capacity":1})"), "!missing field `subscribers`"},
      {ch(R"({"subscribers":[],"buffer":[],"capacity":1,"cursors":[]})"), "!invalid type: sequence, expected a map"},
      {ch(R"({"subscribers":[],"buffer":[],"capacity":1,"cursors":{"a":-1}})"), "!invalid value: integer `-1`, expected usize"},
      {ch("1"), "!invalid type: integer `1`, expected struct Channel"},
      {sched(R"("channels":[["c"]])"), "!invalid length 1, expected struct LocalChannelState with 2 elements"},
      {sched(R"("channels":[{"channel_id":"c","x":1}])"), "!unknown field `x`, expected `channel_id` or `channel`"},
      {sched(R"("channels":[{"channel":1}])"), "!invalid type: integer `1`, expected struct Channel"},
  });
  auto sig = [](std::string_view s) { return sched(R"("queued_signals":[)" + std::string(s) + "]"); };
  refusals<SchedulerState>({
      {sig(R"(["s","host","note","low","sum",null,null,null,null,1,null,"5",false,[]])"), "ok"},
      {sig(R"(["s","host","note","low","sum",{"a":[1]},null,null,null,1,null,"5",false])"), "ok"},
      {sig(R"(["s","host","note","low"])"), "!invalid length 4, expected struct QueuedSignalState with 14 elements"},
      {sig(R"(["s","host","note","low","sum"])"), "!invalid length 9, expected struct QueuedSignalState with 14 elements"},
      {sig(R"(["s","host","note","low","sum",null,null,null,null])"),
       "!invalid length 9, expected struct QueuedSignalState with 14 elements"},
      {sig(R"(["s","host","note","low","sum",null,null,null,null,1])"),
       "!invalid length 11, expected struct QueuedSignalState with 14 elements"},
      {sig(R"(["s","host","note","low","sum",null,null,null,null,1,null])"),
       "!invalid length 11, expected struct QueuedSignalState with 14 elements"},
      {sig(R"(["s","host","note","low","sum",null,null,null,null,1,null,"5"])"),
       "!invalid length 12, expected struct QueuedSignalState with 14 elements"},
      {sig(R"(["s","host","note","low","sum",null,null,null,null,1,null,"5",false,[],0])"),
       "!invalid length 15, expected fewer elements in array"},
      {sig(R"([5,"host"])"), "!wire scalar rejected: signal id must be a branded string, got the number integer `5`"},
      {sig(R"([1.5,"host"])"), "!invalid type: floating point `1.5`, expected a non-empty signal id string"},
      {sig(R"({"signal_id":"s","deadline_ms":5})"), "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {sig(R"({"signal_id":"s","source":"h","signal_type":"t","urgency":"u","summary":"s","coalesced_count":1,"timestamp_ms":"1"})"),
       "!missing field `deadline_escalated`"},
      {sig("1"), "!invalid type: integer `1`, expected struct QueuedSignalState"},
  });
}

TEST(SchedulerState, ObjectDescriptors) {
  auto obj = [](std::string_view o) { return sched(R"("objects":[)" + std::string(o) + "]"); };
  refusals<SchedulerState>({
      {obj(R"([1,"file","t","d",2,"resident",null,1])"), "ok"},
      {obj(R"([1,{"custom":"chart"},"t","d",2,{"external":{"payload_ref":"p","digest":"d","original_size":9,"x":1}},"p",1,"pv"])"), "ok"},
      {obj(R"([1,{"file":null},"t","d",2,{"paged_out":{"payload_ref":"p","digest":"d"}},null,1])"), "ok"},
      {obj(R"([1,"file","t","d",2,"resident"])"), "!invalid length 6, expected struct ObjectDescriptor with 9 elements"},
      {obj(R"([1,"file","t","d",2,"resident",null])"), "!invalid length 7, expected struct ObjectDescriptor with 9 elements"},
      {obj(R"([1,"file","t","d",2,"resident",null,1,null,0])"), "!invalid length 10, expected fewer elements in array"},
      {obj(R"({"id":1,"kind":"file","owner":"t","digest":"d","size":2,"residency":"collapsed","note":1})"),
       "!missing field `version`"},
      {obj(R"([1,"folder","t","d",2,"resident",null,1])"),
       "!unknown variant `folder`, expected one of `tool_result`, `memory`, `knowledge`, `artifact`, `agent_result`, "
       "`dataset`, `file`, `workflow_output`, `custom`"},
      {obj(R"([1,"custom","t","d",2,"resident",null,1])"), "!invalid type: unit variant, expected newtype variant"},
      {obj(R"([1,{"custom":1},"t","d",2,"resident",null,1])"), "!invalid type: integer `1`, expected a string"},
      {obj(R"([1,{"file":1},"t","d",2,"resident",null,1])"), "!invalid type: integer `1`, expected unit"},
      {obj(R"([1,{},"t","d",2,"resident",null,1])"), "!invalid value: map, expected map with a single key"},
      {obj(R"([1,2,"t","d",2,"resident",null,1])"), "!invalid type: integer `2`, expected string or map"},
      {obj(R"([1,"file","t","d",2,"external",null,1])"), "!invalid type: unit variant, expected struct variant"},
      {obj(R"([1,"file","t","d",2,{"external":[]},null,1])"), "!invalid type: sequence, expected struct variant"},
      {obj(R"([1,"file","t","d",2,{"external":{"payload_ref":"p","digest":"d"}},null,1])"),
       "!missing field `original_size`"},
      {obj(R"([1,"file","t","d",2,{"external":{"payload_ref":"p","digest":"d","original_size":-1}},null,1])"),
       "!invalid value: integer `-1`, expected u64"},
      {obj(R"([1,"file","t","d",2,{"resident":1},null,1])"), "!invalid type: integer `1`, expected unit"},
      {obj(R"([1,"file","t","d",2,"remote",null,1])"),
       "!unknown variant `remote`, expected one of `resident`, `external`, `paged_out`, `collapsed`"},
      {obj(R"([1,"file","t","d",18446744073709551615,"resident",null,18446744073709551615])"), "ok"},
      {obj("null"), "!invalid type: null, expected struct ObjectDescriptor"},
  });
  auto r = via_tree<SchedulerState>(obj(R"([1,{"custom":"chart"},"t","d",2,{"paged_out":{"payload_ref":"p","digest":"d"}},null,1])"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& d = r.value().objects.at(0);
  EXPECT_EQ(d.kind, scheduler::ObjectKindTag::Custom);
  EXPECT_EQ(d.custom_kind, "chart");
  EXPECT_TRUE(d.residency.is_paged_out());
}

// The array form of a record decodes to the same record as its object form, and what the
// writer gives reads back to the same bytes.
TEST(LogicalKernelState, RoundTrip) {
  std::string doc = logical(
      transition(R"("root_kind":"agent","focus":{"kind":"agent_turn","task_id":"root"},"launch_tokens":[["t","3"]],"accepted_inputs":[["i","1",")" + kDigest + R"("]],"accepted_cancellation":[")" + kDigest + R"(","i","2"])"),
      R"({"policy_revision":"2","provider_calls":[["e","root",["a","b"]]],"authored_memory_writes":[["e2","b","n","project",5]],"memory_write_window_ms":["9"]})",
      R"({"turn":1,"total_tokens":"10","rounds_completed":1,"subagents_spawned":0,"tasks":[{"task_id":"root","lifecycle":"running","tokens_used":"0","turns_used":0,"mailbox":{"queue":[["m","a","b","k",1,"low",2,3]],"seen":["z","m"],"seen_order":["m","z"],"capacity":8}}],"channels":[["c",[["a"],[],{"b":1,"a":2},[],[],3]]],"objects":[[1,{"custom":"x"},"t","d",2,"resident",null,1]],"queued_signals":[["s","host","note","low","sum",{"k":[1,2]},null,"4",null,1,null,"5",false,["a"]]],"entropy":[[[1,2,0]],0,false,3],"milestone":["c",null,true]})",
      R"({"next_handle_id":2,"task_state":{"goal":"g","plan":[["a",true]]},"partition_tokens":[1,2,3],"history_len":1,"last_activity_ms":"0","messages":[["history","user",["inline","hi"],[["c","n","{}"]],2]],"knowledge":[["k","user",["reference",1,"d","p",null,false],1,true,false]]})");
  auto first = via_tree<LogicalKernelState>(doc);
  ASSERT_TRUE(first.ok()) << first.error().text();
  std::string bytes = json::write_json(first.value());
  auto again = via_tree<LogicalKernelState>(bytes);
  ASSERT_TRUE(again.ok()) << again.error().text() << "\n" << bytes;
  EXPECT_TRUE(again.value() == first.value());
  EXPECT_EQ(json::write_json(again.value()), bytes);
  const auto& mailbox = first.value().scheduler.tasks.at(0).mailbox;
  EXPECT_EQ(*mailbox.seen.begin(), "m");  // the set is held in byte order
  EXPECT_EQ(first.value().scheduler.channels.at(0).channel.cursors.begin()->first, "a");
}

TEST(LogicalKernelState, HostileInputIsRefusedNotFatal) {
  std::string doc = logical(transition(R"("focus":["agent_turn","root"])"), "{}",
                            R"({"turn":0,"total_tokens":"0","rounds_completed":0,"subagents_spawned":0,"tasks":[)" +
                                std::string(kTask) + "]}",
                            kContextVm);
  types::testing::hostile_variants(doc, [](std::string_view in) { (void)via_tree<LogicalKernelState>(in); });
}

}  // namespace
}  // namespace kernel::checkpoint
