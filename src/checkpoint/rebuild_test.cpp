/*
 * Checks how a kernel runtime is rebuilt from a decoded checkpoint's logical state, both the
 * refusals and what comes back. Small builders write the checkpoint JSON as text: state_json wraps
 * the transition, syscall, scheduler and context_vm parts around extra members, and task, signal,
 * node, message, handle and process write the pieces that go inside them. Each text is parsed and
 * decoded by decode, then handed to restore_runtime_from_logical_state, and rebuild_outcome turns
 * the result into "ok" or the refusal text. Table tests compare those outcomes row by row. Other
 * tests read fields back from the rebuilt driver and kernel, and two fuzz-style tests only demand
 * a driver or a refusal with an expected code.
 */
#include "checkpoint/rebuild.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checkpoint/capture.hpp"
#include "checkpoint/encode.hpp"
#include "checkpoint/rebuild_scheduler.hpp"
#include "config/resolved.hpp"
#include "config/test_support.hpp"
#include "context/measure.hpp"
#include "json/reader.hpp"
#include "tokenizer/token_counter.hpp"

namespace kernel::checkpoint {
namespace {

// The baseline configuration as JSON text. It is pasted into the transition part as
// resolved_config, so each state starts from a configuration the rebuild accepts.
std::string config_json() { return json::write_json(config::baseline_config()); }

// A logical state with the required members of each part and the extra members given
// (comma-separated JSON members, or empty).
std::string state_json(std::string_view sched, std::string_view vm, std::string_view syscall = "{}",
                       std::string_view transition = "") {
  // Closes an object whose opening brace and required members are in head, appending extra after a
  // comma when given. For example, head {"a":1 with extra "b":2 gives {"a":1,"b":2}, and with
  // empty extra gives {"a":1}.
  auto join = [](std::string_view head, std::string_view extra) {
    std::string s(head);
    if (!extra.empty()) s += "," + std::string(extra);
    return s + "}";
  };
  // The parts go in the order transition, syscall, scheduler, context_vm. The syscall text is
  // inserted whole, not joined. The resolved configuration therefore sits before every extra
  // member of the other parts, which the edit test relies on when it starts its edits at
  // "syscall".
  return R"({"transition":)" +
         join(R"({"lifecycle":"running","resolved_config":)" + config_json() + R"(,"last_observed_at_ms":"0")",
              transition) +
         R"(,"syscall":)" + std::string(syscall) + R"(,"scheduler":)" +
         join(R"({"turn":0,"total_tokens":"0","rounds_completed":0,"subagents_spawned":0)", sched) +
         R"(,"context_vm":)" +
         join(R"({"next_handle_id":0,"task_state":{},"partition_tokens":[0,0,0],"history_len":0,"last_activity_ms":"0")",
              vm) +
         "}";
}

// A failed parse or decode is reported as a test failure, and a default LogicalKernelState is
// returned so the caller keeps running. The failure message includes the text that failed.
LogicalKernelState decode(const std::string& text) {
  auto tree = json::parse_json(text);
  EXPECT_TRUE(tree.ok()) << text;
  auto st = LogicalKernelState::from_value(tree.value().root());
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text()) << "\n" << text;
  // On failure the default state is handed on. A later expectation then fails on it, instead of
  // the test stopping here.
  return st.ok() ? std::move(st.value()) : LogicalKernelState{};
}

// "ok", or the refusal's text; a refusal with another code shows the code too.
std::string rebuild_outcome(const LogicalKernelState& st) {
  // A refusal carrying any code other than CheckpointIncompatible is marked "wrong code: ", so
  // rows that expect only the message also catch a wrong code.
  auto r = restore_runtime_from_logical_state(st);
  if (r.ok()) return "ok";
  if (r.error().code != wire::KernelErrorCode::CheckpointIncompatible) return "wrong code: " + r.error().message;
  return r.error().message;
}

// One task object with id and lifecycle (defaulting to "t" and "running"), zero usage and any
// extra members appended. tokens_used is written as a JSON string while turns_used is a number, in
// the same way as the other counters in state_json.
std::string task(std::string_view extra, std::string_view id = "t", std::string_view lifecycle = "running") {
  std::string s = R"({"task_id":")" + std::string(id) + R"(","lifecycle":")" + std::string(lifecycle) +
                  R"(","tokens_used":"0","turns_used":0)";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}
// Wraps already-joined task objects in the scheduler's "tasks" member. Callers join several tasks
// with commas themselves.
std::string tasks(std::string_view one) { return R"("tasks":[)" + std::string(one) + "]"; }

// A queued signal as a positional array. The callers vary only the id, source, type, urgency,
// primary dedupe key (JSON text, "null" for none), coalesced count and the list of keys the entry
// holds; every other slot keeps the fixed value written here.
std::string signal(std::string_view id, std::string_view source = "cron", std::string_view type = "event",
                   std::string_view urgency = "low", std::string_view primary = "null", int count = 1,
                   std::string_view keys = "[]") {
  return R"([")" + std::string(id) + R"(",")" + std::string(source) + R"(",")" + std::string(type) + R"(",")" +
         std::string(urgency) + R"(","sum",null,)" + std::string(primary) + ",null,null," + std::to_string(count) +
         R"(,null,"5",false,)" + std::string(keys) + "]";
}
// Wraps joined signal arrays in the scheduler's queued_signals member.
std::string signals(std::string_view list) { return R"("queued_signals":[)" + std::string(list) + "]"; }

// One workflow node whose task has goal "g". kind defaults to "spawn" and depends_on defaults to
// an empty list. Extra members such as active_agent_id are appended after status.
std::string node(std::string_view id, std::string_view status, std::string_view extra = "",
                 std::string_view kind = "spawn", std::string_view deps = "[]") {
  std::string s = R"({"node_id":")" + std::string(id) + R"(","task":{"goal":"g"},"depends_on":)" + std::string(deps) +
                  R"(,"kind":")" + std::string(kind) + R"(","status":")" + std::string(status) + R"(")";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}
// A workflow with id "w" holding the given comma-joined nodes, as a scheduler member.
std::string workflow(std::string_view nodes) { return R"("workflow":{"workflow_id":"w","nodes":[)" + std::string(nodes) + "]}"; }

// A context message whose body and tool_calls are raw JSON text. Each message counts one token, so
// two system messages make a system partition of 2 tokens.
std::string message(std::string_view role, std::string_view body, std::string_view calls = "[]",
                    std::string_view partition = "history") {
  return R"({"partition":")" + std::string(partition) + R"(","role":")" + std::string(role) + R"(","body":)" +
         std::string(body) + R"(,"tool_calls":)" + std::string(calls) + R"(,"tokens":1})";
}
std::string messages(std::string_view list) { return R"("messages":[)" + std::string(list) + "]"; }
// A handle whose id is fixed at 1 and which counts 4 tokens. Two handles from this builder
// therefore share an id, which FieldsComeBack uses to see that the later one is kept.
std::string handle(std::string_view kind, std::string_view residency, std::string_view extra = "") {
  std::string s = R"({"handle_id":1,"kind":")" + std::string(kind) + R"(","residency":")" + std::string(residency) +
                  R"(","tokens":4)";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// A child loop result used as a join result. Its total_tokens_used of 2 is the value
// WorkflowOwesItsLaunches reads back from the completed node.
constexpr std::string_view kLoopResult = R"({"termination":"completed","turns_used":1,"total_tokens_used":2})";
// The process member of a child task. join is raw JSON, "null" when the child has not been joined.
// The other three arguments are names checked against the kernel's role, isolation and
// context-inheritance vocabularies.
std::string process(std::string_view role = "plan", std::string_view isolation = "shared",
                    std::string_view inheritance = "none", std::string_view join = "null") {
  return R"("process":{"role":")" + std::string(role) + R"(","isolation":")" + std::string(isolation) +
         R"(","context_inheritance":")" + std::string(inheritance) + R"(","join_result":)" + std::string(join) + "}";
}

