/*
 * Checks that the authored configuration types decode from JSON content with the expected refusals
 * and re-encode to the expected text. Most cases go through check_content, which pairs an input
 * with either its re-encoding or "!" followed by the refusal text. doc and doc_outcome do the same
 * for whole OperationConfig documents. The cases cover object and positional-array forms, unknown,
 * duplicate and missing fields, integer ranges, u64 decimal strings, ppm bounds, tagged enums and
 * nesting limits. One test calls require_host_support directly to check the unsupported_effect
 * refusal wording.
 */
#include "config/authored.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/test_support.hpp"

namespace kernel::config {
namespace {

using types::testing::check_content;
using types::testing::Row;

// Smallest valid host_effect_support member, needed in every OperationConfig document because it
// is the one required section.
constexpr std::string_view kHes = R"("host_effect_support":{"supported":["call_provider"]})";

// Builds an object from members plus kHes, adding a comma only when members is non-empty. For
// example, doc("") gives {kHes} and doc(R"("a":1)") gives {"a":1,kHes}.
std::string doc(std::string_view members) {
  std::string s = "{";
  s += members;
  if (!members.empty()) s += ",";
  s += kHes;
  s += "}";
  return s;
}

// "ok" or "!" and the refusal, decoding a whole document.
std::string doc_outcome(std::string_view text) {
  // The "!" prefix follows the same refusal convention as check_content, so expectations read
  // alike in both helpers.
  auto r = types::testing::via_content<OperationConfig>(text);
  return r.ok() ? "ok" : "!" + r.error().text();
}

TEST(OperationConfigDecode, TopLevel) {
  // The unknown-field refusal lists every accepted key in declaration order, so this string must
  // track OperationConfig's members.
  const std::string all_keys =
      "one of `artifact_set_binding`, `execution_policy`, `governance_policy`, `scheduler_policy`, `resource_quota`, "
      "`budget_grant`, `signal_policy`, `context_policy`, `recovery_policy`, `payload_policy`, `kernel_limits`, "
      "`memory_access`, `memory_policy`, `tool_catalog`, `skill_catalog`, `verification_contracts`, "
      "`feature_policy`, `host_effect_support`";
  struct Case {
    std::string in;
    std::string out;
  };
  // A duplicate key is refused before the second value's type is checked. With execution_policy 5
  // and zzz, the type error on the first member is reported, and neither the unknown key nor the
  // missing host_effect_support is. In array form, nulls fill optional sections and [] fills the
  // catalog positions. The short-array length 17 is the index of host_effect_support, the first
  // required position. An over-long array gives a differently worded refusal with its own length,
  // 19.
  const Case cases[] = {
      {doc(""), "ok"},
      {"{}", "!missing field `host_effect_support`"},
      {"null", "!invalid type: null, expected struct OperationConfig"},
      {R"("x")", "!invalid type: string \"x\", expected struct OperationConfig"},
      {doc(R"("Execution_policy":{})"), "!unknown field `Execution_policy`, expected " + all_keys},
      {doc(R"("execution_policy":null,"execution_policy":5)"), "!duplicate field `execution_policy`"},
      {doc(R"("tool_catalog":null)"), "!invalid type: null, expected a sequence"},
      {doc(R"("tool_catalog":{})"), "!invalid type: map, expected a sequence"},
      {R"({"host_effect_support":null})", "!invalid type: null, expected struct HostEffectSupport"},
      {R"({"execution_policy":5,"zzz":1})", "!invalid type: integer `5`, expected struct ExecutionPolicy"},
      // Every short array reports the last position; a long one its length.
      {"[]", "!invalid length 17, expected struct OperationConfig with 18 elements"},
      {"[null,null,null]", "!invalid length 17, expected struct OperationConfig with 18 elements"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,[],[],[],null,{"supported":[]}])", "ok"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,[],[],[],null,{"supported":[]},1])",
       "!invalid length 19, expected 18 elements in sequence"},
  };
  // Streaming the input makes a failing case identify itself.
  for (const Case& c : cases) EXPECT_EQ(doc_outcome(c.in), c.out) << c.in;
}

