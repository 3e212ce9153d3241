/*
 * Builds sample kernel records for tests and benchmarks. Effects are built as JSON text and
 * decoded through the kernel's own effect reader. `entry_list` builds context entries,
 * `call_provider_text` composes a provider-call kind of any size from them, and
 * `effect_from_kind_text` wraps each kind text in an effect envelope and decodes it. Observations
 * and terminals are built directly as C++ values, so they never pass through a reader.
 */
#include "projection/step_samples.hpp"

#include <limits>

#include "base/invariant.hpp"

namespace kernel::projection::samples {

namespace {

// Builds `n` entries with ids e<first> through e<first+n-1> and ordinals counted from 0 regardless
// of `first`. For example, entry_list(2, 1) gives e1 with ordinal 0 and e2 with ordinal 1. With n
// = 0 it gives "[]".
std::string entry_list(std::size_t n, std::size_t first) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes before every element but the first, so the array never holds a trailing comma.
    if (i) out += ',';
    out += R"({"entry_id":"e)" + std::to_string(first + i) +
           R"(","content_digest":"sha256:0000000000000000000000000000000000000000000000000000000000000000","source":"history","ordinal":)" +
           std::to_string(i) + "}";
  }
  return out + "]";
}

}  // namespace

// The state holds one system entry e0 and `entries` history entries e1 through e<entries>. The
// selections name those same history ids, so every history entry has a matching "include"
// selection. The context then holds `turns` messages that alternate between user and assistant.
std::string call_provider_text(std::size_t entries, std::size_t turns, std::size_t turn_bytes) {
  std::string state = R"({"schema":"context/v1","generation":3,"system":)" + entry_list(1, 0) +
                      R"(,"knowledge":[],"history":)" + entry_list(entries, 1) +
                      R"(,"state":[],"task_state":"sha256:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","signals":["sha256:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"],"digest":"sha256:dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd"})";
  // Ids start at 1 so each selection names a history entry and never the system entry e0.
  std::string selections = "[";
  for (std::size_t i = 0; i < entries; ++i) {
    if (i) selections += ',';
    selections += R"({"entry_id":"e)" + std::to_string(i + 1) + R"(","action":"include","reason":"recent"})";
  }
  selections += "]";
  std::string candidate = R"({"schema":"context/v1","operation_id":"op","step_id":"op:step:4","input_sequence":4,"state":)" +
                          state + R"(,"runtime_inputs":"sha256:1111111111111111111111111111111111111111111111111111111111111111","policy_digest":"sha256:2222222222222222222222222222222222222222222222222222222222222222","rendered_snapshot":"sha256:3333333333333333333333333333333333333333333333333333333333333333","selections":)" +
                          selections +
                          R"(,"input_budget_tokens":100000,"projected_tokens":5000,"pressure_ppm":50000,"cache_prefix":{"digest":"sha256:cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","entries":2}})";
  // The body is `turn_bytes` long and has a space at every 17th byte from 0. With 20 bytes there
  // are spaces at 0 and 17. It holds only 'x' and spaces, so it can be spliced into a JSON string
  // with no escaping.
  std::string body(turn_bytes, 'x');
  for (std::size_t i = 0; i < body.size(); i += 17) body[i] = ' ';
  std::string msgs = "[";
  // Even indexes are user turns that carry tokens = turn_bytes / 4 (20 bytes gives 5). Odd indexes
  // are assistant turns with one tool call whose id is c<i>. So turns = 2 yields one of each.
  for (std::size_t i = 0; i < turns; ++i) {
    if (i) msgs += ',';
    if (i % 2 == 0)
      msgs += R"({"role":"user","content":")" + body + R"(","tokens":)" + std::to_string(turn_bytes / 4) + "}";
    else
      msgs += R"({"role":"assistant","content":")" + body +
              R"(","tool_calls":[{"call_id":"c)" + std::to_string(i) + R"(","name":"search","arguments":{"q":"w","limit":5,"deep":true}}]})";
  }
  msgs += "]";
  return R"({"kind":"call_provider","context_candidate":)" + candidate +
         R"(,"context":{"system_stable":"You are an agent.","system_knowledge":"facts","turns":)" + msgs +
         R"(,"state_turn":{"role":"system","content":"[TASK STATE]"},"frozen_prefix_len":2},"tools":[{"name":"search","description":"Search.","parameters":{"type":"object","properties":{"q":{"type":"string"}}}},{"name":"noop"}]})";
}

