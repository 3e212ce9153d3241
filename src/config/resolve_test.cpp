/*
 * Tests resolve_operation_config by building authored JSON text, decoding it into an
 * OperationConfig, resolving it against baseline_config() and kAbsoluteLimits, and comparing a
 * short outcome string. Data flows decode, then resolve_text, then outcome; doc wraps a case's
 * members with a support list naming every host effect, and check runs a table of such cases. Each
 * test exercises one section's rules, and the refusal kind is kept in the string, so a bound
 * refusal and an invalid refusal with the same text still differ. The last test checks that when
 * several rules break, the step resolved first is the one reported.
 */
#include "config/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/test_support.hpp"

namespace kernel::config {
namespace {

using wire::HostEffectKind;

// On a decode failure this records a non-fatal failure carrying the decoder's text and returns a
// default OperationConfig, so the test keeps running and the case fails again when its outcome is
// compared.
OperationConfig decode(std::string_view text) {
  auto r = types::testing::via_content<OperationConfig>(text);
  // error() is only read when ok() is false, so a successful decode never touches the error side.
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text());
  return r.ok() ? std::move(r).value() : OperationConfig{};
}

// Every case resolves against the same baseline and absolute limits, which is why expected
// messages quote baseline figures such as a 128000-token window or 16777216 input bytes.
ConfigResult<ResolvedOperationConfig> resolve_text(std::string_view text) {
  return resolve_operation_config(decode(text), baseline_config(), kAbsoluteLimits);
}

// A failed write_canonical is reported as a non-fatal failure, and whatever text was written is
// still returned for comparison.
std::string canonical(const ResolvedOperationConfig& c) {
  std::string out;
  EXPECT_TRUE(c.write_canonical(out).ok());
  return out;
}

// "ok", or the refusal with "!" for invalid and "#" for bound_exceeded.
std::string outcome(std::string_view text) {
  // Example: a BoundExceeded refusal "tool_catalog declares 2 tools; the resolved bound is 1"
  // comes back as "#tool_catalog declares 2 tools; the resolved bound is 1".
  auto r = resolve_text(text);
  if (r.ok()) return "ok";
  return (r.error().kind == ConfigRefusalKind::Invalid ? "!" : "#") + r.error().message;
}

// A document: the given members and a support list holding every kind.
std::string doc(std::string_view members, std::string_view supported = "") {
  // All ten host effect kinds in their wire spelling. Supporting every kind lets a case test one
  // section without also tripping the host-effect requirements, since a tool catalog, for example,
  // would otherwise also need execute_tools and load_payload.
  std::string all = R"("call_provider","execute_tools","request_approval","spawn_tasks","preempt_tasks",)"
                    R"("persist_memory","query_memory","archive_page_out","load_payload","evaluate_milestone")";
  std::string s = "{";
  s += members;
  // The comma goes in only when there are members, so doc("") still yields valid JSON holding just
  // host_effect_support.
  if (!members.empty()) s += ",";
  // A non-empty supported string replaces the whole list, and an empty one means all kinds, so doc
  // cannot express an empty support list; HostEffectRequirements builds its own text for that.
  s += R"("host_effect_support":{"supported":[)" + (supported.empty() ? all : std::string(supported)) + "]}}";
  return s;
}

// One table row: members is a JSON fragment without braces, and out is the expected outcome string
// ("ok", "!…" or "#…").
struct Case {
  std::string members;
  std::string out;
};

// EXPECT rather than ASSERT, so every failing row is reported, each tagged with its members.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(outcome(doc(c.members)), c.out) << c.members;
}

