// The host's projection of planned-step texts: the three forms, every effect kind and
// terminal with their omission rules, numbers as JSON numbers.
#include "projection/projection.hpp"

#include <gtest/gtest.h>

#include "projection/planned_step.hpp"
#include "projection/step_samples.hpp"

namespace kernel::projection {
namespace {

// Folds the result into a single string, prefixing errors with "!". Every successful projection
// starts with "{", so an error can never compare equal to an expected projection.
std::string project(const std::string& text) {
  auto r = project_planned_step(text);
  return r.ok() ? r.value() : "!" + r.error();
}

// Wraps a single effect body in a planned step whose only effect has effect_id "e" and
// causation_input_id "i".
std::string effect_step(const std::string& kind_text) {
  return R"({"disposition":{"kind":"effects","effects":[{"effect_id":"e","causation_input_id":"i","effect":)" + kind_text + "}]}}";
}

// Builds the expected action projection with the same "e" and "i" ids, splicing the payload in
// verbatim.
std::string action(const std::string& kind, const std::string& payload) {
  return R"({"state":"action","action":{"kind":")" + kind + R"(","effect_id":"e","causation_input_id":"i","payload":)" + payload + "}}";
}

TEST(Projection, Forms) {
  // With no "effects" member, the decoder yields an empty list, so the step projects as idle just
  // like an explicit [].
  EXPECT_EQ(project(R"({"disposition":{"kind":"effects"}})"), R"({"state":"idle"})");
  EXPECT_EQ(project(R"({"disposition":{"kind":"effects","effects":[]}})"), R"({"state":"idle"})");
  // Only the first of several effects is shown.
  EXPECT_EQ(project(R"({"disposition":{"kind":"effects","effects":[)"
                    R"(["e1","i",["load_payload","h1","p"]],["e2","i",["load_payload","h2","p"]],["e3","i",["evaluate_milestone",["c","p"]]]]}})"),
            R"({"state":"action","action":{"kind":"load_payload","effect_id":"e1","causation_input_id":"i","payload":{"handle_id":"h1","payload_ref":"p"}}})");
  // Refusals carry the reader's position; the observations are decoded though not shown.
  EXPECT_EQ(project(R"({"disposition":{"kind":"effects"}} x)"), "!invalid planned step: trailing characters at line 1 column 36");
  // Only the first 80 characters are compared, because the list of expected variant names follows.
  // Observations are decoded even though they are never projected, so an unknown kind there
  // refuses the whole step.
  EXPECT_EQ(project(R"({"observations":[{"kind":"renamed"}],"disposition":{"kind":"effects"}})").substr(0, 80),
            "!invalid planned step: unknown variant `renamed`, expected one of `compressed`, ");
  // Column 34 is the brace that closes the disposition object, which is where the reader notices
  // the missing terminal member.
  EXPECT_EQ(project(R"({"disposition":{"kind":"terminal"}})"), "!invalid planned step: missing field `terminal` at line 1 column 34");
}

// Each row gives an effect body and its expected payload. Both are wrapped by effect_step and
// action, so only the payload rules differ from row to row.
TEST(Projection, EffectKinds) {
  // The same causation text appears on both sides, showing that a provider-tool causation passes
  // through unchanged, in its member order.
  const std::string causation = R"({"kind":"provider_tool","provider_effect_id":"pe","call_id":"c","task_id":"t"})";
  struct Row {
    std::string kind_text;
    std::string kind;
    std::string payload;
  };
  const std::vector<Row> rows = {
      // Null arguments are left out; others keep their values with keys sorted.
      {R"({"kind":"execute_tools","calls":[{"call_id":"c","name":"n","arguments":{"b":1,"a":{"y":[2.5,null],"x":-1}}},{"call_id":"d","name":"m","arguments":null}]})",
       "execute_tools", R"({"calls":[{"call_id":"c","name":"n","arguments":{"a":{"x":-1,"y":[2.5,null]},"b":1}},{"call_id":"d","name":"m"}]})"},
      {R"({"kind":"execute_tools","calls":[]})", "execute_tools", R"({"calls":[]})"},
      {R"({"kind":"request_approval","requests":[{"call_id":"c","tool_name":"t","arguments":{},"reason":"why"},{"call_id":"d","tool_name":"u"}]})",
       "request_approval", R"({"requests":[{"call_id":"c","tool_name":"t","arguments":{},"reason":"why"},{"call_id":"d","tool_name":"u"}]})"},
      // A spec with the goal alone; an empty filter left out; a present empty baseline kept.
      {R"({"kind":"spawn_tasks","tasks":[{"task_id":"t","attempt_id":"a","launch_token":"l","node_id":"n","spec":{"goal":"g"}},)"
       R"({"task_id":"t2","attempt_id":"a2","launch_token":"l2","node_id":"n2","spec":{"goal":"h","role":"verify","isolation":"read_only",)"
       R"("context_inheritance":"system_only","verification_contract_id":"vc","capability_filter":{"allowed_kinds":[],"allowed_ids":[]},)"
       R"("exposure_baseline":[],"loop_round":{"max_rounds":3,"min_sleep_ms":"18446744073709551615"},"metadata":{"z":1,"a":true}}}],"budget":{"max_turns":4}})",
       "spawn_tasks",
       R"({"tasks":[{"task_id":"t","attempt_id":"a","launch_token":"l","node_id":"n","spec":{"goal":"g"}},)"
       R"({"task_id":"t2","attempt_id":"a2","launch_token":"l2","node_id":"n2","spec":{"goal":"h","role":"verify","isolation":"read_only",)"
       R"("context_inheritance":"system_only","verification_contract_id":"vc","exposure_baseline":[],)"
       R"("loop_round":{"max_rounds":3,"min_sleep_ms":18446744073709551615},"metadata":{"a":true,"z":1}}}],"budget":{"max_turns":4}})"},
      {R"({"kind":"spawn_tasks","tasks":[{"task_id":"t","attempt_id":"a","launch_token":"l","node_id":"n","spec":{"goal":"g",)"
       R"("capability_filter":{"allowed_kinds":["mcp_server","tool"]},"loop_round":{}}}],"budget":{}})",
       "spawn_tasks",
       R"({"tasks":[{"task_id":"t","attempt_id":"a","launch_token":"l","node_id":"n","spec":{"goal":"g",)"
       R"("capability_filter":{"allowed_kinds":["mcp_server","tool"]},"loop_round":{}}}],"budget":{}})"},
      {R"({"kind":"spawn_tasks","tasks":[]})", "spawn_tasks", R"({"tasks":[]})"},
      {R"({"kind":"preempt_tasks","attempts":[{"task_id":"t","attempt_id":"a"}],"reason":""})", "preempt_tasks",
       R"({"attempts":[{"task_id":"t","attempt_id":"a"}],"reason":""})"},
      {R"({"kind":"persist_memory","binding":{"binding_id":"b","capabilities":{"read":true,"write":true}},)"
       R"("memory":{"name":"n","kind":"reference","content":"","description":"","evidence_refs":[],"accepted_at_ms":"12","causation":)" +
           causation + "}}",
       "persist_memory",
       R"({"binding":{"binding_id":"b","capabilities":{"read":true,"write":true}},)"
       R"("memory":{"name":"n","kind":"reference","content":"","accepted_at_ms":12,"causation":)" + causation + "}}"},
      {R"({"kind":"persist_memory","binding":{"binding_id":"b","capabilities":{"write":true}},)"
       R"("memory":{"name":"n","kind":"user","content":"c","description":"d","evidence_refs":["x","y"],"accepted_at_ms":"0","causation":)"
       R"({"kind":"child_attempt","task_id":"t","attempt_id":"a","request_seq":2}}})",
       "persist_memory",
       R"({"binding":{"binding_id":"b","capabilities":{"write":true}},"memory":{"name":"n","kind":"user","content":"c","description":"d",)"
       R"("evidence_refs":["x","y"],"accepted_at_ms":0,"causation":{"kind":"child_attempt","task_id":"t","attempt_id":"a","request_seq":2}}})"},
      // A binding granting nothing; a query with no text and no kinds.
      {R"({"kind":"query_memory","binding":{"binding_id":"b","capabilities":{}},"query":{"accepted_at_ms":"9007199254740993","causation":)" +
           causation + R"(},"requested_k":5})",
       "query_memory",
       R"({"binding":{"binding_id":"b","capabilities":{}},"query":{"accepted_at_ms":9007199254740993,"causation":)" + causation +
           R"(},"requested_k":5})"},
      {R"({"kind":"query_memory","binding":{"binding_id":"b","capabilities":{"read":true}},"query":{"text":"q","kinds":["feedback","project"],)"
       R"("accepted_at_ms":"1","causation":)" + causation + R"(},"requested_k":0})",
       "query_memory",
       R"({"binding":{"binding_id":"b","capabilities":{"read":true}},"query":{"text":"q","kinds":["feedback","project"],"accepted_at_ms":1,"causation":)" +
           causation + R"(},"requested_k":0})"},
      {R"({"kind":"archive_page_out","handle_id":"h","payload":{"content":"c\n\u0001","digest":"d","original_size":"18446744073709551615","preview":""}})",
       "archive_page_out", R"({"handle_id":"h","payload":{"content":"c\n\u0001","digest":"d","original_size":18446744073709551615}})"},
      {R"({"kind":"archive_page_out","handle_id":"h","payload":{"content":"","digest":"d","original_size":"3","preview":"p/é"}})",
       "archive_page_out", R"({"handle_id":"h","payload":{"content":"","digest":"d","original_size":3,"preview":"p/é"}})"},
      {R"({"kind":"load_payload","handle_id":"h","payload_ref":"p"})", "load_payload", R"({"handle_id":"h","payload_ref":"p"})"},
      {R"({"kind":"evaluate_milestone","request":{"contract_id":"k","phase_id":"p"}})", "evaluate_milestone",
       R"({"request":{"contract_id":"k","phase_id":"p"}})"},
  };
  // On failure, each row's input text is printed so the failing kind can be identified.
  for (const Row& r : rows) EXPECT_EQ(project(effect_step(r.kind_text)), action(r.kind, r.payload)) << r.kind_text;
}

// Starts from the sample call_provider effect and strips it down: no tools, an empty rendered
// context, no cache prefix, and the largest input_sequence.
TEST(Projection, ProviderCallWithNothingRendered) {
  auto effect = samples::effects_of_every_kind()[0];
  auto& call = std::get<effects::CallProviderEffect>(effect.effect.v);
  call.tools.clear();
  // A fresh shared default context replaces the sample's, so the projected "context" must become
  // "{}".
  call.context = base::Shared<context::RenderedContext>(context::RenderedContext{});
  // A copy of the candidate is edited and installed as a new shared value, so the sample's own
  // candidate is never changed.
  context::ContextCandidate candidate = *call.context_candidate;
  candidate.cache_prefix.reset();
  // ~0 is the largest u64, 18446744073709551615, which must appear as a bare number followed by a
  // comma.
  candidate.input_sequence = ~std::uint64_t{0};
  call.context_candidate = base::Shared<context::ContextCandidate>(candidate);
  const std::string text = effect_action_json(effect);
  EXPECT_NE(text.find(R"("input_sequence":18446744073709551615,)"), std::string::npos) << text;
  // The trailing braces close the context, the payload and the action, which proves that no
  // "tools" member follows the empty context.
  EXPECT_TRUE(text.ends_with(R"("pressure_ppm":50000,"cache_prefix":null},"context":{}}})")) << text;
}

// The sample is checked in fragments that stop at each "sha256:" prefix, so the expected text does
// not depend on the digest values.
TEST(Projection, ProviderCallSample) {
  const auto effect = samples::effects_of_every_kind()[0];
  const std::string text = effect_action_json(effect);
  EXPECT_TRUE(text.starts_with(
      R"({"kind":"call_provider","effect_id":"op:effect:0","causation_input_id":"in0","payload":{"context_candidate":{"schema":"context/v1","operation_id":"op","step_id":"op:step:4","input_sequence":4,"state":)"))
      << text;
  // Each fragment only has to appear somewhere in the text; the order of the fragments relative to
  // each other is not checked.
  for (const char* part :
       {R"("state":{"schema":"context/v1","generation":3,"system":[{"entry_id":"e0","content_digest":"sha256:)",
        R"(,"runtime_inputs":"sha256:)", R"(","selections":[{"entry_id":"e1","action":"include","reason":"recent"},)",
        R"("input_budget_tokens":100000,"projected_tokens":5000,"pressure_ppm":50000,"cache_prefix":{"digest":"sha256:)",
        R"(","entries":2}},"context":{"system_stable":"You are an agent.","system_knowledge":"facts","turns":[{"role":"user","content":")",
        R"(","tokens":5},{"role":"assistant","content":")",
        R"(","tool_calls":[{"call_id":"c1","name":"search","arguments":{"deep":true,"limit":5,"q":"w"}}]}],"state_turn":{"role":"system","content":"[TASK STATE]"},"frozen_prefix_len":2},)",
        R"("tools":[{"name":"search","description":"Search.","parameters":{"properties":{"q":{"type":"string"}},"type":"object"}},{"name":"noop"}]}})"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The text must end with a closing brace, confirming the action object is closed.
  EXPECT_EQ(text.back(), '}');
}

