/*
 * Tests the syscall decoders through tables that pair an input text with its expected outcome; an
 * outcome starting with "!" is the error message. check_roads tables run each text on two roads,
 * and some rows add a second outcome where the other road differs. Later tests map each syscall
 * tool's arguments to a request, check canonical bytes and round-trip generated requests. The last
 * test feeds malformed variants of sample documents to the decoders and to every tool.
 */
#include "control/syscall.hpp"

#include <gtest/gtest.h>

#include "base/invariant.hpp"
#include "control/test_support.hpp"

namespace kernel::control::testing {
namespace {

// Every TaskUpdate member is optional, so an empty object and an empty array both decode to {}.
// Array elements fill the members in declaration order.
TEST(TaskUpdateDecode, FormsOnBothRoads) {
  // Bounds: 4294967295 is the largest u32 and decodes, while 4294967296 and -1 are refused, and
  // 1.0 is refused as a float even though it is whole. Eight elements is one more than the seven
  // members, and each road words that error differently. The repeated plan key is an error on the
  // first road, while the second road yields {}.
  check_roads<TaskUpdate>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"plan":null})", "{}"},
      {R"({"plan":[]})", R"({"plan":[]})"},
      {R"([["a","b"],2])", R"({"plan":["a","b"],"current_step":2})"},
      {R"([null,null,"p","s",["b"],["r"],["d"]])",
       R"({"progress":"p","scratchpad":"s","blocked_on":["b"],"preserved_refs":["r"],"directives":["d"]})"},
      {R"(["a"])", "!invalid type: string \"a\", expected a sequence"},
      {R"([null,null,null,null,null,null,null,null])", "!invalid length 8, expected 7 elements in sequence",
       "!invalid length 8, expected fewer elements in array"},
      {R"({"current_step":4294967295})", R"({"current_step":4294967295})"},
      {R"({"current_step":-1})", "!invalid value: integer `-1`, expected u32"},
      {R"({"current_step":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"current_step":1.0})", "!invalid type: floating point `1.0`, expected u32"},
      {R"({"plan":["a",null]})", "!invalid type: null, expected a string"},
      {R"({"Plan":[]})",
       "!unknown field `Plan`, expected one of `plan`, `current_step`, `progress`, `scratchpad`, `blocked_on`, `preserved_refs`, `directives`"},
      {R"({"plan":[],"plan":null})", "!duplicate field `plan`", "{}"},
      {"null", "!invalid type: null, expected struct TaskUpdate"},
      {R"("x")", "!invalid type: string \"x\", expected struct TaskUpdate"},
  });
}

// Write proposals require name, kind and content; query proposals require nothing.
TEST(MemoryProposalDecode, WriteAndQuery) {
  // A kind may be a bare name or a single-key map to null, as {"feedback":null} shows; a map to {}
  // decodes on the first road only. Names match exactly, so "Feedback" is refused, and so is a
  // number. A two-element array falls short of the three required members, though the message
  // names all five.
  check_roads<MemoryWriteProposal>({
      {R"({"name":"n","kind":"project","content":"c"})",
       R"({"name":"n","kind":"project","content":"c"})"},
      {R"(["n","user","c"])", R"({"name":"n","kind":"user","content":"c"})"},
      {R"(["n","user","c","d"])", R"({"name":"n","kind":"user","content":"c","description":"d"})"},
      {R"(["n","user"])", "!invalid length 2, expected struct MemoryWriteProposal with 5 elements"},
      {R"(["n","user","c","d",[],1])", "!invalid length 6, expected 5 elements in sequence",
       "!invalid length 6, expected fewer elements in array"},
      {R"({"name":"n","content":"c"})", "!missing field `kind`"},
      {R"({"kind":"user"})", "!missing field `name`"},
      {R"({"name":"n","kind":"user","content":"c","description":null})", "!invalid type: null, expected a string"},
      {R"({"name":"n","kind":{"feedback":null},"content":"c"})",
       R"({"name":"n","kind":"feedback","content":"c"})"},
      {R"({"name":"n","kind":{"feedback":{}},"content":"c"})",
       R"({"name":"n","kind":"feedback","content":"c"})", "!invalid type: map, expected unit"},
      {R"({"name":"n","kind":"Feedback","content":"c"})",
       "!unknown variant `Feedback`, expected one of `user`, `feedback`, `project`, `reference`"},
      {R"({"name":"n","kind":1,"content":"c"})", "!invalid type: integer `1`, expected string or map"},
      {R"({"name":"n","kind":"user","content":"c","evidence_refs":[1]})", "!invalid type: integer `1`, expected a string"},
  });
  // ["q",[],4294967295] shows omission: the empty kinds list disappears, while the text and the
  // maximum limit stay. Limit 0 and a repeated kind also stay. Null clears only limit; text and
  // kinds refuse it.
  check_roads<MemoryQueryProposal>({
      {"{}", R"({})"},
      {"[]", R"({})"},
      {R"({"kinds":["user","user"],"limit":0})", R"({"kinds":["user","user"],"limit":0})"},
      {R"(["q",[],4294967295])", R"({"text":"q","limit":4294967295})"},
      {R"({"limit":null})", R"({})"},
      {R"({"kinds":null})", "!invalid type: null, expected a sequence"},
      {R"({"text":null})", "!invalid type: null, expected a string"},
      {R"({"limit":-1})", "!invalid value: integer `-1`, expected u32"},
      {R"({"limit":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"limit":10.0})", "!invalid type: floating point `10.0`, expected u32"},
      {R"(["q",[],1,2])", "!invalid length 4, expected 3 elements in sequence", "!invalid length 4, expected fewer elements in array"},
      {R"({"top_k":1})", "!unknown field `top_k`, expected one of `text`, `kinds`, `limit`"},
  });
}

