// Effect outcomes as the host input reads them (buffered content): one table per record
// family, each row (JSON, exact written form or "!" and the refusal).
#include "effects/outcome.hpp"

#include <gtest/gtest.h>

#include <string>

#include "types/test_support.hpp"

namespace kernel::effects {
namespace {

using types::testing::check_content;
using types::testing::Row;

// Covers the outer status envelope and how each success kind is picked and read. Each input may be
// an object with keys in any order or an array whose first element is the tag. All spellings write
// back as one object with string tags and default members left out.
TEST(EffectOutcome, EnvelopeAndSuccessKinds) {
  // An approval success whose two id lists are empty writes back as the bare kind, so the object,
  // reversed-key and array spellings below all converge on it.
  const std::string approval_empty = R"({"status":"succeeded","result":{"kind":"approval"}})";
  // Reached both through the integer status 1 and through the array form ["failed",["unknown"]].
  const std::string failed_unknown = R"({"status":"failed","failure":{"kind":"unknown"}})";
  // Array-length refusals count the elements after the tag. ["succeeded",["approval"],1] carries 2
  // where succeeded has 1 member, and ["payload_loaded","h1"] carries 1 where PayloadLoadedSuccess
  // needs 2. Tag names are case-sensitive, duplicate keys are refused, an integer status or kind
  // must be a valid index, and "[]" reports the missing status.
  check_content<EffectOutcome>({
      {R"({"status":"succeeded","result":{"kind":"approval"}})", approval_empty},
      {R"(["succeeded",["approval"]])", approval_empty},
      {R"({"result":{"kind":"approval"},"status":"succeeded"})", approval_empty},
      {R"({"status":"succeeded","result":{"kind":"approval","approved_call_ids":null}})",
       "!invalid type: null, expected a sequence"},
      {R"({"status":"succeeded","result":{"kind":"approval","denied_call_ids":[7]}})",
       "!wire scalar rejected: call id must be a branded string, got the number integer `7`"},
      {R"({"status":"succeeded","result":{"kind":"tools","results":[]}})",
       R"({"status":"succeeded","result":{"kind":"tools","results":[]}})"},
      {R"({"status":"succeeded","result":{"kind":"tools"}})", "!missing field `results`"},
      {R"({"status":"succeeded","result":{"kind":"tools","results":[],"note":1}})",
       "!unknown field `note`, expected `results` or `measurements`"},
      {R"({"status":"succeeded","result":{"kind":"tasks_spawned","attempts":[]}})",
       R"({"status":"succeeded","result":{"kind":"tasks_spawned","attempts":[]}})"},
      {R"({"status":"succeeded","result":{"kind":"tasks_preempted"}})", "!missing field `attempts`"},
      {R"({"status":1,"failure":{"kind":"unknown"}})", failed_unknown},
      {R"(["failed",["unknown"]])", failed_unknown},
      {R"({"status":2})", "!invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"status":-1})", "!invalid type: integer `-1`, expected variant identifier"},
      {R"({"status":"Succeeded"})", "!unknown variant `Succeeded`, expected `succeeded` or `failed`"},
      {R"({"status":"succeed"})", "!unknown variant `succeed`, expected `succeeded` or `failed`"},
      {R"({"result":5,"status":"nope"})", "!unknown variant `nope`, expected `succeeded` or `failed`"},
      {R"({"status":"succeeded","status":"failed"})", "!duplicate field `status`"},
      {R"({"status":"succeeded","result":{"kind":"approval"},"result":{"kind":"approval"}})", "!duplicate field `result`"},
      {R"({"result":{"kind":"approval"}})", "!missing field `status`"},
      {"[]", "!missing field `status`"},
      {R"("succeeded")", "!invalid type: string \"succeeded\", expected internally tagged enum EffectOutcome"},
      {R"({"status":"succeeded","result":"tools"})", "!invalid type: string \"tools\", expected internally tagged enum EffectSuccess"},
      {R"({"status":"succeeded","result":{"kind":10}})", "!invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"({"status":"succeeded","result":{"kind":"Tools","results":[]}})",
       "!unknown variant `Tools`, expected one of `provider`, `tools`, `approval`, `tasks_spawned`, `tasks_preempted`, "
       "`memory_persisted`, `memory_queried`, `page_out_archived`, `payload_loaded`, `milestone_evaluated`"},
      {R"({"status":"succeeded","result":{"kind":9,"result":{"phase_id":"p","passed":true}}})",
       R"({"status":"succeeded","result":{"kind":"milestone_evaluated","result":{"phase_id":"p","passed":true}}})"},
      {R"({"status":"succeeded","result":["payload_loaded","h1"]})",
       "!invalid length 1, expected struct PayloadLoadedSuccess with 2 elements"},
      {R"({"status":"succeeded","result":["payload_loaded","h1",["c","d","1"]]})",
       R"({"status":"succeeded","result":{"kind":"payload_loaded","handle_id":"h1","payload":{"content":"c","digest":"d","original_size":"1"}}})"},
      {R"({"status":"succeeded","result":["payload_loaded",7]})",
       "!wire scalar rejected: handle id must be a branded string, got the number integer `7`"},
      {R"(["succeeded",["approval"],1])", "!invalid length 2, expected 1 element in sequence"},
      {R"({"status":"succeeded","result":["memory_persisted",["b","r","d"]]})",
       R"({"status":"succeeded","result":{"kind":"memory_persisted","receipt":{"binding_id":"b","record_ref":"r","digest":"d"}}})"},
      {R"({"status":"succeeded","result":["page_out_archived",["h","p","d","9"]]})",
       R"({"status":"succeeded","result":{"kind":"page_out_archived","receipt":{"handle_id":"h","payload_ref":"p","digest":"d","original_size":"9"}}})"},
      {R"({"status":"succeeded","result":["memory_queried",[]]})",
       R"({"status":"succeeded","result":{"kind":"memory_queried","recalls":[]}})"},
      {R"({"status":"succeeded","result":["provider",["context_overflow"]]})",
       R"({"status":"succeeded","result":{"kind":"provider","outcome":{"kind":"context_overflow"}}})"},
  });
}

// The resolve_effect payload itself: effect_id then outcome, in either spelling.
TEST(EffectOutcome, ResolveEffectRecord) {
  // Expected written form for the accepted rows: the outcome, given there as an array, comes back
  // as an object.
  const std::string ok = R"({"effect_id":"e1","outcome":{"status":"failed","failure":{"kind":"unknown"}}})";
  // A short array is reported against the struct's member count, and a long one against the
  // elements expected in sequence; the tables below share this pattern. effect_id is checked for
  // type, for emptiness and against its 256-byte bound.
  check_content<ResolveEffect>({
      {R"({"effect_id":"e1","outcome":["failed",["unknown"]]})", ok},
      {R"(["e1",["failed",["unknown"]]])", ok},
      {R"({"outcome":["failed",["unknown"]],"effect_id":"e1"})", ok},
      {R"(["e1"])", "!invalid length 1, expected struct ResolveEffect with 2 elements"},
      {R"(["e1",["failed",["unknown"]],null])", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"outcome":["failed",["unknown"]]})", "!missing field `effect_id`"},
      {R"({"effect_id":"e1"})", "!missing field `outcome`"},
      // The first fault in member order wins over the missing field and the stray key.
      {R"({"outcome":{},"x":1})", "!missing field `status`"},
      {R"({"x":1,"outcome":{}})", "!unknown field `x`, expected `effect_id` or `outcome`"},
      {R"({"effect_id":7})", "!wire scalar rejected: effect id must be a branded string, got the number integer `7`"},
      {R"({"effect_id":""})", "!wire scalar rejected: effect id must not be empty"},
      {"{\"effect_id\":\"" + std::string(257, 'e') + "\"}", "!wire scalar rejected: effect id is 257 bytes; the bound is 256"},
      {"null", "!invalid type: null, expected struct ResolveEffect"},
  });
}

// Host failure records, chiefly how the unit-enum spellings of kind and the two optional members
// decode.
TEST(EffectOutcome, HostFailure) {
  // Shows that kind alone suffices: an absent message and an absent retryable leave no trace in
  // the written form.
  const std::string unknown = R"({"kind":"unknown"})";
  // Output expected when kind comes in its map spelling, whose one value may be null or an empty
  // map.
  const std::string protocol = R"({"kind":"protocol_error"})";
  // retryable accepts null as none but message does not. A map tag must have exactly one key with
  // a unit value, and an integer kind is refused as neither string nor map.
  // ["transport_exhausted","m",true] fills all three members, while zero or four elements are
  // refused.
  check_content<HostEffectFailure>({
      {R"({"kind":"unknown"})", unknown},
      {R"({"kind":"unknown","retryable":null})", unknown},
      {R"(["unknown"])", unknown},
      {R"({"kind":"unknown","message":"m","retryable":false})", R"({"kind":"unknown","message":"m","retryable":false})"},
      {R"(["transport_exhausted","m",true])", R"({"kind":"transport_exhausted","message":"m","retryable":true})"},
      {R"({"kind":"unknown","message":null})", "!invalid type: null, expected a string"},
      {R"({"kind":"unknown","retryable":1})", "!invalid type: integer `1`, expected a boolean"},
      {R"({"kind":{"protocol_error":null}})", protocol},
      {R"({"kind":{"protocol_error":{}}})", protocol},
      {R"({"kind":{}})", "!invalid value: map, expected map with a single key"},
      {R"({"kind":{"unknown":null,"protocol_error":null}})", "!invalid value: map, expected map with a single key"},
      {R"({"kind":{"unknown":1}})", "!invalid type: integer `1`, expected unit"},
      {R"({"kind":1})", "!invalid type: integer `1`, expected string or map"},
      {R"({"kind":"Unknown"})",
       "!unknown variant `Unknown`, expected one of `transport_exhausted`, `protocol_error`, `storage_unavailable`, "
       "`permission_denied`, `resource_exhausted`, `unknown`"},
      {R"({"kind":"unknown","retry":true})", "!unknown field `retry`, expected one of `kind`, `message`, `retryable`"},
      {R"({"message":"m"})", "!missing field `kind`"},
      {"[]", "!invalid length 0, expected struct HostEffectFailure with 3 elements"},
      {R"(["unknown","m",true,1])", "!invalid length 4, expected 3 elements in sequence"},
      {"5", "!invalid type: integer `5`, expected struct HostEffectFailure"},
  });
}

// Milestone verdicts and loaded payloads, the two records with the strictest scalar rules: finite
// floats and u64 decimal strings.
TEST(EffectOutcome, MilestoneResultAndInlinePayload) {
  // Only the two required members; several spellings below reduce to this form.
  const std::string base = R"({"phase_id":"p1","passed":true})";
  // An integer score is written back with .0, and -3 passes because no range is applied. A string
  // score is refused as a wire scalar, with its quotes, backslash and newline escaped in the
  // message, while a boolean or sequence gets a plain type refusal. Duplicate criteria survive,
  // and the array form needs at least phase_id and passed and takes at most five elements.
  check_content<MilestoneCheckResult>({
      {R"({"phase_id":"p1","passed":true})", base},
      {R"(["p1",true])", base},
      {R"({"phase_id":"p1","passed":true,"score":null})", base},
      {R"(["p1",true,["a","a"],0.5,"n"])",
       R"({"phase_id":"p1","passed":true,"failed_criteria":["a","a"],"score":0.5,"notes":"n"})"},
      {R"({"phase_id":"p1","passed":true,"score":1})", R"({"phase_id":"p1","passed":true,"score":1.0})"},
      {R"({"phase_id":"p1","passed":true,"score":-3})", R"({"phase_id":"p1","passed":true,"score":-3.0})"},
      {R"({"phase_id":"p1","passed":true,"score":"0.5"})",
       "!wire scalar rejected: observation float must be a JSON number, got the string \"0.5\""},
      {R"({"phase_id":"p1","passed":true,"score":"a\"b\\c\n"})",
       "!wire scalar rejected: observation float must be a JSON number, got the string \"a\\\"b\\\\c\\n\""},
      {R"({"phase_id":"p1","passed":true,"score":true})", "!invalid type: boolean `true`, expected a finite JSON number"},
      {R"({"phase_id":"p1","passed":true,"score":[]})", "!invalid type: sequence, expected a finite JSON number"},
      {R"({"phase_id":"p1","passed":true,"notes":null})", "!invalid type: null, expected a string"},
      {R"({"phase_id":"p1","passed":true,"failed_criteria":null})", "!invalid type: null, expected a sequence"},
      {R"({"phase_id":"p1","passed":true,"failed_criteria":"a"})", "!invalid type: string \"a\", expected a sequence"},
      {R"({"phase_id":"p1","passed":1})", "!invalid type: integer `1`, expected a boolean"},
      {R"({"phase_id":"p1","passed":true,"comment":""})",
       "!unknown field `comment`, expected one of `phase_id`, `passed`, `failed_criteria`, `score`, `notes`"},
      {R"(["p1"])", "!invalid length 1, expected struct MilestoneCheckResult with 5 elements"},
      {R"(["p1",true,[],null,"",1])", "!invalid length 6, expected 5 elements in sequence"},
      {R"({"passed":true})", "!missing field `phase_id`"},
  });
  // Pins the u64 decimal-string rule at its edges. 18446744073709551615 is the largest value, and
  // one more is out of range. "0" passes, but "007" and "" do not, and "1a" is not canonical. A
  // JSON number (0 or 1.5), null or a boolean is refused as a scalar, while a sequence gets a type
  // refusal.
  check_content<InlinePayload>({
      {R"({"content":"","digest":"abc","original_size":"0"})", R"({"content":"","digest":"abc","original_size":"0"})"},
      {R"(["x","sha256:AB","18446744073709551615"])", R"({"content":"x","digest":"sha256:AB","original_size":"18446744073709551615"})"},
      {R"(["x","d","18446744073709551616"])", "!wire scalar rejected: u64 decimal string \"18446744073709551616\" is out of range"},
      {R"({"content":"","digest":"abc","original_size":0})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 0"},
      {R"({"content":"","digest":"abc","original_size":"007"})",
       "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"007\""},
      {R"({"content":"","digest":"abc","original_size":""})", "!wire scalar rejected: u64 decimal string is empty"},
      {R"({"content":"","digest":"abc","original_size":null})", "!wire scalar rejected: u64 must be a decimal string, got null"},
      {R"({"content":"","digest":"abc","original_size":true})", "!wire scalar rejected: u64 must be a decimal string, got the boolean true"},
      {R"({"content":"","digest":"abc","original_size":1.5})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 1.5"},
      {R"({"content":"","digest":"abc","original_size":"1a"})", "!wire scalar rejected: u64 must be a canonical decimal string, got \"1a\""},
      {R"({"content":"","digest":"abc","original_size":[]})", "!invalid type: sequence, expected a canonical decimal string encoding a u64"},
      {R"({"content":"","digest":"abc"})", "!missing field `original_size`"},
      {R"({"original_size":"1"})", "!missing field `content`"},
      {R"({"content":"","digest":-5,"original_size":"1"})", "!wire scalar rejected: digest must be a branded string, got -5"},
      {R"(["x","d"])", "!invalid length 2, expected struct InlinePayload with 3 elements"},
  });
}

