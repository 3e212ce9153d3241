// Fixtures shared by the configuration tests: a rich authored configuration that touches
// every section, and helpers that rewrite JSON without changing its meaning.
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace kernel::config::testing {

// Every section given, catalogs with parameters, capability grants and contracts.
inline constexpr std::string_view kRichConfig = R"json({
 "artifact_set_binding": {"artifact_set_digest": "sha256:ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
                          "lineage_root_digest": "sha256:0000000000000000000000000000000000000000000000000000000000000000"},
 "execution_policy": {"max_context_tokens": 64000, "max_turns": 40, "max_total_tokens": "2000000", "max_wall_ms": "600000",
                      "criteria_gate_enabled": false, "repeat_fuse": {"enabled": true, "deny_after": 3, "terminate_after": 6},
                      "entropy_watch": {"enabled": true, "threshold_ppm": 600000, "hysteresis_ppm": 50000, "cooldown_turns": 2, "notify_model": true}},
 "governance_policy": {"default_action": "deny", "hide_denied_tools": true, "vetoed_tools": ["rm"],
                       "rules": [{"tool_pattern": "read_*", "action": "allow"}, {"tool_pattern": "*_admin", "action": {"ask_user": null}}],
                       "rate_limits": [{"tool": "search", "max_calls": 10, "window_ms": "60000"}],
                       "constraints": [{"kind": "required", "tool": "search", "param_path": "query"},
                                       {"tool": "search", "param_path": "mode", "kind": "enum", "values": ["fast", "deep"]},
                                       {"kind": "range", "tool": "search", "param_path": "limit", "min_micros": -1000000, "max_micros": 50000000}]},
 "scheduler_policy": {"critical_path_weight": 500, "deadline_weight": 7},
 "resource_quota": {"max_concurrent_subagents": 2, "max_total_subagents": 6, "max_spawn_depth": 2, "max_workflow_nodes": 30,
                    "memory_writes_per_window": {"max_events": 5, "window_ms": "1000"}},
 "budget_grant": {"reservation_id": "res-1", "tokens": "500000", "subagents": 4},
 "signal_policy": {"queue_max": 32, "ttl_ms": "30000", "deadline_escalation": true},
 "context_policy": {"pressure_thresholds_ppm": {"snip": 600000, "micro": 700000, "collapse": 800000, "auto": 900000, "renewal": 950000},
                    "target_after_compress_ppm": 500000, "preserve_recent_turns": 3, "knowledge_budget_ppm": 200000,
                    "prompt_budget": {"prompt_overhead_tokens": 1000, "output_reserve_tokens": 4000, "safety_margin_tokens": 500}},
 "recovery_policy": {"provider_recovery_attempts": 3, "tail_bounds": {"soft_records": "100", "hard_records": "400"}},
 "payload_policy": {"inline_threshold_bytes": 8192, "preview_bytes": 512},
 "kernel_limits": {"max_input_bytes": 1048576, "max_json_depth": 48, "max_collection_entries": 4096,
                   "collection_limits": {"tool_catalog": 64, "governance_rules": 32}},
 "memory_access": {"binding_id": "mem-1", "capabilities": {"read": true, "write": true}},
 "memory_policy": {"retrieval_top_k": 8, "promotion_recall_threshold": "3"},
 "tool_catalog": [{"name": "search", "description": "Search the corpus",
                   "parameters": {"type": "object", "properties": {"query": {"type": "string"}, "limit": {"type": "integer"}}, "required": ["query"]}},
                  {"name": "read_file", "parameters": {"type": "object", "properties": {"path": {"type": "string"}}}},
                  {"name": "rm"}],
 "skill_catalog": [{"name": "research", "description": "Dig deep", "when_to_use": "open questions", "allowed_tools": ["search", "read_file"],
                    "capability_grants": [{"id": "cap-1", "kind": "tool", "resource": "search", "actions": ["invoke", "cancel"],
                                           "constraints": ["z", "a"], "lease": {"expires_at_turn": 9}, "delegatable": true, "issuer": "host"},
                                          {"id": "cap-2", "kind": "mcp_server", "resource": "*", "actions": [], "constraints": [],
                                           "lease": null, "delegatable": false, "issuer": "host", "extra": 1}],
                    "effort": 4, "estimated_tokens": 20000},
                   {"name": "tidy"}],
 "verification_contracts": [{"contract_id": "c1", "phases": [{"phase_id": "draft", "unlocks": ["search"]}, {"phase_id": "final", "unlocks": ["research"]}]},
                            {"contract_id": "c2", "phases": [{"phase_id": "only"}]}],
 "feature_policy": {"memory_enabled": true, "knowledge_enabled": true, "plan_tool_enabled": true, "stable_core_tool_ids": ["search"]},
 "host_effect_support": {"supported": ["call_provider", "execute_tools", "request_approval", "spawn_tasks", "preempt_tasks",
                                       "persist_memory", "query_memory", "archive_page_out", "load_payload", {"evaluate_milestone": {}}]}
})json";

