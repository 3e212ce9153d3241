// Effect payload records on buffered content, as the kind decoders hand them over.
#include "effects/payload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "types/test_support.hpp"

namespace kernel::effects {
namespace {

using types::testing::check_content;
using types::testing::outcome;
using types::testing::via_content;

// Each pair gives an input and what it must yield: either the canonical written JSON or, after a
// leading "!", the exact refusal text. Object and positional inputs must converge on the same
// written form.
TEST(EffectPayload, MemoryRecordsAndCausation) {
  const std::string tool = R"({"kind":"provider_tool","provider_effect_id":"e","call_id":"c","task_id":"t"})";
  const std::string child = R"({"kind":"child_attempt","task_id":"t","attempt_id":"a","request_seq":0})";
  // Too-long arrays report "expected N elements in sequence", while too-short ones name the struct
  // and its count. A repeated "kind" is refused. A number where a branded id belongs is refused by
  // the wire-scalar check, not by a type error.
  check_content<SyscallCausation>({
      {tool, tool},
      {R"(["provider_tool","e","c","t"])", tool},
      {R"({"kind":0,"provider_effect_id":"e","call_id":"c","task_id":"t"})", tool},
      {child, child},
      {R"([1,"t","a",0])", child},
      {R"(["child_attempt","t","a",4294967295])", R"({"kind":"child_attempt","task_id":"t","attempt_id":"a","request_seq":4294967295})"},
      {R"(["child_attempt","t","a",4294967296])", "!invalid value: integer `4294967296`, expected u32"},
      {R"(["child_attempt","t","a",-1])", "!invalid value: integer `-1`, expected u32"},
      {R"(["child_attempt","t","a",1.5])", "!invalid type: floating point `1.5`, expected u32"},
      {R"(["provider_tool","e","c","t",1])", "!invalid length 4, expected 3 elements in sequence"},
      {R"(["provider_tool","e","c"])", "!invalid length 2, expected struct ProviderToolCausation with 3 elements"},
      {R"({"kind":2})", "!invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":"Provider_tool"})", "!unknown variant `Provider_tool`, expected `provider_tool` or `child_attempt`"},
      {R"({"task_id":"t"})", "!missing field `kind`"},
      {R"({"kind":"child_attempt","kind":"child_attempt"})", "!duplicate field `kind`"},
      {R"({"kind":"provider_tool","provider_effect_id":"e","call_id":"c","task_id":"t","attempt_id":"a"})",
       "!unknown field `attempt_id`, expected one of `provider_effect_id`, `call_id`, `task_id`"},
      {R"({"kind":"provider_tool","provider_effect_id":5})",
       "!wire scalar rejected: effect id must be a branded string, got the number integer `5`"},
      {R"("provider_tool")", "!invalid type: string \"provider_tool\", expected internally tagged enum SyscallCausation"},
  });
  // Canonical query with empty text and kinds left out; both the object and the four-slot array
  // input must write exactly this.
  const std::string q = R"({"accepted_at_ms":"0","causation":)" + child + "}";
  // Duplicate kinds are kept as given. accepted_at_ms refuses both a JSON number and the
  // leading-zero string "01".
  check_content<CanonicalMemoryQuery>({
      {R"({"accepted_at_ms":"0","causation":)" + child + "}", q},
      {R"(["",[],"0",)" + child + "]", q},
      {R"({"kinds":["user","user"],"accepted_at_ms":"5","causation":)" + child + "}",
       R"({"kinds":["user","user"],"accepted_at_ms":"5","causation":)" + child + "}"},
      {R"({"causation":)" + child + "}", "!missing field `accepted_at_ms`"},
      {R"({"accepted_at_ms":"0"})", "!missing field `causation`"},
      {R"({"accepted_at_ms":5})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {R"({"accepted_at_ms":"01"})", "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"01\""},
      {R"({"kinds":null})", "!invalid type: null, expected a sequence"},
      {R"({"requested_k":1})", "!unknown field `requested_k`, expected one of `text`, `kinds`, `accepted_at_ms`, `causation`"},
      {R"(["",[],"5"])", "!invalid length 3, expected struct CanonicalMemoryQuery with 4 elements"},
      {R"(["",[],"5",)" + child + ",1]", "!invalid length 5, expected 4 elements in sequence"},
  });
  // Canonical write without description and evidence_refs, because both are empty and written only
  // when non-default.
  const std::string w = R"({"name":"n","kind":"user","content":"c","accepted_at_ms":"5","causation":)" + tool + "}";
  // Six slots are one short of seven. A defaulted member may be absent but not null, so
  // "description":null is refused. An unknown memory kind lists the four accepted kinds.
  check_content<CanonicalMemoryWrite>({
      {R"({"name":"n","kind":"user","content":"c","accepted_at_ms":"5","causation":)" + tool + "}", w},
      {R"(["n","user","c","",[],"5",)" + tool + "]", w},
      {R"(["n","user","c","",[],"5"])", "!invalid length 6, expected struct CanonicalMemoryWrite with 7 elements"},
      {R"(["n","user","c","",[],"5",)" + tool + ",1]", "!invalid length 8, expected 7 elements in sequence"},
      {R"({"name":"n","description":null})", "!invalid type: null, expected a string"},
      {R"({"name":"n","evidence_refs":null})", "!invalid type: null, expected a sequence"},
      {R"({"name":"n","evidence_refs":["a",1]})", "!invalid type: integer `1`, expected a string"},
      {R"({"name":"n","kind":"users"})", "!unknown variant `users`, expected one of `user`, `feedback`, `project`, `reference`"},
  });
}

TEST(EffectPayload, LaunchesBudgetsAttemptsApprovals) {
  // Positional launch whose spec object carries only a goal.
  const std::string launch = R"(["t","a","tok","n",{"goal":"g"}])";
  auto l = via_content<TaskLaunch>(launch);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(l->launch_token.str(), "tok");
  EXPECT_EQ(l->spec.goal, "g");
  // The written form of the positional decode becomes the expected output for the object input, so
  // both forms must produce the same bytes.
  const std::string l_written = outcome(l);
  // Launch token rules traced here: null, numbers, booleans, the empty string and control
  // characters are refused. 257 bytes exceeds the 256-byte bound.
  check_content<TaskLaunch>({
      {R"({"task_id":"t","attempt_id":"a","launch_token":"tok","node_id":"n","spec":{"goal":"g"}})", l_written},
      {R"(["t","a","tok","n"])", "!invalid length 4, expected struct TaskLaunch with 5 elements"},
      {R"(["t","a","tok","n",{"goal":"g"},1])", "!invalid length 6, expected 5 elements in sequence"},
      {R"({"task_id":"t","attempt_id":"a","launch_token":"tok","node_id":"n"})", "!missing field `spec`"},
      {R"({"task_id":"t","attempt_id":"a","launch_token":"tok","spec":{"goal":"g"}})", "!missing field `node_id`"},
      {R"({"task_id":"t","x":1})", "!unknown field `x`, expected one of `task_id`, `attempt_id`, `launch_token`, `node_id`, `spec`"},
      {R"(["t","a",null])", "!wire scalar rejected: launch token must be a branded string, got null"},
      {R"(["t","a",7])", "!wire scalar rejected: launch token must be a branded string, got 7"},
      {R"(["t","a",-7])", "!wire scalar rejected: launch token must be a branded string, got -7"},
      {R"(["t","a",1.5])", "!invalid type: floating point `1.5`, expected a non-empty launch token string"},
      {R"(["t","a",true])", "!invalid type: boolean `true`, expected a non-empty launch token string"},
      {R"(["t","a",""])", "!wire scalar rejected: launch token must not be empty"},
      {R"(["t","a","a\nb"])", "!wire scalar rejected: launch token must not contain control characters"},
      {"[\"t\",\"a\",\"" + std::string(257, 'k') + "\"]", "!wire scalar rejected: launch token is 257 bytes; the bound is 256"},
      {R"(["t","a","tok",7])", "!wire scalar rejected: node id must be a branded string, got the number integer `7`"},
      {R"("t")", "!invalid type: string \"t\", expected struct TaskLaunch"},
  });
  // Exactly 256 bytes sits on the bound and must decode.
  EXPECT_TRUE(via_content<TaskLaunch>("[\"t\",\"a\",\"" + std::string(256, 'k') + R"(","n",{"goal":"g"}])").ok());
  // Budget array slots follow max_total_tokens, max_turns, max_concurrency, so ["5"] sets only the
  // token limit. An empty budget array or object writes {}, and four slots is one too many.
  check_content<SpawnTasksEffect>({
      {R"({"tasks":[]})", R"({"tasks":[]})"},
      {R"({"tasks":[],"budget":null})", R"({"tasks":[]})"},
      {R"([[]])", R"({"tasks":[]})"},
      {R"({"tasks":null})", "!invalid type: null, expected a sequence"},
      {R"({"tasks":["t"]})", "!invalid type: string \"t\", expected struct TaskLaunch"},
      {R"({"tasks":[],"budget":{}})", R"({"tasks":[],"budget":{}})"},
      {R"({"tasks":[],"budget":[]})", R"({"tasks":[],"budget":{}})"},
      {R"({"tasks":[],"budget":[null,null,null]})", R"({"tasks":[],"budget":{}})"},
      {R"({"tasks":[],"budget":{"max_turns":3}})", R"({"tasks":[],"budget":{"max_turns":3}})"},
      {R"({"tasks":[],"budget":["5"]})", R"({"tasks":[],"budget":{"max_total_tokens":"5"}})"},
      {R"({"tasks":[],"budget":{"max_total_tokens":5}})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 5"},
      {R"({"tasks":[],"budget":{"max_concurrency":4294967296}})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"tasks":[],"budget":{"max_concurrency":-1}})", "!invalid value: integer `-1`, expected u32"},
      {R"({"tasks":[],"budget":{"max_concurrency":"4"}})", "!invalid type: string \"4\", expected u32"},
      {R"({"tasks":[],"budget":{"tokens_max":1}})",
       "!unknown field `tokens_max`, expected one of `max_total_tokens`, `max_turns`, `max_concurrency`"},
      {R"({"tasks":[],"budget":[null,null,null,null]})", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"tasks":[],"budget":5})", "!invalid type: integer `5`, expected struct WorkflowBudget"},
      {R"([])", "!invalid length 0, expected struct SpawnTasksEffect with 2 elements"},
  });
  // An empty reason is still written, because reason is not defaulted.
  const std::string refs = R"({"attempts":[{"task_id":"t","attempt_id":"a"}],"reason":""})";
  // Attempt refs accept the two-slot array form, but a third slot or a stray reason member inside
  // a ref is refused.
  check_content<PreemptTasksEffect>({
      {refs, refs},
      {R"([[["t","a"]],""])", refs},
      {R"([[["t","a","x"]],""])", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"attempts":[{"task_id":"t","attempt_id":"a","reason":"r"}]})", "!unknown field `reason`, expected `task_id` or `attempt_id`"},
      {R"({"attempts":[]})", "!missing field `reason`"},
      {R"([[]])", "!invalid length 1, expected struct PreemptTasksEffect with 2 elements"},
  });
  // Canonical request with arguments at null and reason unset, so both are omitted.
  const std::string bare = R"({"requests":[{"call_id":"c","tool_name":"t"}]})";
  // arguments may be any JSON value, 5 included, and tool_name may be empty. A non-string reason
  // is refused.
  check_content<RequestApprovalEffect>({
      {R"({"requests":[{"call_id":"c","tool_name":"t"}]})", bare},
      {R"([[["c","t"]]])", bare},
      {R"([[["c","t",null,null]]])", bare},
      {R"([[["c","t",{"b":[1,"x"]},"why"]]])",
       R"({"requests":[{"call_id":"c","tool_name":"t","arguments":{"b":[1,"x"]},"reason":"why"}]})"},
      {R"([[["c","",5]]])", R"({"requests":[{"call_id":"c","tool_name":"","arguments":5}]})"},
      {R"([[["c","t",null,null,1]]])", "!invalid length 5, expected 4 elements in sequence"},
      {R"([[{"call_id":"c"}]])", "!missing field `tool_name`"},
      {R"([[{"call_id":"c","tool_name":"t","reason":5}]])", "!invalid type: integer `5`, expected a string"},
      {R"([[{"call_id":7,"tool_name":"t"}]])", "!wire scalar rejected: call id must be a branded string, got the number integer `7`"},
      {R"({"requests":null})", "!invalid type: null, expected a sequence"},
  });
  // Wraps a raw JSON text as the arguments of an otherwise fixed request, to probe the bounds on
  // nested payloads.
  auto args = [](const std::string& a) {
    return via_content<ApprovalRequest>(R"({"call_id":"c","tool_name":"t","arguments":)" + a + "}");
  };
  // 64 levels of nesting are accepted; the next case adds one level and must be refused.
  EXPECT_TRUE(args(std::string(64, '[') + std::string(64, ']')).ok());
  auto deep = args(std::string(65, '[') + std::string(65, ']'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text(), "wire scalar rejected: payload nests deeper than 64");
  // "[0" followed by 1024 copies of ",0" gives 1025 entries, one over the 1024-entry bound.
  std::string wide = "[0";
  for (int i = 0; i < 1024; ++i) wide += ",0";
  auto over = args(wide + "]");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "wire scalar rejected: payload container has 1025 entries; the bound is 1024");
}