TEST(OperationConfigDecode, ConfigureOperationPayload) {
  // [1,2] reports the first element's type before the extra length. In the last case the inner
  // config decodes host_effect_support from the positional [[]] (an empty supported list), so only
  // the second element remains to be refused as too long.
  check_content<ConfigureOperation>({
      {R"({"config":{"host_effect_support":{"supported":[]}},"x":1})", "!unknown field `x`, expected `config`"},
      {R"({})", "!missing field `config`"},
      {R"([])", "!invalid length 0, expected struct ConfigureOperation with 1 element"},
      {R"([1,2])", "!invalid type: integer `1`, expected struct OperationConfig"},
      {R"([{"host_effect_support":[[]]},2])", "!invalid length 2, expected 1 element in sequence"},
  });
}

TEST(OperationConfigDecode, ExecutionAndKernelLimits) {
  // Round trips show u64 fields re-encoded as decimal strings and unset fields dropped, so []
  // prints as {}. In the eight-element array each of the seven positions holds a valid value ("3"
  // is the u64 max_total_tokens, true is criteria_gate_enabled), so only the surplus eighth
  // element is refused.
  check_content<ExecutionPolicy>({
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"max_total_tokens":"1000000"})", R"({"max_total_tokens":"1000000"})"},
      {R"({"max_total_tokens":1000000})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 1000000"},
      {R"({"max_total_tokens":"01000"})",
       "!wire scalar rejected: u64 decimal string must not have leading zeros, got \"01000\""},
      {R"({"max_turns":25.0})", "!invalid type: floating point `25.0`, expected u32"},
      {R"({"max_turns":"25"})", "!invalid type: string \"25\", expected u32"},
      {R"({"max_turns":-1})", "!invalid value: integer `-1`, expected u32"},
      {R"({"max_turns":4294967296})", "!invalid value: integer `4294967296`, expected u32"},
      {R"({"max_turns":0,"max_wall_ms":"0"})", R"({"max_turns":0,"max_wall_ms":"0"})"},
      {R"({"entropy_watch":{"threshold_ppm":1000001}})", "!wire scalar rejected: ratio 1000001 ppm exceeds 1.0 (1000000 ppm)"},
      {R"({"entropy_watch":{"threshold_ppm":0.5}})",
       "!wire scalar rejected: policy ratios are fixed-point parts-per-million integers, got the float 0.5"},
      {R"({"repeat_fuse":[true,3]})", R"({"repeat_fuse":{"enabled":true,"deny_after":3}})"},
      {R"({"repeat_fuse":[true,3,4,5]})", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"entropy_watch":{"threshold":1}})",
       "!unknown field `threshold`, expected one of `enabled`, `threshold_ppm`, `hysteresis_ppm`, `cooldown_turns`, "
       "`notify_model`"},
      {R"({"repeat_fuse":null,"repeat_fuse":{}})", "!duplicate field `repeat_fuse`"},
      {R"({"criteria_gate_enabled":"true"})", "!invalid type: string \"true\", expected a boolean"},
      {R"([1,2,"3",null,true,null,null,8])", "!invalid length 8, expected 7 elements in sequence"},
  });
  // Pins the u16 boundary of max_json_depth and the exact collection_limits key names.
  check_content<KernelLimits>({
      {R"({"max_json_depth":65536})", "!invalid value: integer `65536`, expected u16"},
      {R"({"max_json_depth":65535})", R"({"max_json_depth":65535})"},
      {R"({"collection_limits":{"tools":1}})",
       "!unknown field `tools`, expected one of `tool_catalog`, `skill_catalog`, `knowledge_entries`, "
       "`initial_messages`, `capability_grants`, `governance_rules`"},
  });
}