// With nothing authored and only call_provider supported, the result must equal the baseline
// exactly. The whole canonical text is compared, so any change to a baseline default, key order or
// number formatting fails here. In this output 64-bit values such as max_total_tokens appear as
// strings and unset optionals appear as null.
TEST(Resolve, BaselineGolden) {
  auto r = resolve_text(R"({"host_effect_support":{"supported":["call_provider"]}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(canonical(*r), R"json({"budget_grant":null,"context_policy":{"collapse_old_assistant_narration":true,"idle_micro_compact_minutes":60,"knowledge_budget_ppm":250000,"preserve_recent_turns":2,"pressure_thresholds_ppm":{"auto":950000,"collapse":900000,"micro":800000,"renewal":980000,"snip":700000},"prompt_budget":{"output_reserve_tokens":0,"prompt_overhead_tokens":0,"safety_margin_tokens":0},"renewal_carryover_ppm":50000,"target_after_compress_ppm":650000},"execution_policy":{"criteria_gate_enabled":true,"entropy_watch":{"cooldown_turns":4,"enabled":false,"hysteresis_ppm":100000,"notify_model":false,"threshold_ppm":650000},"max_context_tokens":128000,"max_total_tokens":"1000000","max_turns":25,"max_wall_ms":null,"repeat_fuse":{"deny_after":5,"enabled":true,"terminate_after":8}},"feature_policy":{"knowledge_enabled":false,"memory_enabled":false,"plan_tool_enabled":false,"stable_core_tool_ids":[]},"governance_policy":{"constraints":[],"default_action":"allow","rate_limits":[],"rules":[],"vetoed_tools":[]},"host_effect_support":{"supported":["call_provider"]},"kernel_limits":{"collection_limits":{"capability_grants":65536,"governance_rules":65536,"initial_messages":65536,"knowledge_entries":65536,"skill_catalog":65536,"tool_catalog":65536},"max_collection_entries":65536,"max_input_bytes":16777216,"max_json_depth":64},"memory_access":null,"memory_policy":{"max_content_bytes":10000,"max_name_length":100,"promotion_recall_threshold":null,"retrieval_top_k":5,"stale_warning_days":2,"validation_enabled":true},"payload_policy":{"inline_threshold_bytes":51200,"preview_bytes":2048},"recovery_policy":{"output_recovery_attempts":1,"provider_recovery_attempts":1,"tail_bounds":{"hard_bytes":"16777216","hard_records":"2048","soft_bytes":"4194304","soft_records":"512"}},"resource_quota":{},"scheduler_policy":{"age_weight":1000,"budget_pressure_weight":0,"critical_path_weight":1000000,"deadline_weight":0,"fanout_weight":10000,"process_priority_weight":0,"resource_pressure_weight":0,"token_cost_weight":1},"signal_policy":{"deadline_escalation":false,"queue_max":64,"ttl_ms":null},"skill_catalog":[],"tool_catalog":[],"verification_contracts":[]})json");
}

// Top-level limits may only tighten the absolute limits and must be positive. Per-collection
// limits are checked against the resolved max_collection_entries rather than the absolute one, and
// zero is allowed for them.
TEST(Resolve, KernelLimits) {
  check({
      {R"("kernel_limits":{"max_input_bytes":16777216})", "ok"},
      {R"("kernel_limits":{"max_input_bytes":16777217})",
       "!kernel_limits.max_input_bytes 16777217 is wider than absolute_max_input_bytes 16777216; operation "
       "configuration may only tighten it"},
      {R"("kernel_limits":{"max_input_bytes":0})", "!kernel_limits.max_input_bytes must be positive"},
      {R"("kernel_limits":{"max_json_depth":65})",
       "!kernel_limits.max_json_depth 65 is wider than absolute_max_json_depth 64; operation configuration may only "
       "tighten it"},
      {R"("kernel_limits":{"max_json_depth":0})", "!kernel_limits.max_json_depth must be positive"},
      {R"("kernel_limits":{"max_collection_entries":0})", "!kernel_limits.max_collection_entries must be positive"},
      {R"("kernel_limits":{"max_collection_entries":100,"collection_limits":{"tool_catalog":101}})",
       "!kernel_limits.collection_limits.tool_catalog 101 is wider than the resolved max_collection_entries 100; "
       "operation configuration may only tighten it"},
      {R"("kernel_limits":{"max_collection_entries":100,"collection_limits":{"governance_rules":0,"skill_catalog":200}})",
       "!kernel_limits.collection_limits.skill_catalog 200 is wider than the resolved max_collection_entries 100; "
       "operation configuration may only tighten it"},
      // Kernel limits come before the execution section.
      {R"("execution_policy":{"max_turns":0},"kernel_limits":{"max_input_bytes":0})",
       "!kernel_limits.max_input_bytes must be positive"},
  });
  // An explicit collection limit of 0 is kept, while unspecified ones such as skill_catalog and
  // governance_rules take the resolved max_collection_entries, 100 here, rather than the
  // baseline's 65536.
  auto r = resolve_text(doc(R"("kernel_limits":{"max_collection_entries":100,"collection_limits":{"tool_catalog":0}})"));
  ASSERT_TRUE(r.ok());
  const auto& cl = r->kernel_limits.collection_limits;
  EXPECT_EQ(cl.tool_catalog, 0u);
  EXPECT_EQ(cl.skill_catalog, 100u);
  EXPECT_EQ(cl.governance_rules, 100u);
}

// When max_turns and max_context_tokens are both zero, max_turns is reported. deny_after is
// checked only while the repeat fuse is enabled, and terminate_after must be strictly greater.
// Hysteresis equal to the threshold is accepted. The final row leaves entropy_watch disabled, as
// in the baseline, so threshold 5 with the baseline hysteresis of 100000 passes: the hysteresis
// rule applies only while the watch is enabled.
TEST(Resolve, Execution) {
  check({
      {R"("execution_policy":{"max_turns":1000})", "ok"},
      {R"("execution_policy":{"max_turns":0,"max_context_tokens":0})", "!execution_policy.max_turns must be positive"},
      {R"("execution_policy":{"max_context_tokens":0})", "!execution_policy.max_context_tokens must be positive"},
      {R"("execution_policy":{"max_total_tokens":"0"})", "!execution_policy.max_total_tokens must be positive"},
      {R"("execution_policy":{"max_wall_ms":"0"})",
       "!execution_policy.max_wall_ms must be positive; omit it for no wall-clock limit"},
      {R"("execution_policy":{"repeat_fuse":{"enabled":false,"deny_after":0}})", "ok"},
      {R"("execution_policy":{"repeat_fuse":{"deny_after":0}})",
       "!execution_policy.repeat_fuse.deny_after must be positive while the fuse is enabled"},
      {R"("execution_policy":{"repeat_fuse":{"enabled":true,"deny_after":5,"terminate_after":5}})",
       "!execution_policy.repeat_fuse.terminate_after (5) must exceed deny_after (5); otherwise the run terminates "
       "before the deny ever takes effect"},
      {R"("execution_policy":{"entropy_watch":{"enabled":true,"threshold_ppm":5,"hysteresis_ppm":5}})", "ok"},
      {R"("execution_policy":{"entropy_watch":{"enabled":true,"threshold_ppm":5,"hysteresis_ppm":6}})",
       "!execution_policy.entropy_watch.hysteresis_ppm (6) must not exceed threshold_ppm (5); a wider hysteresis than "
       "threshold can never re-arm"},
      {R"("execution_policy":{"entropy_watch":{"threshold_ppm":5}})", "ok"},
  });
}

// The second row lists an empty vetoed tool before an empty rule pattern, yet the rule is
// reported, so rules are validated before vetoed tools regardless of member order. The count rows
// show the bound counts rules, rate limits and constraints (1+1+1=3 > 2) but not vetoed_tools, and
// that it is checked before the constraint's empty tool.
TEST(Resolve, Governance) {
  check({
      {R"("governance_policy":{"rules":[{"tool_pattern":"","action":"deny"}]})",
       "!governance rule tool_pattern must not be empty"},
      {R"("governance_policy":{"vetoed_tools":[""],"rules":[{"tool_pattern":"","action":"deny"}]})",
       "!governance rule tool_pattern must not be empty"},
      {R"("governance_policy":{"vetoed_tools":["a",""]})", "!governance vetoed_tools entries must not be empty"},
      {R"("governance_policy":{"rate_limits":[{"tool":"","max_calls":1,"window_ms":"0"}]})",
       "!governance rate limit tool must not be empty"},
      {R"("governance_policy":{"rate_limits":[{"tool":"t","max_calls":0,"window_ms":"0"}]})",
       "!governance rate limit for t has a zero window"},
      {R"("governance_policy":{"constraints":[{"kind":"required","tool":"","param_path":""}]})",
       "!governance constraint tool must not be empty"},
      {R"("governance_policy":{"constraints":[{"kind":"required","tool":"t","param_path":""}]})",
       "!governance constraint param_path must not be empty"},
      {R"("governance_policy":{"constraints":[{"kind":"enum","tool":"t","param_path":"a.b","values":[]}]})",
       "!enum constraint on t.a.b lists no permitted value, so every call is denied"},
      {R"("governance_policy":{"constraints":[{"kind":"range","tool":"t","param_path":"p","min_micros":2,"max_micros":-1}]})",
       "!range constraint on t.p has min_micros 2 above max_micros -1"},
      {R"("governance_policy":{"constraints":[{"kind":"range","tool":"t","param_path":"p"}]})",
       "!range constraint on t.p bounds nothing"},
      {R"("governance_policy":{"constraints":[{"kind":"range","tool":"t","param_path":"p","min_micros":2,"max_micros":2}]})", "ok"},
      {R"("governance_policy":{"constraints":[{"kind":"range","tool":"t","param_path":"p","max_micros":-5}]})", "ok"},
      {R"("kernel_limits":{"collection_limits":{"governance_rules":2}},"governance_policy":{"vetoed_tools":["a","b","c"],"rules":[["a","deny"]],"rate_limits":[["a",1,"1"]],"constraints":[["required","",""]]})",
       "#governance policy declares 3 rules/limits/constraints; the resolved governance_rules bound is 2"},
      {R"("kernel_limits":{"collection_limits":{"governance_rules":2}},"governance_policy":{"vetoed_tools":["a","b","c"],"rules":[["a","deny"]],"rate_limits":[["a",1,"1"]]})", "ok"},
      // Validated even when absent: a zero bound admits the baseline's empty lists.
      {R"("kernel_limits":{"collection_limits":{"governance_rules":0}})", "ok"},
  });
  // default_action and hide_denied_tools pass straight through resolution.
  auto r = resolve_text(doc(R"("governance_policy":{"default_action":"deny","hide_denied_tools":true})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->governance_policy.default_action, PolicyAction::Deny);
  EXPECT_TRUE(r->governance_policy.hide_denied_tools);
}

// Both weights exceed 1000000000, but age_weight is reported, so it is checked before
// budget_pressure_weight. The concurrent subagent cap may equal the total but not exceed it. A
// memory write window of zero is refused, while zero events in a one-millisecond window is
// accepted. A budget grant may omit tokens, but an explicit "0" is refused.
TEST(Resolve, SchedulerQuotaGrantSignal) {
  check({
      {R"("scheduler_policy":{"age_weight":1000000000})", "ok"},
      {R"("scheduler_policy":{"budget_pressure_weight":1000000001,"age_weight":1000000001})",
       "!scheduler_policy.age_weight is 1000000001; the bound is 1000000000"},
      {R"("resource_quota":{"max_concurrent_subagents":3,"max_total_subagents":2})",
       "!resource_quota.max_concurrent_subagents (3) exceeds max_total_subagents (2); the concurrent cap can never be "
       "reached"},
      {R"("resource_quota":{"max_concurrent_subagents":2,"max_total_subagents":2})", "ok"},
      {R"("resource_quota":{"max_spawn_depth":0})",
       "!resource_quota.max_spawn_depth must be positive; omit it for no depth cap"},
      {R"("resource_quota":{"memory_writes_per_window":{"max_events":0,"window_ms":"0"}})",
       "!resource_quota.memory_writes_per_window.window_ms must be positive"},
      {R"("resource_quota":{"max_workflow_nodes":0,"max_total_subagents":0,"memory_writes_per_window":[0,"1"]})", "ok"},
      {R"("budget_grant":{"reservation_id":"","tokens":"0"})", "!budget_grant.reservation_id must not be empty"},
      {R"("budget_grant":{"reservation_id":"r","tokens":"0"})",
       "!budget_grant.tokens must be positive; a zero grant is a refused admission, not a configuration"},
      {R"("budget_grant":{"reservation_id":"r"})", "ok"},
      {R"("signal_policy":{"queue_max":0})", "!signal_policy.queue_max must be positive"},
      {R"("signal_policy":{"queue_max":8,"ttl_ms":"0"})", "!signal_policy.ttl_ms must be positive; omit it for no expiry"},
  });
  // Only queue_max is authored, so ttl_ms stays unset and deadline_escalation stays false, as in
  // the baseline. The grant's rounds value passes through unchanged.
  auto r = resolve_text(doc(R"("signal_policy":{"queue_max":10},"budget_grant":{"reservation_id":"r","rounds":3})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->signal_policy, (ResolvedSignalPolicy{10, std::nullopt, false}));
  ASSERT_TRUE(r->budget_grant.has_value());
  EXPECT_EQ(r->budget_grant->rounds, 3u);
}

// Pressure thresholds in array form are ordered snip, micro, collapse, auto, renewal, and must
// strictly increase above target_after_compress_ppm (650000 by default). knowledge_budget_ppm plus
// renewal_carryover_ppm may reach but not pass 1000000: 950000 + 50000 passes, 950001 fails. The
// three prompt_budget values must sum to less than max_context_tokens: 50+40+9=99 fits a 100-token
// window, 100 does not. Three 32-bit maxima are refused and report 4294967295. Recovery attempts
// are capped at 16; a soft tail bound may equal its hard limit, but a zero hard record limit is
// refused. The memory size checks apply only while validation is enabled.
TEST(Resolve, ContextRecoveryPayloadMemoryFeature) {
  check({
      {R"("context_policy":{"pressure_thresholds_ppm":[500000,600000,700000,800000,900000]})",
       "!context_policy.target_after_compress_ppm (650000) must be below the snip threshold (500000); otherwise a "
       "compression pass can never reach its own target"},
      {R"("context_policy":{"pressure_thresholds_ppm":[700000,800000,800000,950000,980000]})",
       "!context_policy pressure thresholds must strictly increase (snip 700000 < micro 800000 < collapse 800000 < auto "
       "950000 < renewal 980000)"},
      {R"("context_policy":{"preserve_recent_turns":0})", "!context_policy.preserve_recent_turns must be positive"},
      {R"("context_policy":{"knowledge_budget_ppm":950000})", "ok"},
      {R"("context_policy":{"knowledge_budget_ppm":950001})",
       "!context_policy.knowledge_budget_ppm (950001) plus renewal_carryover_ppm (50000) exceeds the whole context "
       "budget"},
      {R"("execution_policy":{"max_context_tokens":100},"context_policy":{"prompt_budget":[50,40,9]})", "ok"},
      {R"("execution_policy":{"max_context_tokens":100},"context_policy":{"prompt_budget":[50,40,10]})",
       "!context_policy.prompt_budget reserves 100 tokens of a 100-token context window, leaving nothing to render"},
      {R"("context_policy":{"prompt_budget":[4294967295,4294967295,1]})",
       "!context_policy.prompt_budget reserves 4294967295 tokens of a 128000-token context window, leaving nothing to "
       "render"},
      {R"("recovery_policy":{"provider_recovery_attempts":16,"output_recovery_attempts":0})", "ok"},
      {R"("recovery_policy":{"provider_recovery_attempts":17})",
       "!recovery_policy.provider_recovery_attempts is 17; the bound is 16"},
      {R"("recovery_policy":{"output_recovery_attempts":17})", "!recovery_policy.output_recovery_attempts is 17; the bound is 16"},
      {R"("recovery_policy":{"tail_bounds":{"soft_records":"4096"}})",
       "!recovery_policy.tail_bounds watermark (4096 records / 4194304 bytes) exceeds its hard limit (2048 records / "
       "16777216 bytes)"},
      {R"("recovery_policy":{"tail_bounds":{"soft_records":"0","hard_records":"0"}})",
       "!recovery_policy.tail_bounds hard limit of zero admits no transaction at all"},
      {R"("recovery_policy":{"tail_bounds":{"soft_records":"0","soft_bytes":"16777216"}})", "ok"},
      {R"("payload_policy":{"preview_bytes":51200})", "ok"},
      {R"("payload_policy":{"preview_bytes":51201})",
       "!payload_policy.preview_bytes (51201) must be positive and no larger than inline_threshold_bytes (51200)"},
      {R"("payload_policy":{"preview_bytes":0})",
       "!payload_policy.preview_bytes (0) must be positive and no larger than inline_threshold_bytes (51200)"},
      {R"("payload_policy":{"inline_threshold_bytes":0})", "!payload_policy.inline_threshold_bytes must be positive"},
      {R"("memory_policy":{"validation_enabled":false,"max_content_bytes":0})", "ok"},
      {R"("memory_policy":{"max_name_length":0})",
       "!memory_policy validation is enabled but max_content_bytes / max_name_length is zero, which rejects every write"},
      {R"("memory_policy":{"retrieval_top_k":0})", "!memory_policy.retrieval_top_k must be positive"},
      {R"("memory_policy":{"promotion_recall_threshold":"0"})",
       "!memory_policy.promotion_recall_threshold must be positive; omit it to disable promotion suggestions"},
      {R"("feature_policy":{"stable_core_tool_ids":[""]})", "!feature_policy.stable_core_tool_ids entries must not be empty"},
      {R"("feature_policy":{"memory_enabled":true})",
       "!feature_policy.memory_enabled is true but no memory_access binding was configured"},
  });
}

// Count bounds are checked before entry contents and are reported with "#". Catalog names must be
// non-empty and unique. Skill effort must fall in 1..5. Each skill's capability grants fall under
// the capability_grants limit, and its allowed_tools must appear in the tool catalog. Verification
// contracts and each contract's phases are bounded by max_collection_entries. Phase ids must be
// unique, and a phase may unlock only a declared tool or skill. stable_core_tool_ids must name
// declared tools.
TEST(Resolve, Catalogs) {
  check({
      {R"("kernel_limits":{"collection_limits":{"tool_catalog":1}},"tool_catalog":[["a"],["b"]])",
       "#tool_catalog declares 2 tools; the resolved bound is 1"},
      {R"("tool_catalog":[[""]])", "!tool_catalog entry has an empty name"},
      {R"("tool_catalog":[["a"],["b"],["a"]])",
       "!tool_catalog declares a twice; a catalog is a set, and a duplicate makes dispatch order-dependent"},
      {R"("kernel_limits":{"collection_limits":{"skill_catalog":0}},"skill_catalog":[["s"]])",
       "#skill_catalog declares 1 skills; the resolved bound is 0"},
      {R"("skill_catalog":[[""]])", "!skill_catalog entry has an empty name"},
      {R"("skill_catalog":[["s"],["s"]])", "!skill_catalog declares s twice"},
      {R"("skill_catalog":[{"name":"s","effort":0}])", "!skill s declares effort 0; the range is 1..=5"},
      {R"("skill_catalog":[{"name":"s","effort":6}])", "!skill s declares effort 6; the range is 1..=5"},
      {R"("skill_catalog":[{"name":"s","effort":5}])", "ok"},
      {R"("kernel_limits":{"collection_limits":{"capability_grants":0}},"skill_catalog":[{"name":"s","capability_grants":[{"id":"c","kind":"tool","resource":"r","actions":[],"constraints":[],"lease":null,"delegatable":false,"issuer":"i"}]}])",
       "#skill s declares 1 capability grants; the resolved bound is 0"},
      {R"("skill_catalog":[{"name":"s","allowed_tools":["t"]}])",
       "!skill s allows t, which the tool catalog does not declare; a skill can only ever narrow the catalog"},
      {R"("tool_catalog":[["t"]],"skill_catalog":[{"name":"s","allowed_tools":["t"]}])", "ok"},
      {R"("kernel_limits":{"max_collection_entries":1},"verification_contracts":[["a",[["p"]]],["b",[["p"]]]])",
       "#verification_contracts carries 2 entries; the bound is 1"},
      {R"("verification_contracts":[["",[]]])", "!a verification contract must carry a non-empty contract_id"},
      {R"("verification_contracts":[["c",[["p"]]],["c",[["p"]]]])",
       "!verification_contracts declares c twice; a contract id is the reference `verification_contract_id` resolves "
       "against and must be unique"},
      {R"("verification_contracts":[["c",[]]])",
       "!verification contract c declares no phases; a contract with no phase can never be evaluated"},
      {R"("kernel_limits":{"max_collection_entries":1},"verification_contracts":[["c",[["p"],["q"]]]])",
       "#verification contract c carries 2 phases; the bound is 1"},
      {R"("verification_contracts":[["c",[[""]]]])", "!verification contract c carries a phase with an empty phase_id"},
      {R"("verification_contracts":[["c",[["p"],["p"]]]])",
       "!verification contract c declares phase p twice; a milestone verdict names its phase by id and could not say "
       "which one it advanced"},
      {R"("verification_contracts":[["c",[["p",["x"]]]]])",
       "!verification contract c phase p unlocks x, which is in neither the tool catalog nor the skill catalog; a phase "
       "cannot mount a capability the operation never declared"},
      {R"("skill_catalog":[["x"]],"verification_contracts":[["c",[["p",["x"]]]],["d",[["p"]]]])", "ok"},
      {R"("feature_policy":{"stable_core_tool_ids":["t"]})",
       "!feature_policy.stable_core_tool_ids names t, which the tool catalog does not declare"},
      {R"("tool_catalog":[["t"]],"feature_policy":{"stable_core_tool_ids":["t"]})", "ok"},
  });
}

// Each row gives authored members, the exact support list and the one effect expected to be
// missing. Pairs of rows show which requirement is checked first: execute_tools before
// load_payload, and spawn_tasks before preempt_tasks.
TEST(Resolve, HostEffectRequirements) {
  struct Row {
    std::string members;
    std::string supported;
    // reason is the clause the refusal gives for why the missing effect is required.
    std::string missing;  // empty: accepted
    std::string reason;
  };
  // Subagent caps of zero require no spawn support, and neither the plan tool nor a signal queue
  // adds a requirement. With an empty capabilities object and memory_enabled set, persist_memory
  // is still required.
  const Row rows[] = {
      {"", "", "call_provider", "every operation reaches a provider call"},
      {"", R"("call_provider")", "", ""},
      {R"("tool_catalog":[["t"]])", R"("call_provider")", "execute_tools",
       "tool_catalog declares tools this operation may dispatch"},
      {R"("tool_catalog":[["t"]])", R"("call_provider","execute_tools")", "load_payload",
       "a tool result above the inline threshold becomes an external payload the kernel must be able to page back in"},
      {R"("governance_policy":{"rules":[["x","ask_user"]]})", R"("call_provider")", "request_approval",
       "governance_policy can return ask_user"},
      {R"("governance_policy":{"default_action":"ask_user"})", R"("call_provider")", "request_approval",
       "governance_policy can return ask_user"},
      {R"("resource_quota":{"max_spawn_depth":2})", R"("call_provider")", "spawn_tasks",
       "resource_quota or budget_grant declares spawn/workflow capacity"},
      {R"("resource_quota":{"max_spawn_depth":2})", R"("call_provider","spawn_tasks")", "preempt_tasks",
       "an operation that may start child tasks must be able to stop them on cancellation or budget exhaustion"},
      {R"("budget_grant":{"reservation_id":"r","subagents":1})", R"("call_provider")", "spawn_tasks",
       "resource_quota or budget_grant declares spawn/workflow capacity"},
      {R"("resource_quota":{"max_concurrent_subagents":0,"max_total_subagents":0})", R"("call_provider")", "", ""},
      {R"("memory_access":{"binding_id":"m","capabilities":{"write":true}})", R"("call_provider")", "persist_memory",
       "the memory plane is writable"},
      {R"("memory_access":{"binding_id":"m","capabilities":{"read":true}})", R"("call_provider")", "query_memory",
       "the memory plane is readable"},
      {R"("memory_access":{"binding_id":"m","capabilities":{}},"feature_policy":{"memory_enabled":true})",
       R"("call_provider","query_memory")", "persist_memory", "the memory plane is writable"},
      {R"("feature_policy":{"knowledge_enabled":true})", R"("call_provider")", "archive_page_out",
       "feature_policy.knowledge_enabled exposes a partition that is paged out under budget pressure"},
      {R"("tool_catalog":[["t"]],"verification_contracts":[["c",[["p",["t"]]]]])",
       R"("call_provider","execute_tools","load_payload")", "evaluate_milestone",
       "verification_contracts declares contracts that must be evaluated"},
      {R"("feature_policy":{"plan_tool_enabled":true},"signal_policy":{"queue_max":1})", R"("call_provider")", "", ""},
  };
  for (const Row& r : rows) {
    // The expected refusal pairs the wire name of the missing effect with the row's reason, e.g.
    // "…does not declare execute_tools, but tool_catalog declares tools this operation may
    // dispatch; …".
    std::string want = r.missing.empty() ? "ok"
                                         : "!host_effect_support does not declare " + r.missing + ", but " + r.reason +
                                               "; a capability the host cannot execute must not be configured on";
    // Built by hand rather than through doc, so an empty supported string yields an empty list
    // instead of every kind.
    std::string text = "{" + r.members + (r.members.empty() ? "" : ",") +
                       R"("host_effect_support":{"supported":[)" + r.supported + "]}}";
    EXPECT_EQ(outcome(text), want) << text;
  }
  // A repeated support entry is refused, and the message names the kind by its enum spelling,
  // CallProvider, not by its wire spelling.
  EXPECT_EQ(outcome(R"({"host_effect_support":{"supported":["call_provider","load_payload","call_provider"]}})"),
            "!host_effect_support declares CallProvider twice");
}

// Each row breaks two rules in different sections. The results show execution is checked before
// signal, governance before payload, the memory_enabled binding check before stable_core_tool_ids
// membership, and the tool catalog before the skill catalog.
TEST(Resolve, StepOrderFirstRuleWins) {
  // Breaking two rules reports the earlier step.
  check({
      {R"("signal_policy":{"queue_max":0},"execution_policy":{"max_turns":0})", "!execution_policy.max_turns must be positive"},
      {R"("payload_policy":{"inline_threshold_bytes":0},"governance_policy":{"vetoed_tools":[""]})",
       "!governance vetoed_tools entries must not be empty"},
      {R"("feature_policy":{"stable_core_tool_ids":["zz"],"memory_enabled":true})",
       "!feature_policy.memory_enabled is true but no memory_access binding was configured"},
      {R"("tool_catalog":[[""]],"skill_catalog":[[""]])", "!tool_catalog entry has an empty name"},
  });
}

}  // namespace
}  // namespace kernel::config