// The transition part's pending launch of one child, and the attempt it minted.
std::string launch_of(std::string_view child) {
  // The pending spawn effect names node "b". Its attempt id is the child id plus ":attempt:1", and
  // its launch token ends in the child id, so for "wf-node1" the attempt is "wf-node1:attempt:1".
  const std::string c(child);
  return R"("pending_effects":[{"causation_input_id":"i2","effect_id":"op:step:1:effect:0","effect":)"
         R"({"kind":"spawn_tasks","tasks":[{"attempt_id":")" +
         c + R"(:attempt:1","launch_token":"op:step:1:launch:)" + c +
         R"(","node_id":"b","spec":{"goal":"x"},"task_id":")" + c + R"("}]}}])";
}
// The scheduler's attempts member, a list of [task id, attempt id] pairs. A later pair for the
// same task replaces the earlier one.
std::string attempts(std::string_view list) { return R"("attempts":[)" + std::string(list) + "]"; }

// One table row: sched and vm are extra members for the scheduler and context_vm parts, empty for
// none, and want is the expected outcome text.
struct Row {
  const char* name;
  std::string sched;
  std::string vm;
  std::string want;
};

// A dedupe key member with n distinct keys k0 to k(n-1); n of 3 gives ["k0","k1","k2"]. 256 and
// 257 sit on either side of the queue's key capacity.
std::string many_keys(int n) {
  std::string s = R"("signal_dedupe_keys":[)";
  for (int i = 0; i < n; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
  return s + "]";
}

// n valid queued signals s0 to s(n-1) with default fields. 64 and 65 sit on either side of the
// queue's entry capacity.
std::string many_signals(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + signal("s" + std::to_string(i));
  return signals(s);
}

// Each row expects a refusal whose text names the offending value. The rows cover task control
// blocks, scheduler fields, signals, the workflow and the context, and each one is checked against
// the exact message.
TEST(RuntimeRebuild, RefusalsNameTheOffendingValue) {
  // The grant's parent is p and its child is t. Both rows that use it are refused: one because the
  // task has no parent, the other because its parent q is not the grant's p.
  const std::string grant = R"("budget_grant":{"parent":"p","child":"t","reserved":{},"consumed":{},"returned":{},"settled":false})";
  // Two rows pin down ordering. "conversion before queue checks" pairs a zero-count signal with
  // 257 keys and expects the unwrapped conversion refusal, not the wrapped capacity one.
  // "scheduler before context" pairs a scheduler fault with a bad message role and expects the
  // scheduler's refusal.
  const std::vector<Row> rows = {
      // Task control blocks.
      {"done without termination", tasks(task("", "t", "done")), "",
       "task t is done but the checkpoint does not say why; a finished task without its termination reason is not "
       "restorable"},
      {"unknown termination", tasks(task(R"("termination":"bored")", "t", "done")), "",
       "task t names termination reason bored, which this kernel does not know"},
      {"lifecycle in capitals", tasks(task("", "t", "Running")), "",
       "task t names lifecycle Running, which this kernel does not know"},
      {"lifecycle with a blank", tasks(task("", "t", "done ")), "",
       "task t names lifecycle done , which this kernel does not know"},
      {"wait mode in capitals", tasks(task(R"("wait_set":{"mode":"ANY","conditions":[["timer","1"]]})")), "",
       "task t wait set names mode ANY, which this kernel does not know"},
      {"empty wait set", tasks(task(R"("wait_set":{"mode":"any","conditions":[]})")), "",
       "task t carries an empty durable WaitSet"},
      {"satisfied out of range",
       tasks(task(R"("wait_set":{"mode":"all","conditions":[["timer","1"],["timer","2"],["timer","3"]],"satisfied":[3]})")),
       "", "task t carries invalid satisfied WaitSet index 3"},
      {"satisfied twice",
       tasks(task(R"("wait_set":{"mode":"all","conditions":[["timer","1"],["timer","2"]],"satisfied":[1,1]})")), "",
       "task t carries invalid satisfied WaitSet index 1"},
      {"grant on a root task", tasks(task(grant)), "",
       "task t carries a hierarchical budget grant for parent p and child t"},
      {"grant of another parent", tasks(task(std::string(R"("parent_task_id":"q",)") + grant)), "",
       "task t carries a hierarchical budget grant for parent p and child t"},
      {"join result not a record", tasks(task(process("plan", "shared", "none", "1"))), "",
       "task t carries an invalid child join result: invalid type: integer `1`, expected struct SubAgentResult"},
      {"join result too short", tasks(task(process("plan", "shared", "none", R"(["t"])"))), "",
       "task t carries an invalid child join result: invalid length 1, expected struct SubAgentResult with 2 elements"},
      {"join result of another child",
       tasks(task(process("plan", "shared", "none", R"({"agent_id":"x","result":)" + std::string(kLoopResult) + "}"))),
       "", "task t carries a join result for another child"},
      {"role in capitals", tasks(task(process("Plan"))), "", "child process carries unknown role Plan"},
      {"unknown isolation", tasks(task(process("plan", "private"))), "", "child process carries unknown isolation private"},
      {"unknown inheritance", tasks(task(process("plan", "shared", "all"))), "",
       "child process carries unknown context inheritance all"},
      // Scheduler fields.
      {"advertised id twice", R"("advertised_tool_ids":["a","b","a"])", "",
       "advertised_tool_ids contains a duplicate tool id"},
      {"entropy window of 9", R"("entropy":{"window":[[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]],"rollbacks_pending":0,"disarmed":false})",
       "", "entropy checkpoint could not be rebuilt: entropy window carries 9 turns; maximum is 8"},
      {"entropy alert after the turn", R"("entropy":{"window":[],"rollbacks_pending":0,"disarmed":false,"last_alert_turn":1})", "",
       "entropy checkpoint could not be rebuilt: entropy alert turn 1 is later than scheduler turn 0"},
      {"entropy errors above results", R"("entropy":{"window":[[1,1,0],[3,2,0]],"rollbacks_pending":0,"disarmed":false})", "",
       "entropy checkpoint could not be rebuilt: entropy window carries 3 errors for only 2 results"},
      {"channel twice", R"("channels":[["c",[[],[],{},[],[],3]],["c",[[],[],{},[],[],3]]])", "", "duplicate local channel c"},
      {"object of an unknown owner", R"("objects":[[1,{"custom":"x"},"nobody","d",2,"resident",null,1]])", "",
       "object 1 names unknown owner nobody"},
      {"object twice",
       R"("objects":[[1,{"custom":"x"},"root","d",2,"resident",null,1],[1,{"custom":"x"},"root","d",2,"resident",null,1]])",
       "", "duplicate local object 1"},
      // Signal queue: the conversions unwrapped, the queue checks wrapped.
      {"zero coalesced count", signals(signal("s", "cron", "event", "low", "null", 0)), "",
       "queued signal s carries a zero coalesced count"},
      {"unknown source", signals(signal("s", "host")), "", "queued signal carries unknown source host"},
      {"unknown type", signals(signal("s", "cron", "note")), "", "queued signal carries unknown type note"},
      {"unknown urgency", signals(signal("s", "cron", "event", "Low")), "", "queued signal carries unknown urgency Low"},
      {"conversion before queue checks", signals(signal("a") + "," + signal("b", "cron", "event", "low", "null", 0)) + "," +
       many_keys(257), "", "queued signal b carries a zero coalesced count"},
      {"257 remembered keys", many_keys(257), "",
       "signal checkpoint could not be rebuilt: checkpoint carries 257 signal dedupe keys for capacity 256"},
      {"remembered key twice", R"("signal_dedupe_keys":["a","b","a"])", "",
       "signal checkpoint could not be rebuilt: checkpoint carries duplicate signal dedupe key a"},
      {"primary key not held", signals(signal("s", "cron", "event", "low", R"("p")", 1, R"(["q"])")), "",
       "signal checkpoint could not be rebuilt: queued signal s omits its primary dedupe key p"},
      {"65 entries for 64", many_signals(65), "",
       "signal checkpoint could not be rebuilt: checkpoint carries 65 queued signals for capacity 64"},
      // Workflow.
      {"loop node", workflow(node("a", "pending", "", "loop")), "", "workflow node a carries unsupported checkpoint kind loop"},
      {"unknown node status", workflow(node("a", "Ready")), "", "workflow checkpoint carries unknown node status Ready"},
      {"node id twice", workflow(node("a", "ready") + "," + node("a", "pending")), "",
       "workflow node id NodeId(\"a\") appears twice; node identity is unique within a DAG"},
      {"ready node with an agent", workflow(node("a", "ready", R"("active_agent_id":"wf-node0")")), "",
       "workflow checkpoint could not be rebuilt: invalid configuration: non-running workflow node 0 carries active "
       "agent id wf-node0"},
      {"running node without an agent", workflow(node("a", "completed") + "," + node("b", "running")), "",
       "workflow checkpoint could not be rebuilt: invalid configuration: running workflow node 1 carries no active agent "
       "id"},
      // Messages, knowledge, handles, history.
      {"role in capitals", "", messages(message("User", R"(["inline","hi"])")), "the checkpoint carries message role User"},
      {"role before body", "",
       messages(message(" user", R"({"form":"structured","durable_tool_results":[]})")),
       "the checkpoint carries message role  user"},
      {"results beside content", "",
       messages(message("tool",
                        R"({"form":"structured","durable_content":{"blocks":[]},"durable_tool_results":[{"call_id":"c","is_error":false,"blocks":[]}]})")),
       "the checkpoint durable tool results must not carry another body form"},
      {"result without call id", "",
       messages(message("tool", R"({"form":"structured","durable_tool_results":[{"call_id":"","is_error":false,"blocks":[]}]})")),
       "the checkpoint carries durable tool results this runtime cannot restore: tool result call_id must be a "
       "non-empty string"},
      {"invalid durable block", "",
       messages(message("user", R"({"form":"structured","durable_content":{"blocks":[{"type":"image","source":{"kind":"base64","data":"a!"}}]}})")),
       "the checkpoint carries invalid durable content: content base64 data is not valid base64"},
      {"invalid block of a tool result", "",
       messages(message("tool", R"({"form":"structured","durable_tool_results":[{"call_id":"c","is_error":false,"blocks":[{"type":"image","source":{"kind":"url","url":""}}]}]})")),
       "the checkpoint carries durable tool results this runtime cannot restore: content URL must be a non-empty string"},
      {"structured without content", "", messages(message("user", R"({"form":"structured"})")),
       "the checkpoint structured message body has no content"},
      {"video block", "",
       messages(message("user", R"({"form":"structured","durable_content":{"blocks":[{"type":"video","source":{"kind":"url","url":"u"}}]}})")),
       "the checkpoint carries durable content this runtime cannot restore: this kernel content vocabulary cannot "
       "restore the durable media source"},
      {"image from a file id", "",
       messages(message("user",
                        R"({"form":"structured","durable_content":{"blocks":[{"type":"image","source":{"kind":"file_id","id":"f","affinity":{"provider_id":"p","endpoint_id":"e"}}}]}})")),
       "the checkpoint carries durable content this runtime cannot restore: this kernel only restores image "
       "url/base64 sources"},
      {"audio without media type", "",
       messages(message("user", R"({"form":"structured","durable_content":{"blocks":[{"type":"audio","source":{"kind":"base64","data":"AAAA"}}]}})")),
       "the checkpoint carries durable content this runtime cannot restore: audio durable block requires media_type"},
      {"audio from a url", "",
       messages(message("user", R"({"form":"structured","durable_content":{"blocks":[{"type":"audio","source":{"kind":"url","url":"u"}}]}})")),
       "the checkpoint carries durable content this runtime cannot restore: this kernel content vocabulary cannot "
       "restore the durable media source"},
      {"arguments that do not parse", "", messages(message("assistant", R"(["inline","x"])", R"([["c1","n","{}"],["c2","n","{"]])")),
       "tool call c2 carries arguments that do not decode: EOF while parsing an object at line 1 column 1"},
      {"bad pending knowledge", "",
       R"("knowledge":[["k","user",["inline","t"],1,false,false,[],["history","robot",["inline","u"],[],2],0,null]])",
       "the checkpoint carries message role robot"},
      {"handle kind tool", "", R"("handles":[)" + handle("tool", "resident") + "]",
       "the checkpoint carries handle kind tool, which this kernel does not know"},
      {"unknown residency", "", R"("handles":[)" + handle("tool_result", "remote") + "]",
       "the checkpoint carries residency remote, which this kernel does not know"},
      {"external without locator", "", R"("handles":[)" + handle("tool_result", "external", R"("digest":"d","original_size":"1")") + "]",
       "handle 1 is external but carries no locator"},
      {"external without size", "", R"("handles":[)" + handle("tool_result", "external", R"("payload_ref":"r","digest":"d")") + "]",
       "handle 1 is external but carries no original size"},
      {"paged out without digest", "", R"("handles":[)" + handle("memory_page", "paged_out", R"("payload_ref":"r")") + "]",
       "handle 1 is paged_out but carries no digest"},
      {"frozen beyond the history", "",
       messages(message("user", R"(["inline","a"])") + "," + message("system", R"(["inline","s"])", "[]", "system")) +
           R"(,"frozen_history_len":2)",
       "the checkpoint freezes 2 history messages but restores only 1"},
      {"contract not declared", R"("milestone":["c",null,false,0])", "",
       "the checkpoint runs verification contract c, which this operation's configuration no longer declares"},
      // The scheduler side runs first.
      {"scheduler before context", R"("advertised_tool_ids":["a","a"])", messages(message("User", R"(["inline","hi"])")),
       "advertised_tool_ids contains a duplicate tool id"},
  };
  // The row name is printed with any mismatch so a failing row can be found in the table.
  for (const Row& r : rows) {
    EXPECT_EQ(rebuild_outcome(decode(state_json(r.sched, r.vm))), r.want) << r.name;
  }
}

// The accepted side of the refusal table's limits: an 8-turn entropy window, 256 keys, 64 entries
// and a frozen length equal to the history all rebuild.
TEST(RuntimeRebuild, AcceptedEdges) {
  // "running drops a termination" shows that a termination reason on a running task is accepted,
  // not refused. The shared-key row shows that two entries with one id, and a held key the queue
  // no longer remembers, also restore.
  const std::vector<Row> rows = {
      {"done with a termination", tasks(task(R"("termination":"timeout")", "t", "done")), "", "ok"},
      {"running drops a termination", tasks(task(R"("termination":"error")")), "", "ok"},
      {"satisfied in any order",
       tasks(task(R"("wait_set":{"mode":"any","conditions":[["timer","1"],["timer","2"],["timer","3"]],"satisfied":[2,0]})")),
       "", "ok"},
      {"join result as a pair",
       tasks(task(std::string(R"("parent_task_id":"root",)") +
                  process("plan", "shared", "none", R"(["t",)" + std::string(kLoopResult) + "]"))) +
           "," + attempts(R"(["t","a1"])"),
       "", "ok"},
      {"join result with an extra key",
       tasks(task(process("plan", "shared", "none", R"({"agent_id":"t","x":1,"result":)" + std::string(kLoopResult) + "}"))),
       "", "ok"},
      {"entropy window of 8 at its limits",
       R"("turn":2,"entropy":{"window":[[0,0,0],[1,1,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]],"rollbacks_pending":0,"disarmed":false,"last_alert_turn":2})", "", "ok"},
      {"object owned by a later task",
       R"("objects":[[1,{"custom":"x"},"late","d",2,"resident",null,1]],)" + tasks(task("", "late")), "", "ok"},
      {"256 remembered keys", many_keys(256), "", "ok"},
      {"64 entries", many_signals(64), "", "ok"},
      {"one id twice, a key shared, a key no longer remembered",
       signals(signal("s", "cron", "event", "low", R"("k")", 1, R"(["k"])") + "," +
               signal("s", "cron", "event", "high", "null", 1, R"(["k","gone"])")) +
           R"(,"signal_dedupe_keys":["k"])",
       "", "ok"},
      {"paged out without size, resident with a locator", "",
       R"("handles":[)" + handle("memory_page", "paged_out", R"("payload_ref":"r","digest":"d")") + "," +
           handle("sub_agent_join", "resident", R"("payload_ref":"r")") + "]",
       "ok"},
      {"frozen equal to the history", "", messages(message("user", R"(["inline","a"])")) + R"(,"frozen_history_len":1)", "ok"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(rebuild_outcome(decode(state_json(r.sched, r.vm))), r.want) << r.name;
  }
}

// Every member that names a value of an enumeration, with "@" where the name stands. A
// name this kernel does not know decodes, writes back the bytes it was read from (the
// state digest of a checkpoint holding it still verifies) and is refused by the rebuild in
// the member's own words; a name that is not a string is refused by the decoder.
TEST(RuntimeRebuild, UnknownNamesKeepTheirBytesAndTheirRefusal) {
  // One member that takes an enumeration name. name is an unknown name to try, and want is the
  // refusal with "@" standing for the name.
  struct Named {
    const char* member;
    std::string sched;
    std::string vm;
    const char* name;  // a name no enumeration declares
    std::string want;  // the refusal, "@" standing for the name
  };
  // Most names differ from a known name only by case or by being a near word. Each one is tried
  // next to the empty string.
  const std::vector<Named> rows = {
      {"handle kind", "", R"("handles":[)" + handle("@", "resident") + "]", "Tool_Result",
       "the checkpoint carries handle kind @, which this kernel does not know"},
      {"handle residency", "", R"("handles":[)" + handle("tool_result", "@") + "]", "remote",
       "the checkpoint carries residency @, which this kernel does not know"},
      {"message role", "", messages(message("@", R"(["inline","hi"])")), "User", "the checkpoint carries message role @"},
      {"knowledge slot role", "", R"("knowledge":[["k","@",["inline","t"],1,false,false,[],null,0,null]])", "robot",
       "the checkpoint carries message role @"},
      {"pending knowledge role", "",
       R"("knowledge":[["k","user",["inline","t"],1,false,false,[],["history","@",["inline","u"],[],2],0,null]])",
       "robot", "the checkpoint carries message role @"},
      {"task lifecycle", tasks(task("", "t", "@")), "", "finished", "task t names lifecycle @, which this kernel does not know"},
      {"task termination", tasks(task(R"("termination":"@")", "t", "done")), "", "Completed",
       "task t names termination reason @, which this kernel does not know"},
      {"wait mode", tasks(task(R"("wait_set":{"mode":"@","conditions":[["timer","1"]]})")), "", "either",
       "task t wait set names mode @, which this kernel does not know"},
      {"child role", tasks(task(process("@"))), "", "review", "child process carries unknown role @"},
      {"child isolation", tasks(task(process("plan", "@"))), "", "Shared", "child process carries unknown isolation @"},
      {"child context inheritance", tasks(task(process("plan", "shared", "@"))), "", "partial",
       "child process carries unknown context inheritance @"},
      {"workflow node kind", workflow(node("a", "pending", "", "@")), "", "fork",
       "workflow node a carries unsupported checkpoint kind @"},
      {"workflow node status", workflow(node("a", "@")), "", "waiting", "workflow checkpoint carries unknown node status @"},
      {"signal source", signals(signal("s", "@")), "", "Cron", "queued signal carries unknown source @"},
      {"signal type", signals(signal("s", "cron", "@")), "", "alarm", "queued signal carries unknown type @"},
      {"signal urgency", signals(signal("s", "cron", "event", "@")), "", "urgent", "queued signal carries unknown urgency @"},
  };
  // Replaces the first quoted placeholder "@" (three characters including quotes) with the given
  // JSON text. Only one of sched or vm holds it, so the other side comes back unchanged.
  auto put = [](std::string text, std::string_view value) {  // the side without "@" stays as it is
    const std::size_t at = text.find("\"@\"");
    return at == std::string::npos ? text : text.replace(at, 3, value);
  };
  // Fills every "@" in the expected refusal with the name. The search resumes after the inserted
  // text, so a name that contains "@" is not replaced again.
  auto named = [](std::string text, std::string_view name) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + name.size()))
      text.replace(at, 1, name);
    return text;
  };
  // For each member, two names that are strings are tested and then one value that is not a
  // string.
  for (const Named& r : rows) {
    // The empty string is unknown to every enumeration too, so it has to take the same path as the
    // listed name.
    for (const std::string& name : {std::string(r.name), std::string()}) {
      const std::string quoted = "\"" + name + "\"";
      const std::string text = state_json(put(r.sched, quoted), put(r.vm, quoted));
      const LogicalKernelState st = decode(text);
      // Re-encodes the decoded state. The unknown name must survive this byte for byte.
      auto bytes = logical_state_canonical_bytes(st);
      ASSERT_TRUE(bytes.ok()) << r.member;
      // The name must appear as a member value, quoted exactly as it was read.
      EXPECT_NE(bytes.value().find(":" + quoted), std::string::npos) << r.member << " " << quoted;
      // Decoding the written bytes has to give an equal state, so the name round-trips without
      // being normalised.
      EXPECT_TRUE(decode(bytes.value()) == st) << r.member << " " << quoted;
      // After round-tripping, the rebuild refuses in that member's own words.
      EXPECT_EQ(rebuild_outcome(st), named(r.want, name)) << r.member << " " << quoted;
    }
    // Puts the integer 1 where the name stood. The decoder, not the rebuild, has to refuse it.
    auto tree = json::parse_json(state_json(put(r.sched, "1"), put(r.vm, "1")));
    ASSERT_TRUE(tree.ok()) << r.member;
    auto wrong = LogicalKernelState::from_value(tree.value().root());
    EXPECT_EQ(wrong.ok() ? "ok" : wrong.error().text(), "invalid type: integer `1`, expected a string") << r.member;
  }
}

