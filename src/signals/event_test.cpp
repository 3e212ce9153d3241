// External events on buffered content: signal deliveries and child completions.
#include "signals/event.hpp"

#include <gtest/gtest.h>

#include <string>

#include "types/test_support.hpp"

namespace kernel::signals {
namespace {

using types::testing::check_content;
using types::testing::via_content;

// The canonical re-encoding of a minimal delivery, used as the expected output for many inputs
// below. An absent target comes back as `{"kind":"operation"}`, and the other optional members are
// left out.
const std::string kBareSignal =
    R"({"kind":"deliver_signal","delivery_id":"d1","attempt":1,"signal":{"signal_id":"s1","target":{"kind":"operation"}}})";

// Builds a minimal delivery whose signal object holds `"signal_id":"s1"` followed by the given
// members, which must start with a comma. For example, `with_signal(R"(,"note":1)")` ends in
// `{"signal_id":"s1","note":1}}`.
std::string with_signal(const std::string& members) {
  return R"({"kind":"deliver_signal","delivery_id":"d1","attempt":1,"signal":{"signal_id":"s1")" + members + "}}";
}

// Each pair gives an input and then either its expected canonical re-encoding or, after a leading
// `!`, the expected error text.
TEST(ExternalEvent, SignalDelivery) {
  // The array form is positional (kind, delivery_id, attempt, signal), and kind may also be given
  // as its variant index 0. Lengths in the errors leave out the tag, so a three-element array
  // reports "length 2". A one-element signal array fills only signal_id, while an empty one is
  // refused. Attempt 0 decodes here. 4294967296 is 2^32, one past the u32 range.
  check_content<ExternalEvent>({
      {R"({"kind":"deliver_signal","delivery_id":"d1","attempt":1,"signal":{"signal_id":"s1"}})", kBareSignal},
      {R"(["deliver_signal","d1",1,["s1"]])", kBareSignal},
      {R"({"attempt":1,"signal":{"signal_id":"s1"},"delivery_id":"d1","kind":"deliver_signal"})", kBareSignal},
      {R"({"kind":0,"delivery_id":"d1","attempt":1,"signal":["s1"]})", kBareSignal},
      {R"(["deliver_signal","d1",1])", "!invalid length 2, expected struct DeliverSignal with 3 elements"},
      {R"(["deliver_signal","d1",1,["s1"],2])", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"kind":2})", "!invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":"Deliver_signal"})", "!unknown variant `Deliver_signal`, expected `deliver_signal` or `child_completed`"},
      {R"({"kind":null})", "!invalid type: null, expected variant identifier"},
      {"[]", "!missing field `kind`"},
      {"5", "!invalid type: integer `5`, expected internally tagged enum ExternalEvent"},
      {R"({"kind":"deliver_signal","delivery_id":"d1","attempt":0,"signal":["s1"]})",
       R"({"kind":"deliver_signal","delivery_id":"d1","attempt":0,"signal":{"signal_id":"s1","target":{"kind":"operation"}}})"},
      {R"(["deliver_signal","d1",4294967296,["s1"]])", "!invalid value: integer `4294967296`, expected u32"},
      {R"(["deliver_signal","d1",-1,["s1"]])", "!invalid value: integer `-1`, expected u32"},
      {R"(["deliver_signal","d1",1.0,["s1"]])", "!invalid type: floating point `1.0`, expected u32"},
      {R"(["deliver_signal","d1","1",["s1"]])", "!invalid type: string \"1\", expected u32"},
      {R"(["deliver_signal",7,1,["s1"]])", "!wire scalar rejected: delivery id must be a branded string, got the number integer `7`"},
      {R"({"kind":"deliver_signal","delivery_id":"d1","attempt":1,"signal":["s1"],"note":1})",
       "!unknown field `note`, expected one of `delivery_id`, `attempt`, `signal`"},
      {with_signal(R"(,"note":1)"),
       "!unknown field `note`, expected one of `signal_id`, `source`, `target`, `urgency`, `payload`, `source_timestamp_ms`, "
       "`dedupe_key`, `escalate_after_ms`"},
      {R"(["deliver_signal","d1",1,[]])", "!invalid length 0, expected struct LogicalSignal with 8 elements"},
      {R"(["deliver_signal","d1",1,[null]])", "!wire scalar rejected: signal id must be a branded string, got null"},
      {R"(["deliver_signal","d1",1,"s1"])", "!invalid type: string \"s1\", expected struct LogicalSignal"},
  });
}

