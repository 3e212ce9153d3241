#include "config/resolved.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

namespace kernel::config {
namespace {

std::string canonical(const ResolvedOperationConfig& c) {
  std::string out;
  auto r = c.write_canonical(out);
  EXPECT_TRUE(r.ok());
  return out;
}

// The baseline with the smallest support list: 17 members, kernel limits from the
// absolute limits, every absent value in its fixed form.
const std::string kBaselineGolden =
    R"json({"budget_grant":null,"context_policy":{"collapse_old_assistant_narration":true,"idle_micro_compact_minutes":60,"knowledge_budget_ppm":250000,"preserve_recent_turns":2,"pressure_thresholds_ppm":{"auto":950000,"collapse":900000,"micro":800000,"renewal":980000,"snip":700000},"prompt_budget":{"output_reserve_tokens":0,"prompt_overhead_tokens":0,"safety_margin_tokens":0},"renewal_carryover_ppm":50000,"target_after_compress_ppm":650000},"execution_policy":{"criteria_gate_enabled":true,"entropy_watch":{"cooldown_turns":4,"enabled":false,"hysteresis_ppm":100000,"notify_model":false,"threshold_ppm":650000},"max_context_tokens":128000,"max_total_tokens":"1000000","max_turns":25,"max_wall_ms":null,"repeat_fuse":{"deny_after":5,"enabled":true,"terminate_after":8}},"feature_policy":{"knowledge_enabled":false,"memory_enabled":false,"plan_tool_enabled":false,"stable_core_tool_ids":[]},"governance_policy":{"constraints":[],"default_action":"allow","rate_limits":[],"rules":[],"vetoed_tools":[]},"host_effect_support":{"supported":["call_provider"]},"kernel_limits":{"collection_limits":{"capability_grants":65536,"governance_rules":65536,"initial_messages":65536,"knowledge_entries":65536,"skill_catalog":65536,"tool_catalog":65536},"max_collection_entries":65536,"max_input_bytes":16777216,"max_json_depth":64},"memory_access":null,"memory_policy":{"max_content_bytes":10000,"max_name_length":100,"promotion_recall_threshold":null,"retrieval_top_k":5,"stale_warning_days":2,"validation_enabled":true},"payload_policy":{"inline_threshold_bytes":51200,"preview_bytes":2048},"recovery_policy":{"output_recovery_attempts":1,"provider_recovery_attempts":1,"tail_bounds":{"hard_bytes":"16777216","hard_records":"2048","soft_bytes":"4194304","soft_records":"512"}},"resource_quota":{},"scheduler_policy":{"age_weight":1000,"budget_pressure_weight":0,"critical_path_weight":1000000,"deadline_weight":0,"fanout_weight":10000,"process_priority_weight":0,"resource_pressure_weight":0,"token_cost_weight":1},"signal_policy":{"deadline_escalation":false,"queue_max":64,"ttl_ms":null},"skill_catalog":[],"tool_catalog":[],"verification_contracts":[]})json";

TEST(ResolvedConfig, BaselineGoldenBytes) {
  ResolvedOperationConfig c = baseline_config();
  c.host_effect_support.supported = {effects::HostEffectKind::CallProvider};
  EXPECT_EQ(canonical(c), kBaselineGolden);
  EXPECT_EQ(&baseline_config(), &baseline_config());
}

}  // namespace
}  // namespace kernel::config