// Checks how stored message bodies of each form turn into kernel content, and how tool-call
// arguments are parsed.
TEST(HistoryRestore, ContentForms) {
  // Parses a JSON body into its stored form. A body that fails to parse or decode stops the test
  // through value().
  auto body = [](std::string_view json) {
    auto tree = json::parse_json(json);
    return json::from_value<StoredMessageBody>(tree.value().root()).value();
  };
  // Restores the body as a Tool-role message with no tool calls. A failed restore is reported and
  // yields empty content.
  auto content = [&](std::string_view json) {
    auto m = restore_history_message(types::MessageRole::Tool, body(json), {});
    EXPECT_TRUE(m.ok()) << json;
    return m.ok() ? m.value().content : types::Content{};
  };
  using types::ContentPart;
  // Expected content made of a single tool-result part.
  auto tool_result = [](std::string id, std::string out, bool err, std::optional<types::DurableContent> d) {
    return types::Content{std::vector<ContentPart>{ContentPart{ContentPart::ToolResult{id, out, err, d}}}};
  };
  // An inline body with a null call id stays plain text, so the error flag is then not shown in
  // the restored content.
  EXPECT_EQ(content(R"(["inline","",null,true])"), types::Content{std::string()});
  // The same inline body with call id "c" becomes a tool-result part carrying the error flag and
  // no durable content.
  EXPECT_EQ(content(R"(["inline","","c",true])"), tool_result("c", "", true, std::nullopt));
  // A reference body restores as its preview text, "pre" here.
  EXPECT_EQ(content(R"(["reference",7,"sha256:x","pre",null,false])"), types::Content{std::string("pre")});
  // A single text block collapses to plain text. An empty block list, next, becomes an empty part
  // list rather than empty text.
  EXPECT_EQ(content(R"({"form":"structured","durable_content":{"blocks":[{"type":"text","text":"t"}]}})"),
            types::Content{std::string("t")});
  EXPECT_EQ(content(R"({"form":"structured","durable_content":{"blocks":[]}})"),
            types::Content{std::vector<ContentPart>{}});
  // A durable tool result joins its text blocks and keeps every block.
  const char* three = R"({"form":"structured","durable_tool_results":[{"call_id":"c","is_error":false,"blocks":[{"type":"image","source":{"kind":"url","url":"u"}},{"type":"text","text":"a"},{"type":"text","text":"b"}]}]})";
  // The image block comes first, and the output joins only the text blocks: "a" and "b" give "ab".
  types::Content got = content(three);
  ASSERT_FALSE(got.is_text());
  const auto& part = std::get<ContentPart::ToolResult>(std::get<1>(got.v).at(0).v);
  EXPECT_EQ(part.output, "ab");
  ASSERT_TRUE(part.durable_content.has_value());
  EXPECT_EQ(part.durable_content->blocks.size(), 3u);
  // Image detail only from a string member of an object.
  auto detail = [&](std::string_view options) {
    types::Content c = content(R"({"form":"structured","durable_content":{"blocks":[{"type":"image","source":{"kind":"url","url":"u"},"provider_options":)" +
                               std::string(options) + R"(},{"type":"text","text":"x"}]}})");
    return std::get<ContentPart::Image>(std::get<1>(c.v).at(0).v).detail;
  };
  EXPECT_EQ(detail(R"({"detail":"high"})"), std::optional<std::string>("high"));
  // A numeric detail is dropped instead of converted.
  EXPECT_EQ(detail(R"({"detail":1})"), std::nullopt);
  // Any JSON value is an argument.
  auto call = restore_tool_call(LogicalToolCall{"c", "n", "42"});
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call.value().arguments.root().kind, json::Kind::Uint);
}