// Memory recalls, query results and the two storage receipts, each with its required members and
// scalar checks.
TEST(EffectOutcome, ReceiptsAndRecalls) {
  // The four required members. The rows with a null score, a "0" count and the map spelling of
  // kind all write back to this.
  const std::string recall = R"({"record_ref":"r","name":"n","kind":"user","content":"c"})";
  // Arrays run from four to seven elements. recall_count follows the u64 decimal-string rule, so 3
  // as a number and "03" are refused, and pinned must be a boolean, not null or 1.
  check_content<MemoryRecall>({
      {R"({"record_ref":"r","name":"n","kind":"user","content":"c"})", recall},
      {R"(["r","n","user","c"])", recall},
      {R"(["r","n",{"user":{}},"c",null,"0"])", recall},
      {R"(["r","n","project","c",2,"3",true])",
       R"({"record_ref":"r","name":"n","kind":"project","content":"c","score":2.0,"recall_count":"3","pinned":true})"},
      {R"(["r","n","user"])", "!invalid length 3, expected struct MemoryRecall with 7 elements"},
      {R"(["r","n","user","c",null,"0",false,1])", "!invalid length 8, expected 7 elements in sequence"},
      {R"({"record_ref":"r","name":"n","kind":"user","content":"c","recall_count":3})",
       "!wire scalar rejected: u64 must be a decimal string, got the JSON number 3"},
      {R"({"record_ref":"r","name":"n","kind":"user","content":"c","recall_count":"03"})",
       "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"03\""},
      {R"({"record_ref":"r","name":"n","kind":"user","content":"c","recall_count":null})",
       "!wire scalar rejected: u64 must be a decimal string, got null"},
      {R"({"record_ref":"r","name":"n","kind":"user","content":"c","pinned":null})", "!invalid type: null, expected a boolean"},
      {R"({"record_ref":"r","name":"n","kind":"user","content":"c","pinned":1})", "!invalid type: integer `1`, expected a boolean"},
      {R"({"record_ref":7,"name":"n","kind":"user","content":"c"})",
       "!wire scalar rejected: memory record ref must be a branded string, got 7"},
      {R"({"record_ref":"r","name":"n","kind":"users","content":"c"})",
       "!unknown variant `users`, expected one of `user`, `feedback`, `project`, `reference`"},
      {R"({"record_ref":"r","name":null,"kind":"user","content":"c"})", "!invalid type: null, expected a string"},
      {R"("r")", "!invalid type: string \"r\", expected struct MemoryRecall"},
  });
  // recalls must be a sequence. Null, a single map, and an element that is not a recall object are
  // each refused.
  check_content<MemoryQueriedSuccess>({
      {R"({"recalls":[]})", R"({"recalls":[]})"},
      {R"({"recalls":null})", "!invalid type: null, expected a sequence"},
      {R"({"recalls":{"record_ref":"r"}})", "!invalid type: map, expected a sequence"},
      {R"({"recalls":[5]})", "!invalid type: integer `5`, expected struct MemoryRecall"},
  });
  // When several members are missing, the first in declaration order is named: the third row lacks
  // handle_id and digest but reports handle_id. payload_ref refusals are type errors that name the
  // expected non-empty string.
  check_content<ArchiveReceipt>({
      {R"({"handle_id":"h","payload_ref":"p","digest":"d","original_size":"5"})",
       R"({"handle_id":"h","payload_ref":"p","digest":"d","original_size":"5"})"},
      {R"({"handle_id":"h","digest":"d","original_size":"5"})", "!missing field `payload_ref`"},
      {R"({"payload_ref":"p","original_size":"5"})", "!missing field `handle_id`"},
      {R"(["h","p","d"])", "!invalid length 3, expected struct ArchiveReceipt with 4 elements"},
      {R"({"handle_id":"h","payload_ref":true})", "!invalid type: boolean `true`, expected a non-empty payload ref string"},
      {R"({"handle_id":"h","payload_ref":[]})", "!invalid type: sequence, expected a non-empty payload ref string"},
      {R"({"handle_id":"h","payload_ref":{}})", "!invalid type: map, expected a non-empty payload ref string"},
      {R"({"handle_id":null})", "!wire scalar rejected: handle id must be a branded string, got null"},
  });
  // Checks the three-element array form, the refusal of a fourth element or an unknown key, and
  // the scalar check on binding_id.
  check_content<MemoryPersistReceipt>({
      {R"(["b","r","d"])", R"({"binding_id":"b","record_ref":"r","digest":"d"})"},
      {R"(["b","r","d",1])", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"binding_id":"b","record_ref":"r","digest":"d","score":1})",
       "!unknown field `score`, expected one of `binding_id`, `record_ref`, `digest`"},
      {R"({"binding_id":null})", "!wire scalar rejected: memory binding id must be a branded string, got null"},
  });
}