// Each optional member of a logical signal: what it accepts, what it refuses and how it
// re-encodes.
TEST(ExternalEvent, SignalMembers) {
  // The same builder as with_signal, named apart so the expected outputs read as such. Canonical
  // output writes members in struct order and always includes the target.
  auto sig = [](const std::string& members) {
    return R"({"kind":"deliver_signal","delivery_id":"d1","attempt":1,"signal":{"signal_id":"s1")" + members + "}}";
  };
  // A null target is refused, while a null urgency, timestamp or dedupe key reads as absent.
  // Urgency takes either the name or a one-member object whose value is null or `{}`. The u64
  // members must be decimal strings without leading zeros. An empty dedupe key is kept. In a
  // payload, a repeated key keeps its last value and keys come out sorted. A repeated signal
  // member is refused.
  check_content<ExternalEvent>({
      {with_signal(R"(,"target":null)"), "!invalid type: null, expected internally tagged enum SignalTarget"},
      {with_signal(R"(,"target":{"kind":"operation","task_id":"t1"})"), "!unknown field `task_id`, there are no fields"},
      {with_signal(R"(,"target":["operation","t1"])"), "!invalid length 1, expected 0 elements in sequence"},
      {with_signal(R"(,"target":{"kind":"task"})"), "!missing field `task_id`"},
      {with_signal(R"(,"target":["task"])"), "!invalid length 0, expected struct TaskTarget with 1 element"},
      {with_signal(R"(,"target":{"kind":"task","task_id":"t1","x":1})"), "!unknown field `x`, expected `task_id`"},
      {with_signal(R"(,"target":{"kind":1,"task_id":"t1"})"),
       sig(R"(,"target":{"kind":"task","task_id":"t1"})")},
      {with_signal(R"(,"urgency":"high")"), sig(R"(,"target":{"kind":"operation"},"urgency":"high")")},
      {with_signal(R"(,"urgency":{"high":null})"), sig(R"(,"target":{"kind":"operation"},"urgency":"high")")},
      {with_signal(R"(,"urgency":{"high":{}})"), sig(R"(,"target":{"kind":"operation"},"urgency":"high")")},
      {with_signal(R"(,"urgency":null)"), kBareSignal},
      {with_signal(R"(,"urgency":{"high":1})"), "!invalid type: integer `1`, expected unit"},
      {with_signal(R"(,"urgency":{})"), "!invalid value: map, expected map with a single key"},
      {with_signal(R"(,"urgency":{"high":null,"low":null})"), "!invalid value: map, expected map with a single key"},
      {with_signal(R"(,"urgency":2)"), "!invalid type: integer `2`, expected string or map"},
      {with_signal(R"(,"urgency":"High")"), "!unknown variant `High`, expected one of `low`, `normal`, `high`, `critical`"},
      {with_signal(R"(,"source":"cron")"), sig(R"(,"source":"cron","target":{"kind":"operation"})")},
      {with_signal(R"(,"source":"timer")"),
       "!unknown variant `timer`, expected one of `cron`, `gateway`, `heartbeat`, `custom`"},
      {with_signal(R"(,"source_timestamp_ms":"17")"),
       sig(R"(,"target":{"kind":"operation"},"source_timestamp_ms":"17")")},
      {with_signal(R"(,"source_timestamp_ms":17)"), "!wire scalar rejected: u64 must be a decimal string, got the JSON number 17"},
      {with_signal(R"(,"escalate_after_ms":"017")"),
       "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"017\""},
      {with_signal(R"(,"source_timestamp_ms":null,"escalate_after_ms":null)"), kBareSignal},
      {with_signal(R"(,"dedupe_key":"")"), sig(R"(,"target":{"kind":"operation"},"dedupe_key":"")")},
      {with_signal(R"(,"dedupe_key":null)"), kBareSignal},
      {with_signal(R"(,"dedupe_key":5)"), "!invalid type: integer `5`, expected a string"},
      {with_signal(R"(,"payload":"text")"), sig(R"(,"target":{"kind":"operation"},"payload":"text")")},
      {with_signal(R"(,"payload":{"a":[1,2]})"), sig(R"(,"target":{"kind":"operation"},"payload":{"a":[1,2]})")},
      {with_signal(R"(,"payload":{"b":1,"a":2,"b":3})"), sig(R"(,"target":{"kind":"operation"},"payload":{"a":2,"b":3})")},
      {with_signal(R"(,"signal_id":"s2")"), "!duplicate field `signal_id`"},
  });
  // The payload bounds: the payload itself stands at level 1.
  auto payload = [](const std::string& p) { return via_content<ExternalEvent>(with_signal(R"(,"payload":)" + p)); };
  // 64 nested empty arrays: the outermost is level 1, so the innermost stands at level 64, the
  // deepest allowed.
  std::string open64(64, '['), close64(64, ']');
  EXPECT_TRUE(payload(open64 + close64).ok());
  // The scalar inside the 64 arrays counts as level 65, so this payload is refused.
  auto deep = payload(open64 + "1" + close64);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "wire scalar rejected: payload nests deeper than 64");
  // A 65th enclosing array is refused in the same way.
  auto deeper = payload("[" + open64 + close64 + "]");
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().text(), "wire scalar rejected: payload nests deeper than 64");
  // Builds an array of exactly 1024 zeros, the largest container size the payload accepts.
  std::string wide = "[0";
  for (int i = 1; i < 1024; ++i) wide += ",0";
  EXPECT_TRUE(payload(wide + "]").ok());
  // One more element, 1025 in all, exceeds the bound, and the error reports the count.
  auto over = payload(wide + ",0]");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "wire scalar rejected: payload container has 1025 entries; the bound is 1024");
  // 1024 distinct keys and then a repeat of "k5": 1025 members, but 1024 entries once the repeat
  // collapses. It is accepted, so the bound counts entries after duplicate keys merge.
  std::string keys = "{";
  for (int i = 0; i < 1024; ++i) keys += "\"k" + std::to_string(i) + "\":0,";
  auto dup = payload(keys + "\"k5\":1}");
  ASSERT_TRUE(dup.ok()) << dup.error().text();
}