// The scheduler's run spec and advertised tool ids read back as the capture writes them:
// no set and an empty set stay apart; the root run entry holds role custom and isolation
// shared for a spec without them and drops context inheritance, so the capture leaves
// those out; a spec an earlier checkpoint wrote with them keeps that form.
TEST(RuntimeRebuild, RunSpecAndAdvertisedToolsRoundTrip) {
  // want_spec and want_tools are the JSON the capture writes back, empty when the member is
  // absent. held_role is the role in the kernel's run spec, empty when there is no run spec.
  struct Case {
    const char* name;
    std::string sched;
    std::string want_spec;   // the captured run spec, "" for none
    std::string want_tools;  // the captured advertised ids, "" for none
    std::string held_role;   // the entry's role
  };
  // Names the defaults explicitly and adds an inheritance. The capture has to write this form back
  // exactly as it was stored.
  const std::string old_form = R"({"goal":"g","role":"custom","isolation":"shared","context_inheritance":"full"})";
  // The "a set" row stores ["b","a"] and expects ["a","b"] back, so the capture writes the ids
  // sorted.
  const Case cases[] = {
      {"nothing held", "", "", "", ""},
      {"an empty set", R"("advertised_tool_ids":[])", "", "[]", ""},
      {"a set", R"("advertised_tool_ids":["b","a"])", "", R"(["a","b"])", ""},
      {"defaults left out", R"("run_spec":{"goal":"g"})", R"({"goal":"g"})", "", "custom"},
      {"other values kept", R"("run_spec":{"goal":"g","role":"plan","isolation":"worktree"})",
       R"({"goal":"g","role":"plan","isolation":"worktree"})", "", "plan"},
      {"an earlier checkpoint's form", R"("run_spec":)" + old_form,
       R"({"goal":"g","role":"custom","isolation":"shared","context_inheritance":"full"})", "",
       "custom"},
  };
  for (const Case& c : cases) {
    auto r = restore_runtime_from_logical_state(decode(state_json(c.sched, "")));
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    const scheduler::SemanticKernel& k = *r.value().semantic_kernel;
    // An empty held_role means the checkpoint had no run spec and the kernel must hold none.
    if (c.held_role.empty()) {
      EXPECT_FALSE(k.run_spec.has_value()) << c.name;
    } else {
      ASSERT_TRUE(k.run_spec.has_value()) << c.name;
      // The role is compared through its JSON form, so the expected text is the quoted role name.
      EXPECT_EQ(json::write_json(*k.run_spec->role), "\"" + c.held_role + "\"") << c.name;
      EXPECT_FALSE(k.run_spec->context_inheritance.has_value()) << c.name;
    }
    // Captures the scheduler state straight from the rebuilt driver and compares it with the
    // stored members.
    auto captured = capture_scheduler_state(r.value());
    ASSERT_TRUE(captured.ok()) << c.name;
    const SchedulerState& st = captured.value();
    EXPECT_EQ(st.run_spec ? json::write_json(*st.run_spec) : "", c.want_spec) << c.name;
    EXPECT_EQ(st.advertised_tool_ids ? json::write_json(*st.advertised_tool_ids) : "", c.want_tools) << c.name;
  }
}