TEST(OperationConfigDecode, Governance) {
  // Covers the three value forms of PolicyAction, positional PolicyRule pairs and the internally
  // tagged ParamConstraint. A constraint array puts kind first, so ["range","t","p"] fills tool
  // and param_path. ["required","t","p","q"] leaves three elements for a two-field variant, and
  // [[]] lacks the tag, so it is refused as missing kind. 9223372036854775808 is one past the
  // largest i64, so min_micros refuses it.
  check_content<GovernancePolicy>({
      {"{}", R"({})"},
      {"[null,[],[],[],[],null]", R"({})"},
      {"[null,[],[],[],[],null,1]", "!invalid length 7, expected 6 elements in sequence"},
      {R"({"rules":null})", "!invalid type: null, expected a sequence"},
      {R"({"default_action":null,"hide_denied_tools":null})", R"({})"},
      {R"({"default_action":"deny","default_action":7})", "!duplicate field `default_action`"},
      {R"({"rule":[]})",
       "!unknown field `rule`, expected one of `default_action`, `rules`, `vetoed_tools`, `rate_limits`, "
       "`constraints`, `hide_denied_tools`"},
      {R"({"default_action":"Allow"})", "!unknown variant `Allow`, expected one of `allow`, `deny`, `ask_user`"},
      {R"({"default_action":{"deny":null}})", R"({"default_action":"deny"})"},
      {R"({"default_action":{"deny":{}}})", R"({"default_action":"deny"})"},
      {R"({"default_action":{"deny":1}})", "!invalid type: integer `1`, expected unit"},
      {R"({"default_action":{}})", "!invalid value: map, expected map with a single key"},
      {R"({"default_action":{"deny":null,"allow":null}})", "!invalid value: map, expected map with a single key"},
      {R"({"default_action":true})", "!invalid type: boolean `true`, expected string or map"},
      {R"({"rules":[["*","ask_user"]]})",
       R"({"rules":[{"tool_pattern":"*","action":"ask_user"}]})"},
      {R"({"rules":[["*"]]})", "!invalid length 1, expected struct PolicyRule with 2 elements"},
      {R"({"rules":[["*","deny","x"]]})", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"rules":[{"action":"deny"}]})", "!missing field `tool_pattern`"},
      {R"({"rules":[{"tool_pattern":"a"}]})", "!missing field `action`"},
      {R"({"rules":[{"tool_pattern":"a","action":"deny","note":1}]})", "!unknown field `note`, expected `tool_pattern` or `action`"},
      {R"({"rules":[{"tool_pattern":"a","action":null}]})", "!invalid type: null, expected string or map"},
      {R"({"rate_limits":[{"tool":"t","max_calls":1,"window_ms":60000}]})",
       "!wire scalar rejected: u64 must be a decimal string, got the JSON number 60000"},
      {R"({"rate_limits":[{"tool":"t","max_calls":-1,"window_ms":"1"}]})", "!invalid value: integer `-1`, expected u32"},
      {R"({"constraints":[{"tool":"t","param_path":"p","kind":"required"}]})",
       R"({"constraints":[{"kind":"required","tool":"t","param_path":"p"}]})"},
      {R"({"constraints":[{"kind":1,"tool":"t","param_path":"p","values":[]}]})",
       R"({"constraints":[{"kind":"enum","tool":"t","param_path":"p","values":[]}]})"},
      {R"({"constraints":[{"kind":3}]})", "!invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"constraints":[{"kind":"Range"}]})", "!unknown variant `Range`, expected one of `required`, `enum`, `range`"},
      {R"({"constraints":[{"tool":"t"}]})", "!missing field `kind`"},
      {R"({"constraints":[{"kind":"range","kind":"range"}]})", "!duplicate field `kind`"},
      {R"({"constraints":[{"kind":"required","tool":"t","param_path":"p","values":[]}]})",
       "!unknown field `values`, expected `tool` or `param_path`"},
      {R"({"constraints":[["required","t","p","q"]]})", "!invalid length 3, expected 2 elements in sequence"},
      {R"({"constraints":[[]]})", "!missing field `kind`"},
      {R"({"constraints":[null]})", "!invalid type: null, expected internally tagged enum ParamConstraint"},
      {R"({"constraints":[["range","t","p"]]})",
       R"({"constraints":[{"kind":"range","tool":"t","param_path":"p"}]})"},
      {R"({"constraints":[{"kind":"range","tool":"t","param_path":"p","min_micros":9223372036854775808}]})",
       "!invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"constraints":[{"kind":"range","tool":"t","param_path":"p","min_micros":1.5}]})",
       "!invalid type: floating point `1.5`, expected i64"},
      {R"({"constraints":[{"kind":"enum","tool":"t","param_path":"p","values":[1]}]})",
       "!invalid type: integer `1`, expected a string"},
  });
}