TEST(EffectPayload, SmallPayloads) {
  // preview is omitted from output when absent and kept when the four-slot array supplies "p". A
  // null preview is refused.
  check_content<ArchivePageOutEffect>({
      {R"({"handle_id":"h","payload":{"content":"c","digest":"d","original_size":"3"}})",
       R"({"handle_id":"h","payload":{"content":"c","digest":"d","original_size":"3"}})"},
      {R"(["h",["c","d","3","p"]])", R"({"handle_id":"h","payload":{"content":"c","digest":"d","original_size":"3","preview":"p"}})"},
      {R"(["h",["c","d"]])", "!invalid length 2, expected struct PageOutPayload with 4 elements"},
      {R"(["h",["c","d","3","p",1]])", "!invalid length 5, expected 4 elements in sequence"},
      {R"(["h",{"content":"c","digest":"d","original_size":"3","preview":null}])", "!invalid type: null, expected a string"},
      {R"(["h",{"content":"c","digest":"d"}])", "!missing field `original_size`"},
      {R"(["h",{"content":"c","digest":"d","original_size":3}])", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 3"},
      {R"(["h"])", "!invalid length 1, expected struct ArchivePageOutEffect with 2 elements"},
  });
  // The array form maps slot one to handle_id and slot two to payload_ref. A non-object, non-array
  // input names the struct it expected.
  check_content<LoadPayloadEffect>({
      {R"(["h","p"])", R"({"handle_id":"h","payload_ref":"p"})"},
      {R"({"handle_id":"h","payload_ref":""})", "!wire scalar rejected: payload ref must not be empty"},
      {R"({"handle_id":"h","payload_ref":"p","x":1})", "!unknown field `x`, expected `handle_id` or `payload_ref`"},
      // The first bad member wins over the missing one.
      {R"({"handle_id":5})", "!wire scalar rejected: handle id must be a branded string, got the number integer `5`"},
      {R"(["h","p",1])", "!invalid length 3, expected 2 elements in sequence"},
      {"true", "!invalid type: boolean `true`, expected struct LoadPayloadEffect"},
  });
  // Empty milestone ids pass. Refusals use the singular "1 element" for the one-field effect.
  check_content<EvaluateMilestoneEffect>({
      {R"({"request":{"contract_id":"","phase_id":""}})", R"({"request":{"contract_id":"","phase_id":""}})"},
      {R"({"request":{"contract_id":"c"}})", "!missing field `phase_id`"},
      {R"({})", "!missing field `request`"},
      {R"([])", "!invalid length 0, expected struct EvaluateMilestoneEffect with 1 element"},
      {R"([["c"]])", "!invalid length 1, expected struct MilestoneRequest with 2 elements"},
  });
  // Tool calls decode positionally as call id, name and arguments, and are written as objects with
  // those three members.
  check_content<ExecuteToolsEffect>({
      {R"({"calls":[]})", R"({"calls":[]})"},
      {R"([[["c","n",{"a":1}]]])", R"({"calls":[{"call_id":"c","name":"n","arguments":{"a":1}}]})"},
      {R"({"calls":null})", "!invalid type: null, expected a sequence"},
      {R"([])", "!invalid length 0, expected struct ExecuteToolsEffect with 1 element"},
  });
}

}  // namespace
}  // namespace kernel::effects