// Reads back the scheduler counters, attempts, context partitions, handles, skills and the task
// table's order and wait index.
TEST(RuntimeRebuild, FieldsComeBack) {
  // Root is listed second and must move first. The orphan's parent "gone" is not a task, yet the
  // rebuild accepts it. Attempts for "t" appear twice, and the later "a3" is expected.
  std::string sched = tasks(task(R"("parent_task_id":"root")", "child") + "," + task("", "root", "suspended") + "," +
                            task(R"("parent_task_id":"child","wait_set":{"mode":"all","conditions":[["effect","e1"],["timer","9"]],"satisfied":[0]})",
                                 "grandchild", "suspended") + "," + task(R"("parent_task_id":"gone")", "orphan")) +
                      R"(,"attempts":[["t","a2"],["s","b"],["t","a3"],["child","c"],["orphan","o"]])"
                      R"(,"turn":3,"total_tokens":"44","rounds_completed":2)";
  // Both handles have id 1. Skill "b" appears twice and its later entry, 5, wins. next_handle_id 9
  // is given after the builder's 0, so 9 is the value read back.
  std::string vm = messages(message("system", R"(["inline","s1"])", "[]", "system") + "," +
                            message("user", R"(["inline","h"])") + "," +
                            message("system", R"(["inline","s2"])", "[]", "system")) +
                   R"(,"handles":[)" + handle("tool_result", "resident") + "," + handle("memory_page", "collapsed") +
                   R"(],"active_skills":[["b",1],["a",null],["b",5]],"next_handle_id":9)";
  // The syscall part carries the policy revision as the string "3", which comes back as the
  // driver's number 3.
  std::string text = state_json(sched, vm, R"({"policy_revision":"3"})", R"("root_kind":"agent")");
  // "next_handle_id" appears twice: the value tree keeps the later one.
  auto r = restore_runtime_from_logical_state(decode(text));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const driver::Driver& d = r.value();
  EXPECT_EQ(d.policy_revision, 3u);
  // The attempts map is keyed by task id, so "t" holds its last attempt a3. Entries for "s" and
  // for the orphan are kept even though no such task, or no such parent, exists.
  EXPECT_EQ(d.drive.attempts,
            (std::map<std::string, std::string>{{"child", "c"}, {"orphan", "o"}, {"s", "b"}, {"t", "a3"}}));
  const scheduler::SemanticKernel& k = *d.semantic_kernel;
  EXPECT_EQ(k.turn, 3u);
  EXPECT_EQ(k.total_tokens, 44u);
  EXPECT_EQ(k.context.system.messages.size(), 2u);
  EXPECT_EQ(k.context.history.messages.size(), 1u);
  // Two system messages of one token each make the system partition's 2 tokens.
  EXPECT_EQ(k.context.system.tokens, 2u);
  ASSERT_EQ(k.context.handles.size(), 1u) << "two handles with one id leave the later";
  EXPECT_TRUE(k.context.handles[0].residency.is_collapsed());
  EXPECT_EQ(k.context.next_handle_id, 9u);
  EXPECT_EQ(k.context.active_skills,
            (std::map<std::string, std::optional<std::uint32_t>>{{"a", std::nullopt}, {"b", 5}}));
  // The checkpointed root replaces the default one in place; the rest follow in order.
  std::vector<std::string> names;
  for (const auto& t : k.tasks.tasks) names.push_back(t.task_id);
  EXPECT_EQ(names, (std::vector<std::string>{"root", "child", "grandchild", "orphan"}));
  EXPECT_EQ(k.tasks.child_names("root"), std::vector<std::string>{"child"});
  EXPECT_EQ(k.tasks.child_names("child"), std::vector<std::string>{"grandchild"});
  EXPECT_EQ(k.tasks.find("root")->lifecycle, scheduler::TaskLifecycle::Suspended);
  // Only the unsatisfied timer files the grandchild.
  EXPECT_EQ(k.tasks.waiters.key_map.size(), 1u);
  ASSERT_EQ(k.tasks.waiters.deadline_map.size(), 1u);
  EXPECT_EQ(k.tasks.waiters.deadline_map.begin()->first, 9u);
  // Every task carries the configuration's limits.
  const auto& exec = config::baseline_config().execution_policy;
  // Every task's limits come from the configuration, not from the checkpoint.
  for (const auto& t : k.tasks.tasks) EXPECT_EQ(t.limits.max_turns, exec.max_turns) << t.task_id;
}