TEST(OperationConfigDecode, QuotaGrantSignal) {
  // queue_max is the one required signal field, so a lone ttl_ms is refused as missing it and [8]
  // is the shortest valid array. The duplicate queue_max is caught even though its second value is
  // not a number.
  check_content<SignalPolicy>({
      {R"({"queue_max":8})", R"({"queue_max":8})"},
      {R"({"ttl_ms":"500"})", "!missing field `queue_max`"},
      {R"({"queue_max":8,"ttl_ms":500})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 500"},
      {R"([8])", R"({"queue_max":8})"},
      {R"([])", "!invalid length 0, expected struct SignalPolicy with 3 elements"},
      {R"([8,null,true,1])", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"queue_max":8,"queue_max":"x"})", "!duplicate field `queue_max`"},
      {R"({"q":8})", "!unknown field `q`, expected one of `queue_max`, `ttl_ms`, `deadline_escalation`"},
  });
  // Once memory_writes_per_window is present, both RateWindow fields are required; null leaves the
  // window unset.
  check_content<ResourceQuota>({
      {"[]", "{}"},
      {R"({"memory_writes_per_window":null})", "{}"},
      {R"({"memory_writes_per_window":{"max_events":5}})", "!missing field `window_ms`"},
      {R"({"memory_writes_per_window":[5]})", "!invalid length 1, expected struct RateWindow with 2 elements"},
      {R"({"memory_writes_per_window":{"window_ms":"1"}})", "!missing field `max_events`"},
  });
  // reservation_id is required but may be empty here. In ["r",null,2] the null second position
  // stays unset and the third lands in subagents.
  check_content<BudgetGrant>({
      {R"({"reservation_id":""})", R"({"reservation_id":""})"},
      {R"({"tokens":"100"})", "!missing field `reservation_id`"},
      {R"({"reservation_id":"r","tokens":100})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 100"},
      {"[]", "!invalid length 0, expected struct BudgetGrant with 4 elements"},
      {R"(["r",null,2])", R"({"reservation_id":"r","subagents":2})"},
  });
}

TEST(OperationConfigDecode, ContextRecoveryPayload) {
  // Nested records such as the thresholds and the prompt budget must be complete, and a negative
  // ppm gets its own refusal.
  check_content<ContextPolicy>({
      {"[]", "{}"},
      {R"({"pressure_thresholds_ppm":{"snip":700000,"micro":800000}})", "!missing field `collapse`"},
      {R"({"pressure_thresholds_ppm":[1,2,3,4]})", "!invalid length 4, expected struct PressureThresholds with 5 elements"},
      {R"({"target_after_compress_ppm":-1})", "!wire scalar rejected: ppm must not be negative, got -1"},
      {R"({"target_after_compress_ppm":null})", "{}"},
      {R"({"prompt_budget":{"prompt_overhead_tokens":100,"output_reserve_tokens":200}})",
       "!missing field `safety_margin_tokens`"},
      {R"({"collapse_old_assistant_narration":"no"})", "!invalid type: string \"no\", expected a boolean"},
  });
  // [1,1,{},4] is refused for its fourth element even though the first three decode as two u8
  // counts and an empty tail_bounds.
  check_content<RecoveryPolicy>({
      {R"({"provider_recovery_attempts":256})", "!invalid value: integer `256`, expected u8"},
      {R"({"tail_bounds":{"soft_records":512}})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 512"},
      {R"({"tail_bounds":{"soft_records":"512"}})", R"({"tail_bounds":{"soft_records":"512"}})"},
      {R"({"tail_bounds":{}})", R"({"tail_bounds":{}})"},
      {R"([1,1,{},4])", "!invalid length 4, expected 3 elements in sequence"},
      {R"({"x":1})",
       "!unknown field `x`, expected one of `provider_recovery_attempts`, `output_recovery_attempts`, `tail_bounds`"},
  });
  // Decoding does not refuse a zero preview_bytes.
  check_content<PayloadPolicy>({
      {R"({"preview_bytes":0})", R"({"preview_bytes":0})"},
      {R"({"x":1})", "!unknown field `x`, expected `inline_threshold_bytes` or `preview_bytes`"},
  });
}