// Value-tree road only: the map form of a unit kind must hold exactly one key mapped to null.
TEST(MemoryKindValue, UnitForms) {
  json::Arena a;
  auto run = [&](std::string_view text) {
    // parse(...).value() assumes the text is valid JSON, which holds for every input below.
    return outcome(memory_kind_vec_from_value(json::parse(text, a, json::Form::Tree).value()));
  };
  EXPECT_EQ(run(R"(["feedback",{"feedback":null}])"), R"(["feedback","feedback"])");
  // An empty map and a number as the map's value are both refused here, unlike the content road,
  // which accepts {} at the end of this test.
  EXPECT_EQ(run(R"([{"feedback":{}}])"), "!invalid type: map, expected unit");
  EXPECT_EQ(run(R"([{"feedback":1}])"), "!invalid type: integer `1`, expected unit");
  // Zero keys and two keys both break the single-key rule.
  EXPECT_EQ(run(R"([{}])"), "!invalid value: map, expected map with a single key");
  EXPECT_EQ(run(R"([{"user":null,"project":null}])"), "!invalid value: map, expected map with a single key");
  // Null, numbers and nested sequences match neither of the two kind forms.
  EXPECT_EQ(run("[null]"), "!invalid type: null, expected string or map");
  EXPECT_EQ(run("[2]"), "!invalid type: integer `2`, expected string or map");
  EXPECT_EQ(run(R"([["user"]])"), "!invalid type: sequence, expected string or map");
  // The outer value must be a sequence, even for one kind.
  EXPECT_EQ(run(R"("user")"), "!invalid type: string \"user\", expected a sequence");
  // The content road accepts the empty map {"reference":{}} that the value road refuses above.
  EXPECT_EQ(outcome(memory_kind_vec_from_content(json::parse(R"([{"reference":{}}])", a, json::Form::Content).value())),
            R"(["reference"])");
}

// Covers task id lists and the HandleId checks that read_result relies on.
TEST(IdListDecode, TaskIdsAndHandles) {
  json::Arena a;
  auto content = [&](std::string_view text) { return json::parse(text, a, json::Form::Content).value(); };
  auto tree = [&](std::string_view text) { return json::parse(text, a, json::Form::Tree).value(); };
  EXPECT_EQ(outcome(task_id_vec_from_content(content("[]"))), "[]");
  // Duplicates are kept, in order.
  EXPECT_EQ(outcome(task_id_vec_from_content(content(R"(["t1","t1"])"))), R"(["t1","t1"])");
  // Each element passes the branded rule, so null fails with the wire scalar message rather than a
  // plain type error.
  EXPECT_EQ(outcome(task_id_vec_from_content(content(R"(["t1",null])"))), "!wire scalar rejected: task id must be a branded string, got null");
  EXPECT_EQ(outcome(task_id_vec_from_content(content(R"("t1")"))), "!invalid type: string \"t1\", expected a sequence");
  // On the value road, a number element is refused the same way, and the message quotes the
  // number.
  EXPECT_EQ(outcome(task_id_vec_from_value(tree(R"(["t1",-3])"))),
            "!wire scalar rejected: task id must be a branded string, got the number integer `-3`");
  EXPECT_EQ(outcome(task_id_vec_from_value(tree("null"))), "!invalid type: null, expected a sequence");
  // A 256-byte id sits at the bound and is accepted. 300 bytes exceeds it, and the message reports
  // both sizes.
  std::string h256(256, 'h');
  EXPECT_TRUE(handle_id_from_string(h256).ok());
  EXPECT_EQ(handle_id_from_string(std::string(300, 'h')).error(), "handle id is 300 bytes; the bound is 256");
  // Empty ids are refused, as are ids holding control characters such as a tab.
  EXPECT_EQ(handle_id_from_string("").error(), "handle id must not be empty");
  EXPECT_EQ(handle_id_from_string("a\tb").error(), "handle id must not contain control characters");
  // The refusal prefixes the rule's sentence with "malformed handle: " and names read_result as
  // the tool.
  EXPECT_EQ(malformed_handle_refusal("handle id must not be empty"),
            (SyscallRefusal{"malformed handle: handle id must not be empty", "read_result"}));
}

