/*
 * Tests for decoding the host input envelope. They pin the exact refusal text and position for
 * malformed tags, payloads and envelopes. They check that each of the five kinds decodes the same
 * in object form with the tag anywhere, in array form, and inside object, array or reordered
 * envelopes, and that the written form reads back unchanged. They also cover where KernelInput
 * leaves its reader, and that hostile variants of valid documents return without fault.
 */
#include "input/envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/test_support.hpp"

namespace kernel::input {
namespace {

// The written envelope, or "!" and the refusal with its position.
std::string outcome(std::string_view text) {
  auto r = WireEnvelope::from_json(text);
  // The "!" prefix cannot begin written JSON, so a refusal is never confused with a decoded
  // envelope.
  if (!r.ok()) return "!" + r.error().text();
  return json::write_json(r.value());
}

// The envelope members before `input`: 70 bytes, so a value given after it starts at column 71.
const std::string kHead = R"({"operation_id":"op-1","input_id":"in-1","observed_at_ms":"5","input":)";
// A valid effect outcome, reused wherever a resolve_effect payload needs one.
const std::string kOutcome = R"({"status":"failed","failure":{"kind":"unknown"}})";
const std::string kEvent = R"({"kind":"deliver_signal","delivery_id":"d1","attempt":1,"signal":{"signal_id":"s1"}})";

// The position just past an input value written after kHead.
std::string past(const std::string& input) { return " at line 1 column " + std::to_string(kHead.size() + input.size()); }

TEST(WireEnvelope, Refusals) {
  struct Case {
    std::string text;
    std::string refusal;
  };
  // Tag faults stop where the tag's value ends. For {"kind":5 that is 70 + 9 = 79. Payload faults
  // stop past the whole input value; {"kind":"host_control","config":1} is 34 bytes, so 70 + 34 =
  // 104.
  const std::vector<Case> cases = {
      // The tag: any case but "kind" is a payload member, so "kind" is missing (past the input value).
      {kHead + R"({"Kind":"host_control","command":{"kind":"force_compact"}}})", "missing field `kind` at line 1 column 128"},
      {kHead + R"({"kind":"host_control","kind":"host_control","command":1}})", "duplicate field `kind` at line 1 column 99"},
      {kHead + R"({"kind":5,"command":1}})", "invalid type: integer `5`, expected variant identifier at line 1 column 79"},
      {kHead + R"({"kind":null,"command":1}})", "invalid type: null, expected variant identifier at line 1 column 82"},
      // A container where the tag's string is expected is not consumed.
      {kHead + R"({"kind":[1],"x":1}})", "invalid type: sequence, expected variant identifier at line 1 column 78"},
      {kHead + R"({"kind":"agent"}})",
       "unknown variant `agent`, expected one of `configure_operation`, `start_operation`, `resolve_effect`, "
       "`deliver_external_event`, `host_control` at line 1 column 85"},
      {kHead + R"({}})", "missing field `kind` at line 1 column 72"},
      {kHead + R"([]})", "missing field `kind` at line 1 column 72"},
      // Payload faults sit just past the input value.
      {kHead + R"({"kind":"host_control","config":1}})", "unknown field `config`, expected `command` at line 1 column 104"},
      {kHead + R"({"kind":"host_control","command":{"kind":"force_compact"},"extra":{"a":[1,2]}}})",
       "unknown field `extra`, expected `command` at line 1 column 148"},
      {kHead + R"({"kind":"host_control","command":{"kind":"force_compact"},"command":2}})",
       "duplicate field `command` at line 1 column 140"},
      {kHead + R"({"kind":"host_control","command":{"kind":"stop"}}})",
       "unknown variant `stop`, expected one of `cancel`, `force_compact`, `update_task`, `append_workflow_nodes`, "
       "`record_dynamic_workflow_replay`, `complete_dynamic_workflow`, `apply_capability_patch`, "
       "`apply_knowledge_mutation`, `seed_knowledge`, `apply_skill_activation`, `apply_policy_patch`, "
       "`update_deadline`, `admit_memory_write` at line 1 column 119"},
      {kHead + R"({"kind":"start_operation"}})", "missing field `entry` at line 1 column 96"},
      {kHead + R"({"kind":"resolve_effect","effect_id":null,"outcome":1}})",
       "wire scalar rejected: effect id must be a branded string, got null at line 1 column 124"},
      {kHead + R"(["host_control"]})", "invalid length 0, expected struct HostControl with 1 element at line 1 column 86"},
      {kHead + R"(["host_control",{"kind":"force_compact"},2]})", "invalid length 2, expected 1 element in sequence at line 1 column 113"},
      {kHead + R"(["resolve_effect","e"]})", "invalid length 1, expected struct ResolveEffect with 2 elements at line 1 column 92"},
      {kHead + R"(["resolve_effect","e",)" + kOutcome + ",2]}",
       "invalid length 3, expected 2 elements in sequence" + past(R"(["resolve_effect","e",)" + kOutcome + ",2]")},
      {kHead + R"(["resolve_effect","e",1]})",
       "invalid type: integer `1`, expected internally tagged enum EffectOutcome at line 1 column 94"},
      {kHead + R"(["deliver_external_event",{"kind":"deliver_signal"}]})",
       "missing field `delivery_id` at line 1 column 122"},
      // The envelope itself.
      {R"(["op-1","in-1","5"])", "invalid length 3, expected struct WireEnvelope with 4 elements at line 1 column 19"},
      {R"(["op-1","in-1","5",["host_control",{"kind":"force_compact"}],7])", "trailing characters at line 1 column 61"},
      {R"(["op-1","in-1","5",["host_control",{"kind":"force_compact"}],])", "trailing comma at line 1 column 62"},
      {R"({"operation_id":"op-1","extra":1,"input_id":5})",
       "unknown field `extra`, expected one of `operation_id`, `input_id`, `observed_at_ms`, `input` at line 1 column 30"},
      {R"({"operation_id":"op-1","input_id":"a","input_id":"a"})", "duplicate field `input_id` at line 1 column 48"},
      {R"({"operation_id":"op-1","input_id":"in-1","observed_at_ms":5})",
       "wire scalar rejected: u64 must be a decimal string, got the JSON number 5 at line 1 column 59"},
      {"{\n  \"operation_id\": \"op-1\",\n  \"input_id\": null\n}",
       "wire scalar rejected: input id must be a branded string, got null at line 3 column 18"},
      {R"({"operation_id":"op-1","input_id":"in-1","observed_at_ms":"5"})", "missing field `input` at line 1 column 62"},
      {kHead + R"({"kind":"host_control","command":{"kind":"force_compact"}}} {})", "trailing characters at line 1 column 131"},
      {kHead + R"({"kind":"host_control","command":{"kind":"force_compact"}}}x)", "trailing characters at line 1 column 130"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  7 ", "invalid type: integer `7`, expected struct WireEnvelope at line 1 column 3"},
      {R"("op")", "invalid type: string \"op\", expected struct WireEnvelope at line 1 column 4"},
      // Faults are met in text order: the whole input value before later envelope keys,
      // the envelope's own missing fields last.
      {R"({"input":{"kind":"host_control"},"operation_id":null})", "missing field `command` at line 1 column 32"},
      {R"({"input_id":"in-1","input":{"kind":"host_control","command":{"kind":"force_compact"}}})",
       "missing field `operation_id` at line 1 column 86"},
      {R"({"operation_id":null,"input":{"kind":"nope"}})",
       "wire scalar rejected: operation id must be a branded string, got null at line 1 column 20"},
  };
  // Each expected refusal gets the same "!" prefix that outcome adds.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), "!" + c.refusal) << c.text;
}

TEST(WireEnvelope, KindsInEveryForm) {
  struct Case {
    std::vector<std::string> forms;  // every form decodes to the same input
    InputKind kind;                  // what each form is, by its payload's type
    std::string_view name;           // and the name its tag is written with
  };
  const std::vector<Case> cases = {
      {{R"({"kind":"configure_operation","config":{"host_effect_support":{"supported":["call_provider"]}}})",
        R"({"config":{"host_effect_support":{"supported":["call_provider"]}},"kind":"configure_operation"})",
        R"(["configure_operation",{"host_effect_support":{"supported":["call_provider"]}}])"},
       InputKind::Configure, "configure_operation"},
      {{R"({"kind":"start_operation","entry":{"kind":"dynamic_workflow"},"initial_context":{}})",
        R"({"entry":{"kind":"dynamic_workflow"},"kind":"start_operation","initial_context":{}})",
        R"({"entry":["dynamic_workflow"],"initial_context":[],"kind":"start_operation"})",
        R"(["start_operation",{"kind":2},{}])"},
       InputKind::Start, "start_operation"},
      {{R"({"kind":"resolve_effect","effect_id":"e-1","outcome":)" + kOutcome + "}",
        R"({"effect_id":"e-1","kind":"resolve_effect","outcome":)" + kOutcome + "}",
        R"({"effect_id":"e-1","outcome":)" + kOutcome + R"(,"kind":"resolve_effect"})",
        R"(["resolve_effect","e-1",)" + kOutcome + "]"},
       InputKind::ResolveEffect, "resolve_effect"},
      {{R"({"kind":"deliver_external_event","event":)" + kEvent + "}",
        R"({"event":)" + kEvent + R"(,"kind":"deliver_external_event"})", R"(["deliver_external_event",)" + kEvent + "]"},
       InputKind::ExternalEvent, "deliver_external_event"},
      {{R"({"kind":"host_control","command":{"kind":"cancel","reason":"user"}})", R"({"command":{"kind":"cancel","reason":"user"},"kind":"host_control"})",
        R"(["host_control",{"kind":"cancel","reason":"user"}])",
        // Keys written with escapes compare after unescaping.
        R"({"k\u0069nd":"host_control","c\u006fmmand":{"kind":"cancel","reason":"user"}})"},
       InputKind::HostControl, "host_control"},
  };
  for (const Case& c : cases) {
    std::string first;
    for (const std::string& input : c.forms) {
      // Each form is wrapped three ways. One uses kHead. One is a spaced array with a trailing
      // newline. One is an object whose members run in reverse order, with an escaped operation_id
      // key.
      for (const std::string& env : {kHead + input + "}", R"( [ "op-1" , "in-1" , "5" , )" + input + " ]\n",
                                     R"({"input":)" + input + R"(,"observed_at_ms":"5","input_id":"in-1","op\u0065ration_id":"op-1"})"}) {
        std::string got = outcome(env);
        ASSERT_NE(got[0], '!') << env << " " << got;
        // The first success becomes the reference; every form and wrapping of the same case must
        // then write identically.
        if (first.empty()) first = got;
        EXPECT_EQ(got, first) << env;
        // The written form reads back to the same envelope.
        EXPECT_EQ(outcome(got), got);
        // Its kind comes from the payload's type, its name from the one declaration.
        auto e = WireEnvelope::from_json(env);
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->input.kind(), c.kind) << env;
        EXPECT_EQ(json::tag_name(e->input), c.name) << env;
      }
    }
  }
  auto e = WireEnvelope::from_json(kHead + R"({"kind":"host_control","command":{"kind":"force_compact"}}})");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->operation_id.str(), "op-1");
  EXPECT_EQ(e->input_id.str(), "in-1");
  EXPECT_EQ(e->observed_at_ms, 5u);
  // Index 4 is HostControl, the last alternative, matching the position of "host_control" in
  // kInputKindNames.
  EXPECT_EQ(e->input.v.index(), 4u);
}

TEST(WireEnvelope, KernelInputLeavesTheReaderPastItsValue) {
  // One arena serves both readers below.
  json::Arena arena;
  json::Reader r(R"( ["host_control",{"kind":"force_compact"}] , 7)", arena);
  auto in = KernelInput::deserialize(r);
  ASSERT_TRUE(in.ok()) << in.error().text();
  // The array is consumed in full and the next character seen is the comma; the trailing 7 is
  // never read.
  EXPECT_EQ(r.peek(), ',');
  json::Reader bad(R"( 7 )", arena);
  auto refused = KernelInput::deserialize(bad);
  ASSERT_FALSE(refused.ok());
  // Anything but an object or array is refused, at the column just past the bare 7.
  EXPECT_EQ(refused.error().text(), "invalid type: integer `7`, expected internally tagged enum KernelInput at line 1 column 2");
}

TEST(WireEnvelope, HostileInput) {
  const std::vector<std::string> docs = {
      kHead + R"({"kind":"resolve_effect","effect_id":"e-1","outcome":{"status":"failed","failure":{"kind":"unknown","message":"\u00e9"}}}})",
      R"(["op-1","in-1","5",["start_operation",{"kind":"agent","task":{"goal":"g"}},{"messages":[["user","hi"]]}]])",
  };
  for (const std::string& doc : docs)
    types::testing::hostile_variants(doc, [](std::string_view in) { (void)WireEnvelope::from_json(in); });
}

}  // namespace
}  // namespace kernel::input