// Launch and preemption records share a shape, but each status enum accepts only its own names and
// codes.
TEST(EffectOutcome, TaskLaunchAndPreemption) {
  // Written form for a launch that started; the array and integer-status spellings come back as
  // this object.
  const std::string started = R"({"task_id":"t","attempt_id":"a","outcome":{"status":"started"}})";
  // started has no members, so a failure key or an extra array element is refused. Status must be
  // 0 or 1, and -1 or 0.0 are refused as not identifiers. already_finished is a preemption status
  // only, and a failed status requires its failure member, whose message still refuses null.
  check_content<TaskLaunchOutcome>({
      {R"({"task_id":"t","attempt_id":"a","outcome":{"status":"started"}})", started},
      {R"(["t","a",["started"]])", started},
      {R"(["t","a",{"status":0}])", started},
      {R"({"task_id":"t","attempt_id":"a","outcome":{"status":"started","failure":{"kind":"unknown"}}})",
       "!unknown field `failure`, there are no fields"},
      {R"(["t","a",["started",1]])", "!invalid length 1, expected 0 elements in sequence"},
      {R"({"task_id":"t","attempt_id":"a","outcome":{"status":"failed","failure":{"kind":"unknown"}}})",
       R"({"task_id":"t","attempt_id":"a","outcome":{"status":"failed","failure":{"kind":"unknown"}}})"},
      {R"(["t","a",["failed",["storage_unavailable","m"]]])",
       R"({"task_id":"t","attempt_id":"a","outcome":{"status":"failed","failure":{"kind":"storage_unavailable","message":"m"}}})"},
      {R"(["t","a",{"status":1,"failure":["unknown"]}])",
       R"({"task_id":"t","attempt_id":"a","outcome":{"status":"failed","failure":{"kind":"unknown"}}})"},
      {R"(["t","a",{"status":"failed"}])", "!missing field `failure`"},
      {R"(["t","a",{"status":"failed","failure":{"kind":"unknown","message":null}}])", "!invalid type: null, expected a string"},
      {R"(["t","a",{"status":2,"failure":["unknown"]}])", "!invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"(["t","a",{"status":"already_finished"}])", "!unknown variant `already_finished`, expected `started` or `failed`"},
      {R"(["t","a",{"status":"Started"}])", "!unknown variant `Started`, expected `started` or `failed`"},
      {R"(["t","a",{"status":-1}])", "!invalid type: integer `-1`, expected variant identifier"},
      {R"(["t","a",{"status":0.0}])", "!invalid type: floating point `0.0`, expected variant identifier"},
      {R"(["t","a",{}])", "!missing field `status`"},
      {R"(["t","a"])", "!invalid length 2, expected struct TaskLaunchOutcome with 3 elements"},
      {R"({"task_id":"t","attempt_id":"a"})", "!missing field `outcome`"},
      {R"({"task_id":"t","attempt_id":"a","outcome":["started"],"x":1})",
       "!unknown field `x`, expected one of `task_id`, `attempt_id`, `outcome`"},
      {R"(["t",0,["started"]])", "!wire scalar rejected: attempt id must be a branded string, got the number integer `0`"},
  });
  // Preemption has three status codes: 1 writes back as already_finished, 2 as failed with its
  // failure, and 3 is out of range.
  check_content<TaskPreemptOutcome>({
      {R"(["t","a",{"status":1}])", R"({"task_id":"t","attempt_id":"a","outcome":{"status":"already_finished"}})"},
      {R"(["t","a",["preempted"]])", R"({"task_id":"t","attempt_id":"a","outcome":{"status":"preempted"}})"},
      {R"(["t","a",{"status":2,"failure":["unknown","m"]}])",
       R"({"task_id":"t","attempt_id":"a","outcome":{"status":"failed","failure":{"kind":"unknown","message":"m"}}})"},
      {R"(["t","a",{"status":2}])", "!missing field `failure`"},
      {R"(["t","a",{"status":3}])", "!invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"(["t","a",{"status":"already_finished","x":null}])", "!unknown field `x`, there are no fields"},
  });
}

// Tool results of both kinds, then the measurements that sit beside them in a ToolsSuccess.
TEST(EffectOutcome, ToolResults) {
  // Written form of an inline result: is_error false and the absent durable_content are omitted,
  // while disposition stays because it is required.
  const std::string inl = R"({"kind":"inline","call_id":"c","result":{"output":"o","disposition":"fatal"}})";
  // disposition takes its name or a one-key map with a null or empty value, and the array
  // ToolResult needs all four elements. call_id as the integer 7 gets a scalar refusal but 1.5
  // gets a type refusal, and an empty call_id is refused. Result keys placed beside call_id
  // instead of inside result are unknown fields.
  check_content<ToolResultPayload>({
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","disposition":"fatal"}})", inl},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","durable_content":null,"disposition":"fatal"}})", inl},
      {R"(["inline","c",["o",null,false,"fatal"]])", inl},
      {R"(["inline","c",["o",null,false,{"fatal":null}]])", inl},
      {R"(["inline","c",["o",null,false,{"fatal":{}}]])", inl},
      {R"({"kind":0,"call_id":"c","result":{"output":"o","disposition":"fatal"}})", inl},
      {R"(["inline","c",["o",{"blocks":[{"type":"text","text":"t"}]},true,"recoverable"]])",
       R"({"kind":"inline","call_id":"c","result":{"output":"o","durable_content":{"blocks":[{"type":"text","text":"t"}]},"is_error":true,"disposition":"recoverable"}})"},
      {R"(["inline","c",["o",null,false]])", "!invalid length 3, expected struct ToolResult with 4 elements"},
      {R"(["inline","c",["o"]])", "!invalid length 3, expected struct ToolResult with 4 elements"},
      {R"(["inline","c",["o",null,false,"fatal",1]])", "!invalid length 5, expected 4 elements in sequence"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o"}})", "!missing field `disposition`"},
      {R"({"kind":"inline","call_id":"c","result":{"disposition":"fatal"}})", "!missing field `output`"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","durable_content":{},"disposition":"fatal"}})",
       "!missing field `blocks`"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","is_error":null,"disposition":"fatal"}})",
       "!invalid type: null, expected a boolean"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","is_error":0,"disposition":"fatal"}})",
       "!invalid type: integer `0`, expected a boolean"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","disposition":"Fatal"}})",
       "!unknown variant `Fatal`, expected `recoverable` or `fatal`"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","disposition":{}}})",
       "!invalid value: map, expected map with a single key"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","disposition":{"fatal":null,"recoverable":null}}})",
       "!invalid value: map, expected map with a single key"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","disposition":{"fatal":true}}})",
       "!invalid type: boolean `true`, expected unit"},
      {R"({"kind":"inline","call_id":"c","result":{"output":"o","disposition":1}})",
       "!invalid type: integer `1`, expected string or map"},
      {R"({"kind":"inline","call_id":"c","output":"o","result":{}})",
       "!unknown field `output`, expected `call_id` or `result`"},
      {R"({"kind":"inline","call_id":"","result":{}})", "!wire scalar rejected: call id must not be empty"},
      {R"({"kind":"inline","call_id":7,"result":{}})", "!wire scalar rejected: call id must be a branded string, got the number integer `7`"},
      {R"({"kind":"inline","call_id":1.5,"result":{}})", "!invalid type: floating point `1.5`, expected a non-empty call id string"},
      {R"({"kind":2})", "!invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"call_id":"c"})", "!missing field `kind`"},
      {R"(7)", "!invalid type: integer `7`, expected internally tagged enum ToolResultPayload"},
  });
  // Written form of an external result: original_size "0" stays because it is required, while
  // is_error false is dropped.
  const std::string ext = R"({"kind":"external","call_id":"c","payload_ref":"p","digest":"d","original_size":"0","preview":"v","disposition":"recoverable"})";
  // Integer kind 1 selects external. The array form needs all seven members after the tag, and the
  // largest u64 size round-trips.
  check_content<ToolResultPayload>({
      {R"({"kind":1,"call_id":"c","payload_ref":"p","digest":"d","original_size":"0","preview":"v","disposition":"recoverable"})", ext},
      {R"(["external","c","p","d","0","v",false,"recoverable"])", ext},
      {R"(["external","c","p","d","0","v",false])", "!invalid length 6, expected struct ExternalToolResult with 7 elements"},
      {R"({"kind":1,"call_id":"c","payload_ref":"p","digest":"d","original_size":"0","disposition":"recoverable"})",
       "!missing field `preview`"},
      {R"({"kind":1,"call_id":"c","payload_ref":"p","digest":"d","original_size":0})",
       "!wire scalar rejected: u64 must be a decimal string, got the JSON number 0"},
      {R"({"kind":1,"call_id":"c","payload_ref":"p","digest":"d","original_size":"18446744073709551615","preview":"","disposition":"fatal"})",
       R"({"kind":"external","call_id":"c","payload_ref":"p","digest":"d","original_size":"18446744073709551615","preview":"","disposition":"fatal"})"},
      {R"({"kind":1,"call_id":"c","output":"o"})",
       "!unknown field `output`, expected one of `call_id`, `payload_ref`, `digest`, `original_size`, `preview`, `is_error`, `disposition`"},
  });
  // The call_id of a measurement is plain text, so "" and "nobody" pass where a CallId would be
  // refused. tokens takes 0 through 4294967295, while 4294967296, -1 and 12.0 are refused. Both
  // lists refuse null, and results refuses a single object.
  check_content<ToolsSuccess>({
      {R"({"results":[],"measurements":[{"call_id":"","tokens":4294967295}]})",
       R"({"results":[],"measurements":[{"call_id":"","tokens":4294967295}]})"},
      {R"({"results":[],"measurements":[["nobody",0]]})", R"({"results":[],"measurements":[{"call_id":"nobody","tokens":0}]})"},
      {R"({"results":[],"measurements":[["c",4294967296]]})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"results":[],"measurements":[["c",-1]]})", "!invalid value: integer `-1`, expected u32"},
      {R"({"results":[],"measurements":[["c",12.0]]})", "!invalid type: floating point `12.0`, expected u32"},
      {R"({"results":[],"measurements":[["c"]]})", "!invalid length 1, expected struct ToolMeasurement with 2 elements"},
      {R"({"results":[],"measurements":null})", "!invalid type: null, expected a sequence"},
      {R"({"results":null})", "!invalid type: null, expected a sequence"},
      {R"({"results":{"kind":"inline"}})", "!invalid type: map, expected a sequence"},
  });
}

}  // namespace
}  // namespace kernel::effects