// A restored measurement whose fingerprint is its message's remembers that message as the
// live kernel's does (its count and content digest then need no hashing); one whose
// fingerprint is another message's remembers nothing and its count is not used.
TEST(RuntimeRebuild, MeasurementsRememberTheMessagesTheyCount) {
  // Two history messages and one system message. The first rebuild only yields their restored
  // forms for fingerprinting.
  const std::string vm = messages(message("user", R"(["inline","first"])") + "," +
                                  message("user", R"(["inline","second"])") + "," +
                                  message("system", R"(["inline","rules"])", "[]", "system"));
  auto bare = restore_runtime_from_logical_state(decode(state_json("", vm)));
  ASSERT_TRUE(bare.ok()) << bare.error().message;
  const context::ContextManager& before = bare.value().semantic_kernel->context;
  auto measurement = [](const types::CoreMessage& of, std::uint32_t tokens) {
    return json::write_json(context::make_measurement(of, tokens));
  };
  // The first history message's fingerprint. It is given to both history measurements, so the
  // second measurement points at the wrong message.
  const std::string first = context::message_fingerprint(before.history.messages[0]);
  // The second message's measurement carries the first one's fingerprint.
  const std::string measured = vm + R"(,"history_measurements":[)" + measurement(before.history.messages[0], 70) +
                               "," + measurement(before.history.messages[0], 90) + R"(],"system_measurements":[)" +
                               measurement(before.system.messages[0], 30) + "]";
  auto r = restore_runtime_from_logical_state(decode(state_json("", measured)));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const context::ContextManager& cm = r.value().semantic_kernel->context;
  const tokenizer::TokenCounter& counter = *tokenizer::shared_token_counter();
  // A matching fingerprint gives the stored 70 back without hashing. Message 1's 90 is ignored and
  // its count is estimated, as the next check shows.
  EXPECT_EQ(context::cached_message_tokens(cm.history, 0, counter), 70u);
  EXPECT_EQ(context::cached_message_tokens(cm.system, 0, counter), 30u);
  EXPECT_EQ(context::cached_message_tokens(cm.history, 1, counter),
            context::estimate_message_tokens(counter, cm.history.messages[1]));
  // The remembered digest must equal the one a fresh measurement of message 0 computes.
  const auto* digest = context::remembered_content_digest(cm.history, 0);
  ASSERT_NE(digest, nullptr);
  EXPECT_EQ(*digest, context::make_measurement(cm.history.messages.shared(0), 70).measured.content_digest);
  ASSERT_NE(context::remembered_content_digest(cm.system, 0), nullptr);
  EXPECT_EQ(context::remembered_content_digest(cm.history, 1), nullptr);
  // The stored members come back as they were.
  EXPECT_EQ(cm.history.measurements[1].fingerprint, first);
  EXPECT_EQ(cm.history.measurements[1].tokens, 90u);
}

// The first pending preemption becomes the kernel's; a pending knowledge replacement keeps
// its own count; an absent policy revision is 0.
TEST(RuntimeRebuild, PreemptionKnowledgeAndRevision) {
  // A pending preempt effect for one task attempt, with the given effect id and reason.
  auto preempt = [](std::string_view id, std::string_view task, std::string_view reason) {
    return R"({"effect_id":")" + std::string(id) + R"(","causation_input_id":"i1","effect":{"kind":"preempt_tasks","attempts":[{"task_id":")" +
           std::string(task) + R"(","attempt_id":"a"}],"reason":")" + std::string(reason) + R"("}})";
  };
  // Two pending preemptions. Only the first, for t1 with reason "first", becomes the kernel's.
  std::string transition = R"("pending_effects":[)" + preempt("e1", "t1", "first") + "," + preempt("e2", "t2", "second") + "]";
  // The positions are as this test's checks pair them: slot tokens 3, pinned and evict-at-boundary
  // true, a pending assistant replacement of 7 tokens, use count 4 and last used step 9.
  std::string vm = R"("knowledge":[["k","user",["inline","t"],3,true,true,[],["history","assistant",["inline","u"],[],7],4,9]])";
  auto r = restore_runtime_from_logical_state(decode(state_json("", vm, "{}", transition)));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& k = *r.value().semantic_kernel;
  EXPECT_EQ(k.pending_preemption, (std::optional<scheduler::PendingPreemption>{{{"t1"}, "first"}}));
  // The syscall part is "{}" with no policy revision, so the driver's revision is 0.
  EXPECT_EQ(r.value().policy_revision, 0u);
  ASSERT_EQ(k.context.knowledge.slots.size(), 1u);
  const auto& slot = k.context.knowledge.slots[0];
  EXPECT_EQ(slot.tokens, 3u);
  // The knowledge total is the slot's 3, so the pending replacement's 7 is not added.
  EXPECT_EQ(k.context.knowledge.tokens, 3u);
  EXPECT_TRUE(slot.pinned);
  EXPECT_TRUE(slot.evict_at_boundary);
  EXPECT_EQ(slot.use_count, 4u);
  EXPECT_EQ(slot.last_used_step, std::optional<std::uint64_t>(9));
  ASSERT_TRUE(slot.pending.has_value());
  EXPECT_EQ(slot.pending->tokens, 7u);
  EXPECT_EQ(slot.pending->message.role, types::MessageRole::Assistant);
}