// Requests as a child hands them to its parent, one table on both roads.
TEST(SyscallRequestDecode, FormsOnBothRoads) {
  // Numeric kinds work only on the first road, counting from submit_workflow at 0: 8 is
  // receive_mailbox and 11 is page_in. 12 is past the twelve variants, and -1 and 1.0 are never
  // identifiers. The array form puts the tag first, then the members by position. A missing limit
  // becomes 16, but null is refused.
  check_roads<SyscallRequest>({
      {R"({"kind":"receive_mailbox"})", R"({"kind":"receive_mailbox","limit":16})"},
      {R"(["receive_mailbox"])", R"({"kind":"receive_mailbox","limit":16})"},
      {R"({"kind":"receive_mailbox","limit":null})", "!invalid type: null, expected u32"},
      {R"({"kind":8})", R"({"kind":"receive_mailbox","limit":16})", "!invalid type: integer `8`, expected variant identifier"},
      {R"([11,"hd"])", R"({"kind":"page_in","handle_id":"hd"})", "!invalid type: integer `11`, expected variant identifier"},
      {R"({"kind":12})", "!invalid value: integer `12`, expected variant index 0 <= i < 12",
       "!invalid type: integer `12`, expected variant identifier"},
      {R"({"kind":-1})", "!invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.0})", "!invalid type: floating point `1.0`, expected variant identifier"},
      {R"({"kind":"Page_in"})",
       "!unknown variant `Page_in`, expected one of `submit_workflow`, `append_workflow_nodes`, `activate_skill`, `update_task`, "
       "`request_memory_write`, `request_memory_query`, `send_message`, `publish_channel`, `receive_mailbox`, `receive_channel`, "
       "`read_object`, `page_in`"},
      {R"({"kind":"activate_skill","name":"review","lease_turns":null})", R"({"kind":"activate_skill","name":"review"})"},
      {R"({"name":"review","kind":"activate_skill"})", R"({"kind":"activate_skill","name":"review"})"},
      {R"({"kind":"activate_skill","name":"r","lease_turns":4294967295})", R"({"kind":"activate_skill","name":"r","lease_turns":4294967295})"},
      {R"({"kind":"activate_skill","name":"r","lease_turns":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"activate_skill","name":"r","lease_turns":-1})", "!invalid value: integer `-1`, expected u32"},
      {R"({"kind":"activate_skill","name":"r","lease_turns":3.0})", "!invalid type: floating point `3.0`, expected u32"},
      {R"(["send_message","m1","root","note","hd"])",
       R"({"kind":"send_message","message_id":"m1","to":"root","message_kind":"note","payload_handle":"hd"})"},
      {R"(["send_message","m1","root","note"])", "!invalid length 3, expected struct SendMessageRequest with 5 elements"},
      {R"(["send_message","m1",null,"note","hd"])", "!wire scalar rejected: task id must be a branded string, got null"},
      {R"(["send_message","m1","root","note",5])", "!wire scalar rejected: handle id must be a branded string, got the number integer `5`"},
      {R"(["send_message","m1","root","note",5.5])", "!invalid type: floating point `5.5`, expected a non-empty handle id string"},
      {R"(["send_message","m1","root","note",""])", "!wire scalar rejected: handle id must not be empty"},
      {R"({"kind":"send_message","To":"t"})",
       "!unknown field `To`, expected one of `message_id`, `to`, `message_kind`, `payload_handle`, `ttl_turns`"},
      {R"(["publish_channel","c","m",["t1","t1"],"k","h",2])",
       R"({"kind":"publish_channel","channel_id":"c","message_id":"m","subscribers":["t1","t1"],"message_kind":"k","payload_handle":"h","ttl_turns":2})"},
      {R"(["publish_channel","c","m","t1","k","h"])", "!invalid type: string \"t1\", expected a sequence"},
      {R"({"kind":"publish_channel","channel_id":"c"})", "!missing field `message_id`"},
      {R"(["receive_channel","summary"])", R"({"kind":"receive_channel","channel_id":"summary"})"},
      {R"(["read_object",7,8])", "!invalid length 2, expected 1 element in sequence", "!invalid length 2, expected 1 element in sequence"},
      {R"({"kind":"read_object"})", "!missing field `object_id`"},
      {R"({"kind":"read_object","object_id":"7"})", "!invalid type: string \"7\", expected u32"},
      {R"({"kind":"page_in","handle_id":"hd","kind":"page_in"})", "!duplicate field `kind`",
       R"({"kind":"page_in","handle_id":"hd"})"},
      {R"({"handle_id":"hd"})", "!missing field `kind`"},
      {"[]", "!missing field `kind`"},
      {R"({"kind":"page_in","handle_id":"hd","extra":1})", "!unknown field `extra`, expected `handle_id`"},
      {R"({"kind":"submit_workflow","spec":{}})", R"({"kind":"submit_workflow","spec":{}})"},
      {R"({"kind":"submit_workflow","spec":[]})", R"({"kind":"submit_workflow","spec":{}})"},
      {R"({"kind":"submit_workflow"})", "!missing field `spec`"},
      {R"({"kind":"submit_workflow","spec":{"name":"plan","owner":"x"}})", "!unknown field `owner`, expected `name` or `nodes`"},
      {R"({"kind":"append_workflow_nodes","nodes":{}})", "!invalid type: map, expected a sequence"},
      {R"(["update_task",{"plan":["a"]}])", R"({"kind":"update_task","update":{"plan":["a"]}})"},
      {R"({"kind":"update_task"})", "!missing field `update`"},
      {R"({"kind":"update_task","update":null})", "!invalid type: null, expected struct TaskUpdate"},
      {R"(["update_task"])", "!invalid length 0, expected struct UpdateTaskRequest with 1 element"},
      {R"(["update_task",{},{}])", "!invalid length 2, expected 1 element in sequence"},
      {R"(["request_memory_write",["n","user","c"]])",
       R"({"kind":"request_memory_write","proposal":{"name":"n","kind":"user","content":"c"}})"},
      {R"({"kind":"request_memory_query"})", "!missing field `query`"},
      {R"({"kind":"request_memory_query","query":{}})", R"({"kind":"request_memory_query","query":{}})"},
      {R"("page_in")", "!invalid type: string \"page_in\", expected internally tagged enum SyscallRequest"},
      {"5", "!invalid type: integer `5`, expected internally tagged enum SyscallRequest"},
      {"true", "!invalid type: boolean `true`, expected internally tagged enum SyscallRequest"},
      {"null", "!invalid type: null, expected internally tagged enum SyscallRequest"},
  });
}