// The effect id is op:effect:<n> and the causation input is in<n>. A kind text that fails to
// decode is reported as an invariant failure with the decoder's error text, not as a returned
// error.
effects::KernelEffect effect_from_kind_text(const std::string& kind_text, std::size_t n) {
  std::string text = R"({"effect_id":"op:effect:)" + std::to_string(n) + R"(","causation_input_id":"in)" + std::to_string(n) +
                     R"(","effect":)" + kind_text + "}";
  auto r = json::from_json<effects::KernelEffect>(text);
  if (!r.ok()) base::invariant_failed("sample effect decodes: " + r.error().text());
  return std::move(r).value();
}

// Ten kind texts are decoded, in the order listed, into ten effects.
std::vector<effects::KernelEffect> effects_of_every_kind() {
  // `binding` is used only by persist_memory. `causation` is shared by persist_memory and
  // query_memory, and query_memory spells out its own binding with empty capabilities.
  const std::string binding = R"({"binding_id":"b","capabilities":{"write":true}})";
  const std::string causation = R"({"kind":"child_attempt","task_id":"t","attempt_id":"a","request_seq":2})";
  // Several kinds give a second element with its optional fields left out, such as call "d" with
  // no arguments. Some u64 fields carry the largest u64, 18446744073709551615, as a decimal
  // string.
  const std::vector<std::string> kinds = {
      call_provider_text(3, 2, 20),
      R"({"kind":"execute_tools","calls":[{"call_id":"c","name":"n","arguments":{"q":1.0,"a":[null]}},{"call_id":"d","name":"m"}]})",
      R"({"kind":"request_approval","requests":[{"call_id":"c","tool_name":"t","arguments":{},"reason":"why"},{"call_id":"d","tool_name":"u"}]})",
      R"({"kind":"spawn_tasks","tasks":[{"task_id":"t","attempt_id":"a","launch_token":"l","node_id":"n","spec":{"goal":"g","role":"verify","exposure_baseline":[],"loop_round":{"min_sleep_ms":"18446744073709551615"},"metadata":{"k":0.5}}}],"budget":{}})",
      R"({"kind":"preempt_tasks","attempts":[],"reason":"r"})",
      R"({"kind":"persist_memory","binding":)" + binding +
          R"(,"memory":{"name":"n","kind":"feedback","content":"c","description":"d","evidence_refs":["x"],"accepted_at_ms":"0","causation":)" +
          causation + "}}",
      R"({"kind":"query_memory","binding":{"binding_id":"b","capabilities":{}},"query":{"accepted_at_ms":"1","causation":)" + causation +
          R"(},"requested_k":0})",
      R"({"kind":"archive_page_out","handle_id":"h","payload":{"content":"c","digest":"d","original_size":"18446744073709551615","preview":"p"}})",
      R"({"kind":"load_payload","handle_id":"h","payload_ref":"p"})",
      R"({"kind":"evaluate_milestone","request":{"contract_id":"k","phase_id":"p"}})",
  };
  std::vector<effects::KernelEffect> out;
  // The index becomes `n`, so the effect ids run from op:effect:0 to op:effect:9.
  for (std::size_t i = 0; i < kinds.size(); ++i) out.push_back(effect_from_kind_text(kinds[i], i));
  return out;
}