// State between two inputs comes back from its own members; a carried awaited-children
// list (in launch order) wins over the one the workflow derives (in node order).
TEST(RuntimeRebuild, StateBetweenInputs) {
  // pending_join lists wf-node1 before wf-node0, the opposite of node order, so keeping it shows
  // the stored list won. The syscall part carries a call window "read" with times 10 and 20.
  LogicalKernelState st = decode(state_json(
      R"("repeat_streak":3,"repeat_signature":"sig","provider_recovery_used":300,"pending_join":["wf-node1","wf-node0"],"dynamic_workflow_root":true,)" +
          workflow(node("a", "running", R"("active_agent_id":"wf-node0")") + "," +
                   node("b", "running", R"("active_agent_id":"wf-node1")")) + "," +
          tasks(task(R"("parent_task_id":"root",)" + process(), "wf-node0", "running") + "," +
                task(R"("parent_task_id":"root",)" + process(), "wf-node1", "running")) +
          "," + attempts(R"(["wf-node0","a"],["wf-node1","b"])"),
      R"("sprint":2,"observed_prompt_tokens":900)", R"({"call_windows":{"read":["10","20"]}})"));
  // A rate limit named "read" is configured so the policy pipeline has a window for the stored
  // times to fill.
  st.transition.resolved_config.governance_policy.rate_limits = {config::RateLimitSpec{"read", 5, 1000}};
  auto r = restore_runtime_from_logical_state(st);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& k = *r.value().semantic_kernel;
  EXPECT_EQ(k.repeat_streak, 3u);
  EXPECT_EQ(k.repeat_signature, std::optional<std::string>("sig"));
  // The stored 300 comes back as 255.
  EXPECT_EQ(k.provider_recovery_used, 255u);
  EXPECT_EQ(k.pending_join, (std::optional<std::vector<std::string>>{{"wf-node1", "wf-node0"}}));
  EXPECT_TRUE(k.dynamic_workflow_root);
  EXPECT_EQ(k.context.sprint, 2u);
  EXPECT_EQ(k.context.observed_prompt_tokens, std::optional<std::uint32_t>(900));
  ASSERT_TRUE(k.policies.pipeline.has_value());
  const auto& windows = k.policies.pipeline->call_windows();
  ASSERT_EQ(windows.count("read"), 1u);
  EXPECT_EQ(std::vector<std::uint64_t>(windows.at("read").begin(), windows.at("read").end()),
            (std::vector<std::uint64_t>{10, 20}));
}

// The task table keeps the fresh kernel's root first unless the checkpoint has one, and
// of two tasks with one id the later stays at the place of the first.
TEST(RuntimeRebuild, TaskTableOrder) {
  // Each task reads as id:turns, so which of two same-id tasks survived can be seen by its turns.
  auto names_of = [](const std::string& sched) {
    auto r = restore_runtime_from_logical_state(decode(state_json(sched, "")));
    EXPECT_TRUE(r.ok()) << r.error().message;
    std::vector<std::string> names;
    if (!r.ok()) return names;
    for (const auto& t : r.value().semantic_kernel->tasks.tasks) names.push_back(t.task_id + ":" + std::to_string(t.turns_used));
    return names;
  };
  // Without a stored root, the fresh kernel's root stays first and the stored tasks follow in
  // order.
  EXPECT_EQ(names_of(tasks(task("", "a") + "," + task("", "b"))), (std::vector<std::string>{"root:0", "a:0", "b:0"}));
  std::string twice = tasks(task("", "a") + "," + task("", "b") + "," + task("", "a"));
  // The search pattern is 14 characters long, and the last match is the second "a" task. Giving it
  // 7 turns shows that the later "a" is kept at the first one's place.
  twice.replace(twice.rfind(R"("turns_used":0)"), 14, R"("turns_used":7)");
  EXPECT_EQ(names_of(twice), (std::vector<std::string>{"root:0", "a:7", "b:0"}));
  // A workflow root's run without nodes and an empty advertised list restore without refusal.
  EXPECT_EQ(rebuild_outcome(
                decode(state_json(R"("workflow":["w"],"advertised_tool_ids":[])", "", "{}", R"("root_kind":"workflow")"))),
            "ok");
}

// A workflow mid-run: the rebuild must restore node results, work still in flight, the awaited
// children and the launch still owed.
TEST(RuntimeRebuild, WorkflowOwesItsLaunches) {
  // Node 0 completed with its child's join result, node 1 running on a starting child,
  // node 2 running on a running child, node 3 pending on node 0 and node 1.
  std::string join = R"({"agent_id":"wf-node0","result":)" + std::string(kLoopResult) + "}";
  // Each child is parented to root and has its attempt entry. wf-node0 is done with its join
  // result, so node a can hold that result.
  std::string sched =
      tasks(task(std::string(R"("parent_task_id":"root",)") + process("plan", "shared", "none", join), "wf-node0", "done") +
            "," + task(R"("parent_task_id":"root",)" + process(), "wf-node1", "starting") + "," +
            task(R"("parent_task_id":"root",)" + process(), "wf-node2", "running")) +
      "," + attempts(R"(["wf-node1","a"],["wf-node2","b"])") + "," +
      workflow(node("a", "completed") + "," + node("b", "running", R"("active_agent_id":"wf-node1")") + "," +
               node("c", "running", R"("active_agent_id":"wf-node2")") + "," +
               node("d", "pending", "", "spawn", R"(["a","b"])"));
  // The done task needs its termination.
  sched.replace(sched.find(R"("lifecycle":"done")"), 18, R"("lifecycle":"done","termination":"completed")");
  // The transition part says the root is a workflow and carries the pending launch of wf-node1,
  // the starting child.
  auto r = restore_runtime_from_logical_state(
      decode(state_json(sched, "", "{}", R"("root_kind":"workflow",)" + launch_of("wf-node1"))));
  ASSERT_TRUE(r.ok()) << r.error().message;
  const driver::Driver& d = r.value();
  EXPECT_EQ(d.drive.root_workflow_id, std::optional<std::string>("w"));
  // The driver lists all four node ids in node order, the pending node d included.
  EXPECT_EQ(d.drive.root_workflow_node_ids, (base::CowList<std::string>{"a", "b", "c", "d"}));
  const scheduler::SemanticKernel& k = *d.semantic_kernel;
  EXPECT_TRUE(k.workflow_root);
  ASSERT_TRUE(k.workflow.has_value());
  EXPECT_EQ(k.workflow->graph.status(0), orchestration::NodeStatus::Completed);
  ASSERT_TRUE(k.workflow->graph.node(0).result.has_value());
  EXPECT_EQ(k.workflow->graph.node(0).result->total_tokens_used, 2u);
  // Nodes b and c, both running, are in flight.
  EXPECT_EQ(k.workflow->in_flight.size(), 2u);
  // No pending_join was stored, so the list is derived in node order: wf-node1, then wf-node2.
  EXPECT_EQ(k.pending_join, (std::optional<std::vector<std::string>>{{"wf-node1", "wf-node2"}}));
  ASSERT_TRUE(k.pending_spawn.has_value());
  ASSERT_EQ(k.pending_spawn->nodes.size(), 1u) << "a running child is awaited but not launched again";
  EXPECT_EQ(k.pending_spawn->nodes[0].agent_id, "wf-node1");
}