TEST(OperationConfigDecode, BindingsAndSupport) {
  // The 64 uppercase hex digits in ok_in re-encode as the lowercase ok_out, and the one-element
  // array form gives the same binding.
  const std::string upper = "sha256:" + std::string(64, 'A');
  const std::string lower = "sha256:" + std::string(64, 'a');
  const std::string ok_in = R"({"artifact_set_digest":")" + upper + "\"}";
  const std::string ok_out = R"({"artifact_set_digest":")" + lower + "\"}";
  const std::string arr_in = "[\"" + lower + "\"]";
  // [] is refused naming three positions, while [1,2,3,4] is refused on the first element's type
  // before any length check.
  check_content<ArtifactSetBinding>({
      {ok_in, ok_out},
      {arr_in, ok_out},
      {R"({"artifact_set_digest":"SHA256:00"})", "!invalid content digest: SHA256:00"},
      {R"({"artifact_set_digest":null})", "!invalid type: null, expected a string"},
      {"[]", "!invalid length 0, expected struct ArtifactSetBinding with 3 elements"},
      {"[1,2,3,4]", "!invalid type: integer `1`, expected a string"},
  });
  // capabilities also decodes positionally, with [true] setting read. An empty binding id is
  // refused while decoding, with its own message.
  check_content<MemoryAccessBinding>({
      {R"({"binding_id":"m","capabilities":{}})", R"({"binding_id":"m","capabilities":{}})"},
      {R"({"binding_id":"m","capabilities":[true]})", R"({"binding_id":"m","capabilities":{"read":true}})"},
      {R"({"binding_id":"m","capabilities":{"read":null}})", "!invalid type: null, expected a boolean"},
      {R"({"binding_id":"m"})", "!missing field `capabilities`"},
      {R"({})", "!missing field `binding_id`"},
      {R"({"binding_id":"","capabilities":{}})", "!wire scalar rejected: memory binding id must not be empty"},
      {R"({"binding_id":true,"capabilities":{}})", "!invalid type: boolean `true`, expected a non-empty memory binding id string"},
  });
  check_content<MemoryPolicy>({
      {"[]", "{}"},
      {R"({"retrieval_top_k":5.0})", "!invalid type: floating point `5.0`, expected u32"},
      {R"({"promotion_recall_threshold":3})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 3"},
      {R"({"promotion_recall_threshold":"3"})", R"({"promotion_recall_threshold":"3"})"},
  });
  // Empty ids pass decoding, but non-string entries are refused.
  check_content<FeaturePolicy>({
      {R"({"stable_core_tool_ids":[""]})", R"({"stable_core_tool_ids":[""]})"},
      {R"({"stable_core_tool_ids":[1]})", "!invalid type: integer `1`, expected a string"},
  });
  // Effect kinds take a bare name or a one-key map with null or {}, and re-encode as bare names.
  // Duplicates are kept rather than merged.
  check_content<HostEffectSupport>({
      {R"({"supported":["call_provider",{"execute_tools":null},{"load_payload":{}}]})",
       R"({"supported":["call_provider","execute_tools","load_payload"]})"},
      {R"({"supported":[{"execute_tools":null,"load_payload":null}]})", "!invalid value: map, expected map with a single key"},
      {R"({"supported":["call_provider","call_provider"]})", R"({"supported":["call_provider","call_provider"]})"},
      {R"({})", "!missing field `supported`"},
      {R"({"supported":null})", "!invalid type: null, expected a sequence"},
  });
}