// Child completions: the required fields, the result's members and the parent requests that travel
// with them.
TEST(ExternalEvent, ChildCompletion) {
  // The minimal completion re-encodes with the status written out as completed, even when the
  // input omits it. Empty parent_requests and absent result members are left out.
  const std::string done =
      R"({"kind":"child_completed","task_id":"t1","attempt_id":"a1","result":{"status":"completed"}})";
  // Wraps the given result JSON in a completion for task t1, attempt a1.
  auto result = [](const std::string& r) {
    return R"({"kind":"child_completed","task_id":"t1","attempt_id":"a1","result":)" + r + "}";
  };
  // An empty object or an empty array both give a default result, and kind may be the index 1.
  // Missing fields are reported one at a time in declaration order. A score must be a JSON number,
  // and integer 1 comes back as 1.0. Token counts are decimal strings, while turns is a plain u32
  // number. Totals are not checked against their parts (10 + 5 against 1). The receive_mailbox
  // request re-encodes with limit 16 filled in.
  check_content<ExternalEvent>({
      {result("{}"), done},
      {R"(["child_completed","t1","a1",{}])", done},
      {R"(["child_completed","t1","a1",[]])", done},
      {R"({"kind":1,"result":{},"attempt_id":"a1","task_id":"t1"})", done},
      {R"(["child_completed","t1","a1"])", "!invalid length 2, expected struct ChildCompleted with 4 elements"},
      {R"({"kind":"child_completed"})", "!missing field `task_id`"},
      {R"({"kind":"child_completed","task_id":"t1"})", "!missing field `attempt_id`"},
      {R"({"kind":"child_completed","task_id":"t1","attempt_id":"a1"})", "!missing field `result`"},
      {R"({"kind":"child_completed","task_id":"t1","attempt_id":"a1","result":null})",
       "!invalid type: null, expected struct ChildResult"},
      {result(R"({"status":"failed","error":"boom"})"),
       result(R"({"status":"failed","error":"boom"})")},
      {result(R"({"status":{"cancelled":null}})"), result(R"({"status":"cancelled"})")},
      {result(R"({"status":null})"), "!invalid type: null, expected string or map"},
      {result(R"({"status":"Failed"})"), "!unknown variant `Failed`, expected one of `completed`, `failed`, `cancelled`"},
      {result(R"({"output":"","error":""})"), result(R"({"status":"completed","output":"","error":""})")},
      {result(R"({"score":1})"), result(R"({"status":"completed","score":1.0})")},
      {result(R"({"score":-0.25})"), result(R"({"status":"completed","score":-0.25})")},
      {result(R"({"score":null})"), done},
      {result(R"({"score":"0.5"})"), "!wire scalar rejected: observation float must be a JSON number, got the string \"0.5\""},
      {result(R"({"score":true})"), "!invalid type: boolean `true`, expected a finite JSON number"},
      {result(R"({"usage":{"input_tokens":"10","output_tokens":"5","total_tokens":"15","turns":3}})"),
       result(R"({"status":"completed","usage":{"input_tokens":"10","output_tokens":"5","total_tokens":"15","turns":3}})")},
      {result(R"({"usage":{"input_tokens":"10","output_tokens":"5","total_tokens":"1"}})"),
       result(R"({"status":"completed","usage":{"input_tokens":"10","output_tokens":"5","total_tokens":"1"}})")},
      {result(R"({"usage":{"input_tokens":"18446744073709551615"}})"),
       result(R"({"status":"completed","usage":{"input_tokens":"18446744073709551615"}})")},
      {result(R"({"usage":{"input_tokens":10}})"), "!wire scalar rejected: u64 must be a decimal string, got the JSON number 10"},
      {result(R"({"usage":{"turns":"3"}})"), "!invalid type: string \"3\", expected u32"},
      {result(R"({"usage":{"turns":3.0}})"), "!invalid type: floating point `3.0`, expected u32"},
      {result(R"({"usage":{"turns":4294967296}})"), "!invalid value: integer `4294967296`, expected u32"},
      {result(R"({"usage":null})"), done},
      {result(R"({"usage":[]})"), result(R"({"status":"completed","usage":{}})")},
      {result(R"({"usage":{"tokens":1}})"),
       "!unknown field `tokens`, expected one of `input_tokens`, `output_tokens`, `total_tokens`, `turns`"},
      {result(R"({"note":1})"), "!unknown field `note`, expected one of `status`, `output`, `error`, `usage`, `score`"},
      {result(R"(["completed",null,null,null,null,1])"), "!invalid length 6, expected 5 elements in sequence"},
      {R"(["child_completed","t1","a1",{},[]])", done},
      {R"({"kind":"child_completed","task_id":"t1","attempt_id":"a1","result":{},"parent_requests":[{"kind":"receive_mailbox"}]})",
       R"({"kind":"child_completed","task_id":"t1","attempt_id":"a1","result":{"status":"completed"},"parent_requests":[{"kind":"receive_mailbox","limit":16}]})"},
      {R"(["child_completed","t1","a1",{},null])", "!invalid type: null, expected a sequence"},
      {R"(["child_completed","t1","a1",{},[{"kind":"receive_mailbox"},{"kind":"fly"}]])",
       "!unknown variant `fly`, expected one of `submit_workflow`, `append_workflow_nodes`, `activate_skill`, `update_task`, "
       "`request_memory_write`, `request_memory_query`, `send_message`, `publish_channel`, `receive_mailbox`, "
       "`receive_channel`, `read_object`, `page_in`"},
      {R"(["child_completed","t1","a1",{},[],1])", "!invalid length 5, expected 4 elements in sequence"},
      {R"({"kind":"child_completed","task_id":"t1","attempt_id":"a1","result":{},"x":[]})",
       "!unknown field `x`, expected one of `task_id`, `attempt_id`, `result`, `parent_requests`"},
  });
}

// The carrier accepts `{"event":...}` or a one-element array holding the event, and re-encodes as
// the object form.
TEST(ExternalEvent, Carrier) {
  check_content<DeliverExternalEvent>({
      {R"({"event":["deliver_signal","d1",1,["s1"]]})", R"({"event":)" + kBareSignal + "}"},
      {R"([["deliver_signal","d1",1,["s1"]]])", R"({"event":)" + kBareSignal + "}"},
      {"[]", "!invalid length 0, expected struct DeliverExternalEvent with 1 element"},
      {R"({"events":[]})", "!unknown field `events`, expected `event`"},
      {R"("x")", "!invalid type: string \"x\", expected struct DeliverExternalEvent"},
  });
  // The name reader accepts only the exact lower-case names, as the status member does.
  EXPECT_EQ(child_status_from_str("cancelled").value(), ChildStatus::Cancelled);
  // An empty name is not special: it takes the unknown-variant error with empty backticks.
  EXPECT_EQ(child_status_from_str("").error().text(), "unknown variant ``, expected one of `completed`, `failed`, `cancelled`");
}

}  // namespace
}  // namespace kernel::signals