// Each row gives a tag, its members as object text, the same members as the array elements after
// the tag, and the written result. Together the rows cover all twelve variants.
TEST(SyscallRequestDecode, EveryVariantInEveryForm) {
  check_variant_forms<SyscallRequest>({
      {"submit_workflow", R"("spec":{"name":"p"})", R"(["p"])", R"({"kind":"submit_workflow","spec":{"name":"p"}})"},
      {"append_workflow_nodes", R"("nodes":[{"node_id":"w","task":{"goal":"g"}}])", R"([["w",["g"]]])",
       R"({"kind":"append_workflow_nodes","nodes":[{"node_id":"w","task":{"goal":"g"}}]})"},
      {"activate_skill", R"("name":"s","lease_turns":2)", R"("s",2)", R"({"kind":"activate_skill","name":"s","lease_turns":2})"},
      {"update_task", R"("update":{"progress":"p"})", R"([null,null,"p"])", R"({"kind":"update_task","update":{"progress":"p"}})"},
      {"request_memory_write", R"("proposal":{"name":"n","kind":"user","content":"c"})", R"(["n","user","c"])",
       R"({"kind":"request_memory_write","proposal":{"name":"n","kind":"user","content":"c"}})"},
      {"request_memory_query", R"("query":{"text":"q"})", R"(["q"])", R"({"kind":"request_memory_query","query":{"text":"q"}})"},
      {"send_message", R"("message_id":"m","to":"t","message_kind":"k","payload_handle":"h")", R"("m","t","k","h")",
       R"({"kind":"send_message","message_id":"m","to":"t","message_kind":"k","payload_handle":"h"})"},
      {"publish_channel", R"("channel_id":"c","message_id":"m","subscribers":["t"],"message_kind":"k","payload_handle":"h")",
       R"("c","m",["t"],"k","h")",
       R"({"kind":"publish_channel","channel_id":"c","message_id":"m","subscribers":["t"],"message_kind":"k","payload_handle":"h"})"},
      {"receive_mailbox", R"("limit":3)", "3", R"({"kind":"receive_mailbox","limit":3})"},
      {"receive_channel", R"("channel_id":"c")", R"("c")", R"({"kind":"receive_channel","channel_id":"c"})"},
      {"read_object", R"("object_id":9)", "9", R"({"kind":"read_object","object_id":9})"},
      {"page_in", R"("handle_id":"h")", R"("h")", R"({"kind":"page_in","handle_id":"h"})"},
  });
}