// The one host-support check: a declared kind passes, an undeclared one is refused as
// unsupported_effect, naming the kind and what is refused (the transition being planned,
// or one effect of a planned step).
TEST(HostEffectSupport, RequireHostSupport) {
  // Only CallProvider and SpawnTasks are declared, so ExecuteTools and EvaluateMilestone exercise
  // the refusal.
  HostEffectSupport support;
  support.supported = {wire::HostEffectKind::CallProvider, wire::HostEffectKind::SpawnTasks};
  const std::string effect_id = "op:step:3:effect:0";
  struct Case {
    wire::HostEffectKind kind;
    // nullptr selects the wording about the planned transition; a pointer to an effect id names
    // that effect instead.
    const std::string* effect_id;
    std::string refusal;  // empty: supported
  };
  const std::vector<Case> cases = {
      {wire::HostEffectKind::CallProvider, nullptr, ""},
      {wire::HostEffectKind::SpawnTasks, &effect_id, ""},
      {wire::HostEffectKind::ExecuteTools, nullptr,
       "this operation's host does not declare support for execute_tools effects, so the transition that would "
       "publish one is refused before anything moves"},
      {wire::HostEffectKind::EvaluateMilestone, &effect_id,
       "this operation's host does not declare support for evaluate_milestone effects, so effect "
       "op:step:3:effect:0 is refused before emission"},
  };
  for (const Case& c : cases) {
    // Supported kinds pass whether or not an effect id is given.
    auto r = require_host_support(support, c.kind, c.effect_id);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << wire::wire_name(c.kind);
      continue;
    }
    // ASSERT ends the test before error() would be read from a successful result.
    ASSERT_FALSE(r.ok()) << wire::wire_name(c.kind);
    EXPECT_EQ(r.error().code, wire::KernelErrorCode::UnsupportedEffect);
    EXPECT_EQ(r.error().message, c.refusal);
  }
}

TEST(OperationConfigDecode, Catalogs) {
  // deep wraps the scalar 1 in 64 arrays, and nums holds 1025 entries, one past the 1024 bound.
  // Both are placed inside a tool's parameters, where the catalog decode refuses them for nesting
  // and width.
  std::string deep = "1";
  for (int i = 0; i < 64; ++i) deep = "[" + deep + "]";
  std::string nums = "[";
  for (int i = 0; i < 1025; ++i) nums += (i ? ",1" : "1");
  nums += "]";
  const std::string deep_tool = R"([{"name":"t","parameters":)" + deep + "}]";
  const std::string wide_tool = R"([{"name":"t","parameters":)" + nums + "}]";
  // Parameters re-encode with keys sorted, so {"b":1,"a":[2]} prints as {"a":[2],"b":1}. A null
  // parameters is dropped, while a null description is refused.
  check_content<std::vector<ToolSchema>>({
      {"[]", "[]"},
      {"null", "!invalid type: null, expected a sequence"},
      {R"([{"name":"t"}])", R"([{"name":"t"}])"},
      {R"([["t"]])", R"([{"name":"t"}])"},
      {R"([[]])", "!invalid length 0, expected struct ToolSchema with 3 elements"},
      {R"([["t","d",null,1]])", "!invalid length 4, expected 3 elements in sequence"},
      {R"([{"name":"t","description":null}])", "!invalid type: null, expected a string"},
      {R"([{"name":"t","parameters":null}])", R"([{"name":"t"}])"},
      {R"([{"name":"t","parameters":{"b":1,"a":[2]}}])", R"([{"name":"t","parameters":{"a":[2],"b":1}}])"},
      {deep_tool, "!wire scalar rejected: payload nests deeper than 64"},
      {wide_tool, "!wire scalar rejected: payload container has 1025 entries; the bound is 1024"},
      {R"([{"name":"t","Name":"u"}])", "!unknown field `Name`, expected one of `name`, `description`, `parameters`"},
  });
  // A null optional string such as when_to_use is dropped, but a null list such as allowed_tools
  // is refused. effort is u8, so 256 fails.
  check_content<std::vector<SkillMetadata>>({
      {R"([{"name":"s"}])", R"([{"name":"s"}])"},
      {R"([{"name":"s","effort":9}])", R"([{"name":"s","effort":9}])"},
      {R"([{"name":"s","effort":256}])", "!invalid value: integer `256`, expected u8"},
      {R"([{"name":"s","estimated_tokens":-1}])", "!invalid value: integer `-1`, expected u32"},
      {R"([{"name":"s","allowed_tools":null}])", "!invalid type: null, expected a sequence"},
      {R"([{"name":"s","when_to_use":null}])", R"([{"name":"s"}])"},
      {R"([{"name":"s","name":"t"}])", "!duplicate field `name`"},
  });
  // phases is required even when empty, and each phase needs a phase_id.
  check_content<std::vector<VerificationContract>>({
      {R"([{"contract_id":"c"}])", "!missing field `phases`"},
      {R"([{"contract_id":"c","phases":[]}])", R"([{"contract_id":"c","phases":[]}])"},
      {R"([["c"]])", "!invalid length 1, expected struct VerificationContract with 2 elements"},
      {R"([{"contract_id":"c","phases":[{"phase_id":"p"}]}])", R"([{"contract_id":"c","phases":[{"phase_id":"p"}]}])"},
      {R"([{"contract_id":"c","phases":[{"unlocks":[]}]}])", "!missing field `phase_id`"},
  });
}