// The live configuration, when present, is what the contract is checked against and what the
// policies come from.
TEST(RuntimeRebuild, LiveConfigurationGovernsPoliciesAndMilestone) {
  // The milestone is contract c, phase p2, a false flag and a blocked count of 4. With phases p1
  // and p2, p2 is index 1.
  LogicalKernelState st = decode(state_json(R"("milestone":["c","p2",false,4])", ""));
  config::VerificationContract contract{"c", {config::MilestonePhase{"p1", {}}, config::MilestonePhase{"p2", {}}}};
  // The resolved configuration declares the contract; a live one that dropped it refuses.
  st.transition.resolved_config.verification_contracts = {contract};
  // The baseline live configuration does not declare c, so the rebuild refuses, even though the
  // resolved configuration does declare it.
  st.syscall.live_config = config::baseline_config();
  EXPECT_EQ(rebuild_outcome(st),
            "the checkpoint runs verification contract c, which this operation's configuration no longer declares");
  st.syscall.live_config->verification_contracts = {contract};
  // The queue limit 3 is set only in the live configuration, and the kernel's queue reports 3.
  st.syscall.live_config->signal_policy.queue_max = 3;
  auto r = restore_runtime_from_logical_state(st);
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto& k = *r.value().semantic_kernel;
  EXPECT_EQ(k.milestone_index, 1u);
  EXPECT_EQ(k.blocked_count, 4u);
  EXPECT_EQ(r.value().drive.verification_contract_id, std::optional<std::string>("c"));
  EXPECT_EQ(k.signals.queue_max(), 3u);
  EXPECT_EQ(r.value().config, st.syscall.live_config);
  // A phase the contract does not declare.
  st.scheduler.milestone->phase_id = "p9";
  EXPECT_EQ(rebuild_outcome(st), "the checkpoint sits on milestone phase p9 of contract c, which that contract does not declare");
  // No phase: past the last one.
  st.scheduler.milestone->phase_id.reset();
  auto past = restore_runtime_from_logical_state(st);
  ASSERT_TRUE(past.ok());
  EXPECT_EQ(past.value().semantic_kernel->milestone_index, 2u);
}

}  // namespace
}  // namespace kernel::checkpoint

namespace kernel::checkpoint {
namespace {

// Hostile states: byte edits of rich states that still decode must give a driver or a
// refusal, never a broken invariant.
TEST(RuntimeRebuild, EditedStatesRefuseOrRebuild) {
  // The join result that lets the completed node's done child carry its result.
  std::string join = R"({"agent_id":"wf-node0","result":)" + std::string(kLoopResult) + "}";
  // One rich seed: a workflow root with a completed, a running and a pending node, a suspended
  // root waiting on three conditions, a signal with its key, an object, a tool call with
  // arguments, an external handle, frozen history and a pending knowledge replacement.
  const std::vector<std::string> seeds = {
      state_json(tasks(task(std::string(R"("parent_task_id":"root","termination":"completed",)") +
                                process("plan", "shared", "none", join),
                            "wf-node0", "done") +
                       "," + task(R"("parent_task_id":"root",)" + process(), "wf-node1", "starting") + "," +
                       task(R"("wait_set":{"mode":"all","conditions":[["effect","e1"],["timer","9"],["children",["a","b"]]],"satisfied":[0]})",
                            "root", "suspended")) +
                     "," +
                     workflow(node("a", "completed") + "," + node("b", "running", R"("active_agent_id":"wf-node1")") +
                              "," + node("d", "pending", "", "spawn", R"(["a","b"])")) +
                     "," + signals(signal("s", "cron", "event", "low", R"("k")", 1, R"(["k"])")) + "," +
                     attempts(R"(["wf-node1","a"])") +
                     R"(,"signal_dedupe_keys":["k"],"objects":[[1,{"custom":"x"},"root","d",2,"resident",null,1]])",
                 messages(message("system", R"(["inline","s1"])", "[]", "system") + "," +
                          message("assistant", R"(["inline","h"])", R"([["c1","n","{\"a\":[1,2]}"]])")) +
                     R"(,"handles":[)" + handle("tool_result", "external", R"("payload_ref":"r","digest":"d","original_size":"3")") +
                     R"(],"frozen_history_len":1,"knowledge":[["k","user",["inline","t"],1,false,false,[],["history","user",["inline","u"],[],2],0,null]])",
                 "{}", R"("root_kind":"workflow",)" + launch_of("wf-node1")),
  };
  // A fixed nonzero starting value, so the same edits are made on every run.
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  // Xor-shift steps. The state must not be zero, because zero would stay zero.
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // The replacements are JSON tokens that often still parse: small and extreme numbers, an empty
  // and a short string, empty containers, null, true, and names of tasks and lifecycles from the
  // seed.
  const char* repl[] = {"0", "1", "9", "\"\"", "\"a\"", "[]", "{}", "null", "true", "\"root\"", "\"wf-node0\"", "\"done\"",
                        "\"running\"", "4294967295", "\"18446744073709551615\""};
  // Counts edited states that rebuilt. The final check needs at least one, so the loop is not
  // passing only by refusing everything.
  int rebuilt = 0;
  for (const std::string& base : seeds) {
    // The unedited seed has to rebuild. Otherwise every edit would be refused for the seed's own
    // fault.
    ASSERT_EQ(rebuild_outcome(decode(base)), "ok");
    // Edits land after the configuration, in the parts the rebuild reads.
    const std::size_t from = base.find(R"("syscall")");
    for (int i = 0; i < 20000; ++i) {
      std::string text = base;
      // One or two edits per text.
      for (int edits = 0; edits < 1 + static_cast<int>(next() % 2); ++edits) {
        // The edit position falls between from and the end of the text. The text changes length
        // after each edit, so this uses the current size.
        std::size_t at = from + next() % (text.size() - from);
        std::size_t len = next() % 6;
        // Up to five characters are cut, fewer near the end, and one replacement token is put in
        // their place.
        text.replace(at, std::min(len, text.size() - at), repl[next() % std::size(repl)]);
      }
      auto tree = json::parse_json(text);
      // Texts that no longer parse or decode are skipped. Only states the decoder accepts reach
      // the rebuild.
      if (!tree.ok()) continue;
      auto st = LogicalKernelState::from_value(tree.value().root());
      if (!st.ok()) continue;
      auto r = restore_runtime_from_logical_state(st.value());
      if (r.ok()) ++rebuilt;
      else
        EXPECT_TRUE(r.error().code == wire::KernelErrorCode::CheckpointIncompatible ||
                    r.error().code == wire::KernelErrorCode::CheckpointCorrupted)
            << r.error().message;
    }
  }
  EXPECT_GT(rebuilt, 0);
}

}  // namespace
}  // namespace kernel::checkpoint

namespace kernel::checkpoint {
namespace {

// Configurations that resolution refuses but a checkpoint can carry, as the resolved and
// as the live configuration: the rebuild refuses or rebuilds, and never breaks.
TEST(RuntimeRebuild, InvariantBreakingConfigurations) {
  // The pieces whose checks lean on configuration limits: a queued signal, a ready workflow node
  // and a root suspended on a timer.
  const std::string sched = signals(signal("s")) + R"(,"workflow":{"workflow_id":"w","nodes":[)" + node("a", "ready") +
                            "]}," +
                            tasks(task(R"("wait_set":{"mode":"any","conditions":[["timer","1"]]})", "root", "suspended"));
  const std::string vm = messages(message("user", R"(["inline","a"])"));
  // The same state with and without a milestone on contract c with no phase. Contract c is not
  // declared by those configurations unless they declare it themselves.
  const LogicalKernelState states[] = {
      decode(state_json(sched, vm, "{}", R"("root_kind":"workflow")")),
      decode(state_json(sched + R"(,"milestone":["c",null,false,1])", vm, "{}", R"("root_kind":"workflow")")),
  };
  int rebuilt = 0;
  for (const config::ResolvedOperationConfig& c : config::testing::invariant_breaking_configs()) {
    // Four runs per configuration: live / 2 picks the state, and live % 2 picks whether the
    // configuration replaces the live or the resolved one.
    for (int live = 0; live < 4; ++live) {
      LogicalKernelState s = states[live / 2];
      if (live % 2)
        s.syscall.live_config = c;
      else
        s.transition.resolved_config = c;
      auto r = restore_runtime_from_logical_state(s);
      // A refusal has to be CheckpointIncompatible. At least one run must rebuild, as checked
      // after the loop.
      if (r.ok()) ++rebuilt;
      else EXPECT_EQ(r.error().code, wire::KernelErrorCode::CheckpointIncompatible) << r.error().message;
    }
  }
  EXPECT_GT(rebuilt, 0);
}

}  // namespace
}  // namespace kernel::checkpoint