// Writes `n` as compact JSON with the members of every object in a random order.
inline void write_shuffled(const json::Node& n, std::mt19937& rng, std::string& out) {
  // Members are gathered as pointers so the shuffle reorders them without copying nodes; nested
  // objects are shuffled recursively with the same generator, so one seed fixes the whole output.
  if (n.kind == json::Kind::Map) {
    std::vector<const json::Member*> members;
    for (const json::Member& m : n.map()) members.push_back(&m);
    std::shuffle(members.begin(), members.end(), rng);
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      // A comma goes before every member except the first.
      if (i) out += ',';
      // Keys are escaped again on output, so a parsed key with special characters still
      // round-trips as valid JSON.
      json::write_json_string(members[i]->key, out);
      out += ':';
      write_shuffled(members[i]->value, rng, out);
    }
    out += '}';
  } else if (n.kind == json::Kind::Seq) {
    out += '[';
    bool first = true;
    for (const json::Node& item : n.seq()) {
      if (!first) out += ',';
      first = false;
      write_shuffled(item, rng, out);
    }
    out += ']';
  } else {
    // Scalars are written compactly without any change.
    json::write_compact(n, out);
  }
}

// Parses into a local arena and finishes writing before the arena is destroyed. If the text does
// not parse, it is returned unchanged, so the caller still sees the original parse failure. For a
// given seed and standard library, the output is reproducible.
inline std::string shuffled(std::string_view text, std::uint32_t seed) {
  json::Arena arena;
  auto n = json::parse(text, arena, json::Form::Content);
  if (!n.ok()) return std::string(text);
  std::mt19937 rng(seed);
  std::string out;
  write_shuffled(*n, rng, out);
  return out;
}

}  // namespace kernel::config::testing

#include "config/resolved.hpp"

