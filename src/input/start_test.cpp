/*
 * Tests how a StartOperation is read from content text and written back. Each row given to
 * check_content pairs an input with either its expected written form or, when the expectation
 * starts with '!', the refusal message it must produce. The first two tests cover the operation,
 * its RootEntry union and the initial context with its messages. The third decodes whole payloads,
 * checks that they read back through round_trip, and compares one canonical byte string in full.
 */
#include "input/start.hpp"

#include <gtest/gtest.h>

#include "types/test_support.hpp"

namespace kernel::input {
namespace {

using types::testing::check_content;
using types::testing::outcome;
using types::testing::via_content;

// Fragment appended after each entry object below so that every root-entry row also supplies the
// required initial_context and fails only for the reason it tests.
const std::string kCtx = R"("initial_context":{})";
// Written form of an agent entry whose task has goal "g". Several different inputs map onto it:
// the object with "run_spec":null and the array form ["agent",{"goal":"g"}]. So a null run_spec is
// dropped from the output, and the array form writes back as an object.
const std::string kAgent = R"({"entry":{"kind":"agent","task":{"goal":"g"}},"initial_context":{}})";

// Array lengths are reported two ways. Too few elements gives the position of the first missing
// required field and "struct X with N elements", as in "invalid length 1" for a one-element
// StartOperation. Too many gives the count and "N elements in sequence". In the array form of a
// tagged entry the tag is not counted, so ["agent"] reports length 0.
TEST(StartOperation, Decoding) {
  // The "kind":1 row picks the second variant, workflow, because an unsigned integer tag is read
  // as a variant index on content. "kind":3 is refused because there are only three variants.
  check_content<StartOperation>({
      {R"({"entry":{"kind":"dynamic_workflow"},"initial_context":{}})",
       R"({"entry":{"kind":"dynamic_workflow"},"initial_context":{}})"},
      {R"({"entry":{"kind":"dynamic_workflow"}})", "!missing field `initial_context`"},
      {R"([{"kind":"dynamic_workflow"}])", "!invalid length 1, expected struct StartOperation with 2 elements"},
      {R"([{"kind":"dynamic_workflow"},{},1])", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"entry":{"kind":"dynamic_workflow"},"initial_context":{},"x":1})",
       "!unknown field `x`, expected `entry` or `initial_context`"},
      {"7", "!invalid type: integer `7`, expected struct StartOperation"},
      // Root entries.
      {R"({"entry":{"kind":"agent"},)" + kCtx + "}", "!missing field `task`"},
      {R"({"entry":{"task":{"goal":"g"},"kind":"agent","run_spec":null},)" + kCtx + "}",
       kAgent},
      {R"({"entry":["agent",{"goal":"g"}],)" + kCtx + "}", kAgent},
      {R"({"entry":["agent"],)" + kCtx + "}", "!invalid length 0, expected struct RootAgentEntry with 2 elements"},
      {R"({"entry":["agent",{"goal":"g"},null,3],)" + kCtx + "}", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"entry":["agent",1],)" + kCtx + "}", "!invalid type: integer `1`, expected struct LogicalTask"},
      {R"({"entry":{"kind":"agent","task":{"goal":"g"},"name":"x"},)" + kCtx + "}", "!unknown field `name`, expected `task` or `run_spec`"},
      {R"({"entry":{"kind":"workflow"},)" + kCtx + "}", "!missing field `spec`"},
      {R"({"entry":["workflow"],)" + kCtx + "}", "!invalid length 0, expected struct RootWorkflowEntry with 1 element"},
      {R"({"entry":{"kind":"workflow","spec":{},"x":1},)" + kCtx + "}", "!unknown field `x`, expected `spec`"},
      {R"({"entry":{"kind":"dynamic_workflow","spec":{}},)" + kCtx + "}", "!unknown field `spec`, there are no fields"},
      {R"({"entry":["dynamic_workflow",{}],)" + kCtx + "}", "!invalid length 1, expected 0 elements in sequence"},
      {R"({"entry":{"kind":"agents"},)" + kCtx + "}",
       "!unknown variant `agents`, expected one of `agent`, `workflow`, `dynamic_workflow`"},
      {R"({"entry":{"kind":1,"spec":{"name":"w"}},)" + kCtx + "}", R"({"entry":{"kind":"workflow","spec":{"name":"w"}},"initial_context":{}})"},
      {R"({"entry":{"kind":3},)" + kCtx + "}", "!invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"entry":{"kind":"workflow","kind":"workflow","spec":{}},)" + kCtx + "}", "!duplicate field `kind`"},
      {R"({"entry":{},)" + kCtx + "}", "!missing field `kind`"},
      {R"({"entry":"agent",)" + kCtx + "}", "!invalid type: string \"agent\", expected internally tagged enum RootEntry"},
  });
}