// Covers every terminal kind: usage counts become numbers, a false is_error and empty tool_calls
// are dropped from the final message, optional delay_ms and cached_input_tokens appear only when
// given, and an escaped quote in a message survives.
TEST(Projection, Terminals) {
  // In the input, "turns" is a plain number while the token counts are decimal strings; in the
  // output, all of them are numbers.
  const std::string usage = R"({"input_tokens":"18446744073709551615","output_tokens":"2","turns":3})";
  const std::string usage_out = R"({"input_tokens":18446744073709551615,"output_tokens":2,"turns":3})";
  struct Row {
    std::string terminal;
    std::string action;
  };
  const std::vector<Row> rows = {
      {R"({"kind":"agent","result":{"termination":"completed","turns_used":2},"usage":)" + usage + "}",
       R"({"kind":"agent","result":{"termination":"completed","turns_used":2},"usage":)" + usage_out + "}"},
      {R"({"kind":"agent","result":{"termination":"no_progress","final_message":{"role":"assistant","content":"","tool_calls":[],"is_error":false},)"
       R"("turns_used":2,"pace_decision":{"action":"sleep","reason":"r"}},"usage":)" + usage + "}",
       R"({"kind":"agent","result":{"termination":"no_progress","final_message":{"role":"assistant","content":""},"turns_used":2,)"
       R"("pace_decision":{"action":"sleep","reason":"r"}},"usage":)" + usage_out + "}"},
      {R"({"kind":"agent","result":{"termination":"max_turns","final_message":{"role":"tool","content":"x","tool_call_id":"c","is_error":true,"tokens":4},)"
       R"("turns_used":2,"pace_decision":{"action":"sleep","delay_ms":"5000","reason":"","coerced_from":"stop"}},"usage":)" + usage + "}",
       R"({"kind":"agent","result":{"termination":"max_turns","final_message":{"role":"tool","content":"x","tool_call_id":"c","is_error":true,"tokens":4},)"
       R"("turns_used":2,"pace_decision":{"action":"sleep","delay_ms":5000,"reason":"","coerced_from":"stop"}},"usage":)" + usage_out + "}"},
      {R"({"kind":"workflow","outcome":{"workflow_id":"w","status":"cancelled"},"usage":{"input_tokens":"0","output_tokens":"0","turns":0,"cached_input_tokens":"7"}})",
       R"({"kind":"workflow","outcome":{"workflow_id":"w","status":"cancelled"},"usage":{"input_tokens":0,"output_tokens":0,"turns":0,"cached_input_tokens":7}})"},
      {R"({"kind":"workflow","outcome":{"workflow_id":"w","status":"failed","completed_nodes":["a"],"failed_nodes":["b","c"]},"usage":)" + usage + "}",
       R"({"kind":"workflow","outcome":{"workflow_id":"w","status":"failed","completed_nodes":["a"],"failed_nodes":["b","c"]},"usage":)" + usage_out + "}"},
      {R"({"kind":"cancelled","reason":"host_shutdown","usage":)" + usage + "}",
       R"({"kind":"cancelled","reason":"host_shutdown","usage":)" + usage_out + "}"},
      {R"({"kind":"failed","failure":{"code":"host_effect_failed"},"usage":)" + usage + "}",
       R"({"kind":"failed","failure":{"code":"host_effect_failed"},"usage":)" + usage_out + "}"},
      {R"({"kind":"failed","failure":{"code":"invariant_violated","message":"m\"q"},"usage":)" + usage + "}",
       R"({"kind":"failed","failure":{"code":"invariant_violated","message":"m\"q"},"usage":)" + usage_out + "}"},
  };
  // Each terminal is wrapped in a terminal disposition and must come back inside the terminal
  // envelope, with its usage written last.
  for (const Row& r : rows)
    EXPECT_EQ(project(R"({"disposition":{"kind":"terminal","terminal":)" + r.terminal + "}}"),
              R"({"state":"terminal","action":)" + r.action + "}")
        << r.terminal;
}

}  // namespace
}  // namespace kernel::projection