TEST(OperationConfigDecode, LivePatch) {
  // The refusal on the numeric expected_revision comes before the empty patch is examined.
  check_content<ApplyPolicyPatchCommand>({
      {R"({"expected_revision":"0","patch":{"kind":"replace_signal_policy","policy":{"queue_max":1}}})",
       R"({"expected_revision":"0","patch":{"kind":"replace_signal_policy","policy":{"queue_max":1}}})"},
      {R"({"expected_revision":0,"patch":{}})", "!wire scalar rejected: u64 must be a decimal string, got the JSON number 0"},
      {R"({"revision":"0"})", "!unknown field `revision`, expected `expected_revision` or `patch`"},
      {R"(["1"])", "!invalid length 1, expected struct ApplyPolicyPatchCommand with 2 elements"},
  });
  // In array form the kind comes first and is not counted in the reported length:
  // ["replace_governance_policy"] has zero elements for its one policy field, and the six-element
  // tighten array has five for four caps. A numeric kind 0 selects replace_signal_policy, which
  // then needs policy.
  check_content<LivePolicyPatch>({
      {"5", "!invalid type: integer `5`, expected internally tagged enum LivePolicyPatch"},
      {"{}", "!missing field `kind`"},
      {"[]", "!missing field `kind`"},
      {R"({"kind":"replace_x"})",
       "!unknown variant `replace_x`, expected one of `replace_signal_policy`, `replace_governance_policy`, "
       "`tighten_resource_quota`, `replace_recovery_policy`"},
      {R"({"kind":4})", "!invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"kind":0})", "!missing field `policy`"},
      {R"({"kind":0,"policy":null})", "!invalid type: null, expected struct SignalPolicy"},
      {R"({"kind":"replace_signal_policy","policy":{"queue_max":1},"x":1})", "!unknown field `x`, expected `policy`"},
      {R"(["replace_governance_policy"])", "!invalid length 0, expected struct ReplaceGovernancePolicy with 1 element"},
      {R"(["tighten_resource_quota",1,2])", R"({"kind":"tighten_resource_quota","max_concurrent_subagents":1,"max_total_subagents":2})"},
      {R"(["tighten_resource_quota",1,2,3,4,5])", "!invalid length 5, expected 4 elements in sequence"},
      {R"({"kind":"tighten_resource_quota","max_total_subagents":4294967296})",
       "!invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"tighten_resource_quota","memory_writes_per_window":null})",
       "!unknown field `memory_writes_per_window`, expected one of `max_concurrent_subagents`, `max_total_subagents`, "
       "`max_spawn_depth`, `max_workflow_nodes`"},
  });
}

}  // namespace
}  // namespace kernel::config