// Some kinds appear more than once with optional fields both absent and present, as Compressed
// does here.
std::vector<KernelObservation> observations() {
  using O = KernelObservation;
  // Used as the single spawned agent of the WorkflowBatchSpawned sample.
  WorkflowSpawnInfo spawn;
  spawn.agent_id = "a";
  spawn.goal = "g";
  spawn.trust = "t";
  spawn.token_budget = 10;
  spawn.judge_match = JudgeMatch{"l", "r"};
  // The node output in the WorkflowCompleted sample.
  types::CoreMessage out;
  out.role = types::MessageRole::Assistant;
  out.content.v = std::string("done");
  // The ToolGated reason holds a quote and a newline, both of which a JSON writer must escape.
  return {
      O{O::Compressed{4, CompactionAction::SnipCompact, 0.5, std::nullopt, 2, std::nullopt}},
      O{O::Compressed{4, CompactionAction::AutoCompact, 1.0, "s", 0, 9}},
      O{O::Renewed{3}},
      O{O::EntropyAlert{7, 0.72, 0.65}},
      O{O::EntropySample{1, 0.125, 1.0, 2.5, 0.0, 0, 3}},
      O{O::KnowledgeSwept{1, {}, 5}},
      O{O::MilestoneAdvanced{1, "p", {}}},
      O{O::AgentPreemptFailed{2, {}, "r", "e"}},
      O{O::Rollbacked{3, 8, RollbackReason{RollbackReason::FatalToolError{"t", "e"}}}},
      O{O::RoundPaced{1, 2, types::PaceDecision{types::PaceAction::Sleep, 2500, "r", std::nullopt}}},
      O{O::DynamicWorkflowPlanCommitted{1, "run", 1, {"a", "b"}, {{}, {"a"}}, {"f", "g"}, {"x", "y"}}},
      O{O::StepPublishedEffects{{{"e1", "call_provider"}}}},
      O{O::OperationCancelled{5, "op", control::CancelReason::Deadline, {"c1"}}},
      O{O::MemoryWritten{1, "r", MemoryScope{"t", "n"}, control::MemoryKind::Project, "nm", 12}},
      O{O::PageOutArchived{2, CompactionAction::ContextCollapse, std::nullopt, "warm", 3, "ref"}},
      O{O::WorkflowBatchSpawned{1, {spawn}, WorkflowBudget{1, 2, std::nullopt, 0, std::nullopt, std::nullopt, 7, std::nullopt, 9}}},
      O{O::WorkflowCompleted{9, {WorkflowNodeOutcome{"n1", NodeOutcomeStatus::Completed, types::TerminationReason::Timeout, out}}}},
      O{O::LocalRunnableTrace{1, {{"n1", LocalRunnableKind::TimerWaiter, 4}}}},
      O{O::BudgetUsageReported{"op", "res", 10, 1, 2}},
      O{O::ToolGated{3, "c", "shell", "denied \"here\"\n"}},
  };
}

// One terminal of each of the four variants. The agent terminal's input_tokens is the largest u64,
// and the failed terminal's message is empty.
std::vector<KernelTerminal> terminals() {
  effects::ProviderMessage last;
  last.content = "bye";
  return {
      KernelTerminal{AgentTerminal{{AgentTermination::Completed, last, 4, types::PaceDecision{types::PaceAction::Stop, 9, "r", std::nullopt}},
                                   UsageReport{~std::uint64_t{0}, 3, 2, std::nullopt}}},
      KernelTerminal{WorkflowTerminal{{"wf", WorkflowOutcomeStatus::Failed, {"a"}, {}}, UsageReport{1, 2, 3, 4}}},
      KernelTerminal{CancelledTerminal{control::CancelReason::LeaseLost, UsageReport{}}},
      KernelTerminal{FailedTerminal{{KernelFailureCode::ResourceExhausted, ""}, UsageReport{}}},
  };
}

}  // namespace kernel::projection::samples