// Decodes one tool call into one string. That string is "unparsable" when the arguments are not
// JSON, "!message (tool)" for a refusal, and otherwise the request written as JSON.
std::string tool_outcome(std::string_view name, std::string_view args) {
  json::Arena a;
  // Tool arguments arrive as a value tree, not as buffered content.
  auto n = json::parse(args, a, json::Form::Tree);
  if (!n.ok()) return "unparsable";
  auto r = SyscallRequest::from_tool_call(name, n.value());
  if (!r.ok()) return "!" + r.error().message + " (" + r.error().tool + ")";
  return json::write_json(r.value());
}

// One tool-call case: the tool name, the argument text and the expected tool_outcome string.
struct ToolRow {
  std::string_view tool;
  std::string_view args;
  std::string_view out;
};

// Tool names differ from request kinds: skill maps to activate_skill, memory to
// request_memory_query, read_result to page_in and update_plan to update_task. start_workflow maps
// to submit_workflow and submit_workflow_nodes to append_workflow_nodes. Every decoding failure is
// prefixed "malformed arguments: ".
TEST(SyscallTools, ArgumentsToRequests) {
  // The memory row with query, kinds and top_k traces the renaming: query becomes text, top_k
  // becomes limit 5, and {"project":null} becomes "project". In the send_message row with two
  // empty strings, payload_handle sorts before to in byte order, so its empty-handle error is the
  // one reported.
  const std::vector<ToolRow> rows = {
      // skill: a skipping record.
      {"skill", R"({"name":"review","extra":1})", R"({"kind":"activate_skill","name":"review"})"},
      {"skill", R"(["review"])", R"({"kind":"activate_skill","name":"review"})"},
      {"skill", R"({"name":"r","lease_turns":3})", R"({"kind":"activate_skill","name":"r","lease_turns":3})"},
      {"skill", R"({"name":"r","lease_turns":null})", R"({"kind":"activate_skill","name":"r"})"},
      {"skill", "[]", "!malformed arguments: invalid length 0, expected struct Args with 2 elements (skill)"},
      {"skill", R"(["r",1,2])", "!malformed arguments: invalid length 3, expected fewer elements in array (skill)"},
      {"skill", "{}", "!malformed arguments: missing field `name` (skill)"},
      // memory: always a query; unknown keys skipped.
      {"memory", "{}", R"({"kind":"request_memory_query","query":{}})"},
      {"memory", R"({"content":"c","kind":"user"})", R"({"kind":"request_memory_query","query":{}})"},
      {"memory", R"({"query":"q","kinds":["user",{"project":null}],"top_k":5})",
       R"({"kind":"request_memory_query","query":{"text":"q","kinds":["user","project"],"limit":5}})"},
      {"memory", R"({"top_k":null})", R"({"kind":"request_memory_query","query":{}})"},
      {"memory", "null", "!malformed arguments: invalid type: null, expected struct Args (memory)"},
      {"memory", R"({"kinds":null})", "!malformed arguments: invalid type: null, expected a sequence (memory)"},
      {"memory", R"({"query":null})", "!malformed arguments: invalid type: null, expected a string (memory)"},
      {"memory", R"({"kinds":[{"user":{}}]})", "!malformed arguments: invalid type: map, expected unit (memory)"},
      {"memory", R"({"kinds":{}})", "!malformed arguments: invalid type: map, expected a sequence (memory)"},
      {"memory", R"(["q",[],1,1])", "!malformed arguments: invalid length 4, expected fewer elements in array (memory)"},
      // read_object: the named record refuses unknown keys; the id is a number.
      {"read_object", R"({"object_id":7})", R"({"kind":"read_object","object_id":7})"},
      {"read_object", "[7]", R"({"kind":"read_object","object_id":7})"},
      {"read_object", R"({"object_id":"7"})", "!malformed arguments: invalid type: string \"7\", expected u32 (read_object)"},
      {"read_object", R"({"object_id":-1})", "!malformed arguments: invalid value: integer `-1`, expected u32 (read_object)"},
      {"read_object", R"({"object_id":4294967296})",
       "!malformed arguments: invalid value: integer `4294967296`, expected u32 (read_object)"},
      {"read_object", R"({"object_id":7.0})", "!malformed arguments: invalid type: floating point `7.0`, expected u32 (read_object)"},
      {"read_object", R"({"object_id":7,"x":1})", "!malformed arguments: unknown field `x`, expected `object_id` (read_object)"},
      // read_result: the call id becomes the handle id, checked by the branded rule.
      {"read_result", R"({"call_id":"c1","note":1})", R"({"kind":"page_in","handle_id":"c1"})"},
      {"read_result", R"(["c1"])", R"({"kind":"page_in","handle_id":"c1"})"},
      {"read_result", R"({"call_id":""})", "!malformed handle: handle id must not be empty (read_result)"},
      {"read_result", R"({"call_id":"a\nb"})", "!malformed handle: handle id must not contain control characters (read_result)"},
      {"read_result", R"({"id":"c1"})", "!malformed arguments: missing field `call_id` (read_result)"},
      {"read_result", R"({"call_id":12})", "!malformed arguments: invalid type: integer `12`, expected a string (read_result)"},
      // update_plan: the task update, field for field.
      {"update_plan", R"({"plan":["a","b"],"current_step":1})", R"({"kind":"update_task","update":{"plan":["a","b"],"current_step":1}})"},
      {"update_plan", "{}", R"({"kind":"update_task","update":{}})"},
      {"update_plan", R"({"current_step":"1"})", "!malformed arguments: invalid type: string \"1\", expected u32 (update_plan)"},
      {"update_plan", R"({"goal":"x"})",
       "!malformed arguments: unknown field `goal`, expected one of `plan`, `current_step`, `progress`, `scratchpad`, `blocked_on`, "
       "`preserved_refs`, `directives` (update_plan)"},
      // send_message: present keys fail in byte order before absent keys are reported.
      {"send_message", R"({"message_id":"m","to":"t","message_kind":"k","payload_handle":"h","ttl_turns":null})",
       R"({"kind":"send_message","message_id":"m","to":"t","message_kind":"k","payload_handle":"h"})"},
      {"send_message", R"({"to":null,"message_id":"m","message_kind":"k","payload_handle":"h"})",
       "!malformed arguments: wire scalar rejected: task id must be a branded string, got null (send_message)"},
      {"send_message", R"({"to":"","payload_handle":""})",
       "!malformed arguments: wire scalar rejected: handle id must not be empty (send_message)"},
      {"send_message", R"({"to":"t"})", "!malformed arguments: missing field `message_id` (send_message)"},
      {"send_message", R"({"message_id":"m","to":"t","message_kind":"k"})",
       "!malformed arguments: missing field `payload_handle` (send_message)"},
      {"send_message", R"(["m","t","k"])",
       "!malformed arguments: invalid length 3, expected struct SendMessageRequest with 5 elements (send_message)"},
      // start_workflow: the workflow record refuses unknown keys.
      {"start_workflow", R"({"name":"p"})", R"({"kind":"submit_workflow","spec":{"name":"p"}})"},
      {"start_workflow", R"({"name":"p","extra":1})", "!malformed arguments: unknown field `extra`, expected `name` or `nodes` (start_workflow)"},
      {"start_workflow", R"({"nodes":[["w1"]]})",
       "!malformed arguments: invalid length 1, expected struct WorkflowNode with 4 elements (start_workflow)"},
      // publish_channel
      {"publish_channel", R"(["c","m",["t"],"k","h"])",
       R"({"kind":"publish_channel","channel_id":"c","message_id":"m","subscribers":["t"],"message_kind":"k","payload_handle":"h"})"},
      {"publish_channel", R"({"subscribers":["t",null]})",
       "!malformed arguments: wire scalar rejected: task id must be a branded string, got null (publish_channel)"},
      {"publish_channel", R"({"channel_id":"c","message_id":"m","subscribers":[],"message_kind":"k"})",
       "!malformed arguments: missing field `payload_handle` (publish_channel)"},
      // receive_mailbox: 16 when left out; null refused.
      {"receive_mailbox", "{}", R"({"kind":"receive_mailbox","limit":16})"},
      {"receive_mailbox", "[]", R"({"kind":"receive_mailbox","limit":16})"},
      {"receive_mailbox", R"({"limit":0})", R"({"kind":"receive_mailbox","limit":0})"},
      {"receive_mailbox", R"({"limit":null})", "!malformed arguments: invalid type: null, expected u32 (receive_mailbox)"},
      {"receive_mailbox", R"({"limit":"4"})", "!malformed arguments: invalid type: string \"4\", expected u32 (receive_mailbox)"},
      // receive_channel
      {"receive_channel", R"(["summary"])", R"({"kind":"receive_channel","channel_id":"summary"})"},
      {"receive_channel", "[]", "!malformed arguments: invalid length 0, expected struct ReceiveChannelRequest with 1 element (receive_channel)"},
      // submit_workflow_nodes: a skipping record around the node list.
      {"submit_workflow_nodes", R"({"nodes":[],"why":"x"})", R"({"kind":"append_workflow_nodes","nodes":[]})"},
      {"submit_workflow_nodes", "{}", "!malformed arguments: missing field `nodes` (submit_workflow_nodes)"},
      {"submit_workflow_nodes", R"({"nodes":{}})", "!malformed arguments: invalid type: map, expected a sequence (submit_workflow_nodes)"},
  };
  // Tools repeat across rows, so each failure prints the tool and its arguments.
  for (const ToolRow& r : rows) EXPECT_EQ(tool_outcome(r.tool, r.args), r.out) << r.tool << " " << r.args;
  // A string holding JSON text is not an object, for every tool.
  for (std::string_view tool : kSyscallToolNames) {
    // The arguments are a JSON string whose text looks like an object; no tool parses that text
    // further.
    std::string out = tool_outcome(tool, R"("{\"name\":\"x\"}")");
    // rfind at position 0 is a prefix test: the message must begin with the type error for a
    // string.
    EXPECT_EQ(out.rfind("!malformed arguments: invalid type: string ", 0), 0u) << tool << ": " << out;
  }
}

// A name outside kSyscallToolNames is a programming error, so it throws instead of returning a
// SyscallRefusal.
TEST(SyscallTools, UnknownNameIsBrokenInvariant) {
  json::Arena a;
  auto args = json::parse("{}", a, json::Form::Tree).value();
  // Matching is exact and case-sensitive.
  EXPECT_FALSE(is_syscall_tool_name("Skill"));
  EXPECT_TRUE(is_syscall_tool_name("submit_workflow_nodes"));
  EXPECT_THROW((void)SyscallRequest::from_tool_call("Skill", args), base::InvariantFailure);
  EXPECT_THROW((void)SyscallRequest::from_tool_call("write_memory", args), base::InvariantFailure);
}

// Builds a random request from one draw of below(12); the default branch covers index 11, page_in.
SyscallRequest sample_request(types::testing::Gen& g) {
  // Builds short ids such as "t42" from a prefix and a number below 100, for the branded makers.
  auto id = [&](std::string_view p) { return p.data() + std::to_string(g.below(100)); };
  // When coin() comes up true, the member is left absent, so both the absent and the present forms
  // occur.
  auto opt32 = [&]() -> std::optional<std::uint32_t> {
    if (g.coin()) return std::nullopt;
    return static_cast<std::uint32_t>(g.next());
  };
  switch (g.below(12)) {
    // A spec with a random name and no nodes.
    case 0: return {SubmitWorkflowRequest{WorkflowSpec{g.text(), {}}}};
    case 1: {
      WorkflowNode n;
      n.node_id = wire::NodeId::make(id("n")).value();
      n.task.goal = g.text();
      return {AppendWorkflowNodesRequest{{n}}};
    }
    case 2: return {ActivateSkillRequest{g.text(), opt32()}};
    case 3: {
      TaskUpdate u;
      if (g.coin()) u.plan = std::vector<std::string>{g.text()};
      u.current_step = opt32();
      if (g.coin()) u.scratchpad = g.text();
      return {UpdateTaskRequest{u}};
    }
    // Uses the Reference kind and a one-element evidence list, with every text member drawn from
    // text().
    case 4: return {RequestMemoryWriteRequest{{g.text(), MemoryKind::Reference, g.text(), g.text(), {g.text()}}}};
    // Two User kinds check that order and repeats survive the round trip.
    case 5: return {RequestMemoryQueryRequest{{g.text(), {MemoryKind::User, MemoryKind::User}, opt32()}}};
    case 6:
      return {SendMessageRequest{g.text(), wire::TaskId::make(id("t")).value(), g.text(), wire::HandleId::make(id("h")).value(), opt32()}};
    case 7:
      return {PublishChannelRequest{g.text(), g.text(), {wire::TaskId::make(id("t")).value()}, g.text(),
                                    wire::HandleId::make(id("h")).value(), opt32()}};
    case 8: return {ReceiveMailboxRequest{static_cast<std::uint32_t>(g.next())}};
    case 9: return {ReceiveChannelRequest{g.text()}};
    case 10: return {ReadObjectRequest{static_cast<std::uint32_t>(g.next())}};
    default: return {PageInRequest{wire::HandleId::make(id("h")).value()}};
  }
}

// The canonical value leaves out exactly what decodes back to the same request.
TEST(SyscallRequestDecode, CanonicalForm) {
  // Each row is a decode input and its canonical bytes, whose keys are sorted, as in
  // "content","kind","name". The empty description and evidence list vanish, and so does the null
  // lease_turns. The empty plan and progress of update_task stay because they are present, and
  // receive_mailbox keeps limit 16 because that field is never omitted.
  const Roads rows[] = {
      {R"({"kind":"receive_mailbox"})", R"({"kind":"receive_mailbox","limit":16})"},
      {R"({"kind":"submit_workflow","spec":[]})", R"({"kind":"submit_workflow","spec":{}})"},
      {R"({"kind":"append_workflow_nodes","nodes":[]})", R"({"kind":"append_workflow_nodes","nodes":[]})"},
      {R"(["activate_skill","s",null])", R"({"kind":"activate_skill","name":"s"})"},
      {R"(["update_task",[[],null,""]])", R"({"kind":"update_task","update":{"plan":[],"progress":""}})"},
      {R"(["request_memory_query",{}])", R"({"kind":"request_memory_query","query":{}})"},
      {R"(["request_memory_write",["n","user","c","",[]]])",
       R"({"kind":"request_memory_write","proposal":{"content":"c","kind":"user","name":"n"}})"},
      {R"(["append_workflow_nodes",[["w",["g",[],null,null],[],{"goal":"h","capability_filter":[[],[]],"loop_round":{},"exposure_baseline":[]}]]])",
       R"({"kind":"append_workflow_nodes","nodes":[{"node_id":"w","run_spec":{"exposure_baseline":[],"goal":"h","loop_round":{}},"task":{"goal":"g"}}]})"},
  };
  for (const Roads& r : rows) {
    // Inputs decode on the content road; both the decode and canonical_bytes must be ok before the
    // bytes are compared.
    auto v = via_content<SyscallRequest>(r.in);
    ASSERT_TRUE(v.ok()) << r.in;
    auto bytes = json::canonical_bytes(v.value());
    ASSERT_TRUE(bytes.ok()) << r.in;
    EXPECT_EQ(bytes.value(), r.content) << r.in;
  }
}

// 200 generated requests round-trip through the content path.
TEST(SyscallRequestDecode, RoundTrip) {
  types::testing::Gen g;
  for (int n = 0; n < 200; ++n) {
    SyscallRequest r = sample_request(g);
    types::testing::round_trip(r, json::Path::Content);
  }
}

// The seeds are buffered requests. The third names its kind by index 5, request_memory_query, with
// a positional query and a map-form kind.
TEST(SyscallRequestDecode, HostileInput) {
  types::testing::survives_hostile<SyscallRequest>(
      R"({"kind":"publish_channel","channel_id":"c","message_id":"m","subscribers":["t1","t2"],"message_kind":"k","payload_handle":"h","ttl_turns":3})");
  types::testing::survives_hostile<SyscallRequest>(R"(["submit_workflow",["p",[["w1",["g",["c"]],["w0"],["g",{"plan":null}]]]]])");
  types::testing::survives_hostile<SyscallRequest>(R"({"kind":5,"query":["q",["user",{"project":{}}],7]})");
  // Argument shapes for skill, send_message, submit_workflow_nodes and memory, one document each.
  const std::string_view docs[] = {
      R"({"name":"r","lease_turns":2,"x":[1]})",
      R"({"message_id":"m","to":"t","message_kind":"k","payload_handle":"h"})",
      R"({"nodes":[{"node_id":"w","task":{"goal":"g"},"run_spec":{"goal":"g","loop_round":{"min_sleep_ms":"5"}}}]})",
      R"({"query":"q","kinds":["user"],"top_k":3})",
  };
  // Each variant of each document is parsed as a tree and passed to every syscall tool. The lambda
  // discards the results, so it checks only that the calls return.
  for (std::string_view doc : docs)
    types::testing::hostile_variants(doc, [](std::string_view in) {
      json::Arena a;
      auto n = json::parse(in, a, json::Form::Tree);
      // Variants that no longer parse are skipped.
      if (!n.ok()) return;
      for (std::string_view tool : kSyscallToolNames) (void)SyscallRequest::from_tool_call(tool, n.value());
    });
}

}  // namespace
}  // namespace kernel::control::testing