// Checks the initial context and its messages. An empty array and an array of four empty arrays
// both write as "{}". A message may be a [role, content] pair or a six-element positional array.
// Null is refused where a sequence or boolean is required. Tokens must fit in u32. An empty
// tool_call_id is stopped by the wire scalar check.
TEST(StartOperation, InitialContextAndMessages) {
  // Builds an input whose only varying part is the initial_context value. The entry is a fieldless
  // dynamic_workflow, so it adds no errors of its own.
  auto ctx = [](std::string_view initial) {
    return R"({"entry":{"kind":"dynamic_workflow"},"initial_context":)" + std::string(initial) + "}";
  };
  // Same wrapper as ctx. The separate name marks the expected written form, as opposed to the
  // input.
  auto written = [](std::string_view initial) {
    return R"({"entry":{"kind":"dynamic_workflow"},"initial_context":)" + std::string(initial) + "}";
  };
  check_content<StartOperation>({
      {ctx("[]"), written("{}")},
      {ctx(R"([[],[],[],[]])"), written("{}")},
      {ctx(R"([[],[],[],[],[]])"), "!invalid length 5, expected 4 elements in sequence"},
      {ctx(R"({"messages":null})"), "!invalid type: null, expected a sequence"},
      {ctx(R"({"notes":[]})"),
       "!unknown field `notes`, expected one of `messages`, `knowledge`, `capabilities`, `requested_capabilities`"},
      {ctx(R"({"messages":[["user","hi"]]})"), written(R"({"messages":[{"role":"user","content":"hi"}]})")},
      {ctx(R"({"messages":[{"role":{"assistant":null},"content":"a","tokens":null,"tool_call_id":null}]})"),
       written(R"({"messages":[{"role":"assistant","content":"a"}]})")},
      {ctx(R"({"messages":[["tool","r",7,"call-1",true,[{"call_id":"c","name":"n"}]]]})"),
       written(R"({"messages":[{"role":"tool","content":"r","tokens":7,"tool_call_id":"call-1","is_error":true,"tool_calls":[{"call_id":"c","name":"n"}]}]})")},
      {ctx(R"({"messages":[["user","a",null,null,false,[{"name":"n"}]]]})"), "!missing field `call_id`"},
      {ctx(R"({"messages":[["user"]]})"), "!invalid length 1, expected struct LogicalMessage with 6 elements"},
      {ctx(R"({"messages":[["user","a",null,null,false,[],1]]})"), "!invalid length 7, expected 6 elements in sequence"},
      {ctx(R"({"messages":[{"role":"user","content":"a","is_error":null}]})"), "!invalid type: null, expected a boolean"},
      {ctx(R"({"messages":[{"role":"user","content":"a","tool_calls":null}]})"), "!invalid type: null, expected a sequence"},
      {ctx(R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"}]}]})"),
       "!invalid type: sequence, expected a string"},
      {ctx(R"({"messages":[{"role":"user","content":"a","tokens":4294967296}]})"),
       "!invalid value: integer `4294967296`, expected u32"},
      {ctx(R"({"messages":[{"role":"user","content":"a","tokens":1.5}]})"),
       "!invalid type: floating point `1.5`, expected u32"},
      {ctx(R"({"messages":[{"role":"user","content":"a","tool_call_id":""}]})"),
       "!wire scalar rejected: call id must not be empty"},
      {ctx(R"({"messages":[{"role":"user","content":"a","name":"x"}]})"),
       "!unknown field `name`, expected one of `role`, `content`, `tokens`, `tool_call_id`, `is_error`, `tool_calls`"},
      {ctx(R"({"messages":[{"role":"robot","content":"a"}]})"),
       "!unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool`"},
      {ctx(R"({"messages":[{"content":"a"}]})"), "!missing field `role`"},
      {ctx(R"({"knowledge":[{"content":"k","x":1}]})"),
       "!unknown field `x`, expected one of `content`, `key`, `tokens`, `pinned`"},
  });
}