namespace kernel::config::testing {

// Resolved configurations that resolution would refuse but that decode: journals and
// checkpoints come from host storage, so consumers must not rely on these invariants.
inline std::vector<ResolvedOperationConfig> invariant_breaking_configs() {
  // Each entry starts from the baseline and applies exactly one edit, so every config differs from
  // the baseline only in the fields that edit sets.
  std::vector<ResolvedOperationConfig> out;
  auto add = [&](auto&& edit) {
    ResolvedOperationConfig c = baseline_config();
    edit(c);
    out.push_back(std::move(c));
  };
  // Zero signal queue capacity.
  add([](ResolvedOperationConfig& c) { c.signal_policy.queue_max = 0; });
  add([](ResolvedOperationConfig& c) { c.execution_policy.max_context_tokens = 0; });
  add([](ResolvedOperationConfig& c) { c.execution_policy.max_turns = 0; });
  // First an uneven pair of payload sizes, then both sizes zero.
  add([](ResolvedOperationConfig& c) { c.payload_policy = {16, 4096}; });
  add([](ResolvedOperationConfig& c) { c.payload_policy = {0, 0}; });
  // Per the field order shown in the written form above, soft_records 9 exceeds hard_records 0,
  // and soft_bytes 9 exceeds hard_bytes 0.
  add([](ResolvedOperationConfig& c) { c.recovery_policy.tail_bounds = {9, 0, 9, 0}; });
  add([](ResolvedOperationConfig& c) { c.recovery_policy.provider_recovery_attempts = 255; });
  add([](ResolvedOperationConfig& c) {
    // Pressure thresholds that are out of order, include a repeated 800000, a zero, and the full
    // million ppm, together with no preserved turns.
    c.context_policy.pressure_thresholds_ppm = {wire::Ppm{900000}, wire::Ppm{800000}, wire::Ppm{800000},
                                                wire::Ppm{0}, wire::Ppm{1000000}};
    c.context_policy.preserve_recent_turns = 0;
    // Each prompt budget member is 4294967295, so any sum of two of them overflows 32 bits.
    c.context_policy.prompt_budget = {4294967295u, 4294967295u, 4294967295u};
  });
  // The fuse is enabled with zero counts, then with 9 and 3, where the second count is below the
  // first.
  add([](ResolvedOperationConfig& c) { c.execution_policy.repeat_fuse = {true, 0, 0}; });
  add([](ResolvedOperationConfig& c) { c.execution_policy.repeat_fuse = {true, 9, 3}; });
  add([](ResolvedOperationConfig& c) {
    // Entropy watch is enabled with a zero threshold and a hysteresis of the full million ppm.
    c.execution_policy.entropy_watch.enabled = true;
    c.execution_policy.entropy_watch.hysteresis_ppm = wire::Ppm{1000000};
    c.execution_policy.entropy_watch.threshold_ppm = wire::Ppm{0};
  });
  add([](ResolvedOperationConfig& c) {
    // The same host effect kind is listed twice.
    c.host_effect_support.supported = {wire::HostEffectKind::CallProvider, wire::HostEffectKind::CallProvider};
  });
  add([](ResolvedOperationConfig& c) {
    // Zero kernel limits, with one collection limit at the uint32 maximum, and a memory policy
    // made of zeros.
    c.kernel_limits = {0, 0, 0, ResolvedCollectionLimits{4294967295u, 0, 0, 0, 0, 0}};
    c.memory_policy = {0, 0, true, 0, 0, std::uint64_t{0}};
  });
  add([](ResolvedOperationConfig& c) {
    // Duplicate empty tool names, and identical skills allowing a tool the catalog does not
    // contain. Contracts share an id, one has no phases, another has a nameless phase unlocking an
    // unknown "x", and the stable core ids name no catalog tool.
    c.tool_catalog = {ToolSchema{"", "", {}}, ToolSchema{"", "", {}}};
    SkillMetadata s;
    s.allowed_tools = {"missing"};
    s.effort = 0;
    c.skill_catalog = {s, s};
    c.verification_contracts = {VerificationContract{"c", {}}, VerificationContract{"c", {MilestonePhase{"", {"x"}}}}};
    c.feature_policy.stable_core_tool_ids = {"", "nowhere"};
    c.feature_policy.memory_enabled = true;
  });
  add([](ResolvedOperationConfig& c) {
    // The first quota count exceeds the second, and the budget grant has an empty reservation id
    // and zero amounts. Zero timeouts, nameless rules and rate limits, and an empty vetoed name
    // are added. The range constraint has min 5 above max -5, another range has neither bound, and
    // an enum constraint has no values.
    c.resource_quota = {5, 1, 0, 0, RateWindow{0, 0}};
    c.budget_grant = BudgetGrant{"", 0, 0, 0};
    c.signal_policy.ttl_ms = 0;
    c.execution_policy.max_wall_ms = 0;
    c.governance_policy.rules = {PolicyRule{"", PolicyAction::AskUser}};
    c.governance_policy.rate_limits = {RateLimitSpec{"", 0, 0}};
    c.governance_policy.constraints = {ParamConstraint{RangeParam{"", "", 5, -5}}, ParamConstraint{EnumParam{"t", "p", {}}},
                                       ParamConstraint{RangeParam{"t", "p", std::nullopt, std::nullopt}}};
    c.governance_policy.vetoed_tools = {""};
  });
  return out;
}

}  // namespace kernel::config::testing