// The canonical form leaves out what decodes to its default, and reads back to the
// same value; the compact form does the same.
TEST(StartOperation, WrittenFormsReadBack) {
  // Three payloads. The second has every InitialContext list filled and mixes the array and object
  // forms of a message. The third is a bare entry in array form, which the loop wraps before
  // decoding.
  const std::vector<std::string> payloads = {
      R"({"entry":{"kind":"dynamic_workflow"},"initial_context":{}})",
      R"({"entry":{"kind":"agent","task":{"goal":"g"},"run_spec":{"goal":"s"}},"initial_context":{"messages":[["system","s"],{"role":"tool","content":"r","tokens":0,"tool_call_id":"c","is_error":false,"tool_calls":[]}],"knowledge":[{"content":"k","pinned":true}],"capabilities":[{"kind":"tool","id":"t"}],"requested_capabilities":[{"id":"c","kind":"skill","resource":"s*","actions":["b","a"],"constraints":[],"lease":null,"delegatable":false,"issuer":"i"}]}})",
      R"(["workflow",{"name":"w","nodes":[]}])",
  };
  // Each payload must decode and then survive round_trip on the content path. ASSERT stops at the
  // first payload that fails and prints its text and error.
  for (const std::string& text : payloads) {
    // A payload starting with '[' is only an entry, so it is placed under "entry" with an empty
    // initial_context to make a full StartOperation.
    auto v = via_content<StartOperation>(text.front() == '[' ? R"({"entry":)" + text + R"(,"initial_context":{}})" : text);
    ASSERT_TRUE(v.ok()) << text << " " << v.error().text();
    types::testing::round_trip(v.value(), json::Path::Content);
  }
  // Decodes the full payload again to compare its canonical bytes in full. The expected string
  // shows several rules: keys are sorted; a two-element message is expanded; a false is_error and
  // an empty tool_calls are omitted while "tokens":0 stays; actions come out as ["a","b"]; and
  // "lease":null and "constraints":[] are kept.
  auto full = via_content<StartOperation>(payloads[1]);
  ASSERT_TRUE(full.ok()) << full.error().text();
  auto canon = json::canonical_bytes(full.value());
  ASSERT_TRUE(canon.ok());
  // The nested task and agent spec keep their own written forms.
  const auto& agent = std::get<RootAgentEntry>(full->entry.v);
  // run_spec and task are spliced in from their own canonical_bytes, so this comparison does not
  // fix their inner form. The "kind" tag appears before "run_spec" because it sorts first.
  EXPECT_EQ(canon.value(),
            R"({"entry":{"kind":"agent","run_spec":)" + json::canonical_bytes(*agent.run_spec).value() +
                R"(,"task":)" + json::canonical_bytes(agent.task).value() + R"(},"initial_context":{)"
            R"("capabilities":[{"id":"t","kind":"tool"}],"knowledge":[{"content":"k","pinned":true}],)"
            R"("messages":[{"content":"s","role":"system"},{"content":"r","role":"tool","tokens":0,"tool_call_id":"c"}],)"
            R"("requested_capabilities":[{"actions":["a","b"],"constraints":[],"delegatable":false,"id":"c","issuer":"i",)"
            R"("kind":"skill","lease":null,"resource":"s*"}]}})");
  // A default-built InitialContext writes as an empty object, and a fieldless dynamic_workflow
  // entry writes only its tag.
  auto empty = json::canonical_bytes(StartOperation{RootEntry{RootDynamicWorkflowEntry{}}, InitialContext{}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), R"({"entry":{"kind":"dynamic_workflow"},"initial_context":{}})");
}

}  // namespace
}  // namespace kernel::input
