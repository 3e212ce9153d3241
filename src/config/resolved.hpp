// The resolved operation configuration: the complete record an operation runs with,
// its canonical JSON value, the absolute limits and the compiled-in baseline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/records.hpp"
#include "json/value.hpp"

namespace kernel::config {

// The kernel's absolute input bounds; resolved kernel limits may only narrow them.
struct AbsoluteLimits {
  // Copied unchanged into the baseline's kernel_limits.max_input_bytes.
  std::uint32_t absolute_max_input_bytes = 16777216;
  std::uint32_t absolute_max_collection_entries = 65536;
  // Its u16 type matches ResolvedKernelLimits::max_json_depth, whose decoder refuses 65536.
  std::uint16_t absolute_max_json_depth = 64;
};
// A constexpr default instance. build_baseline reads it, and the tests pass it to
// resolve_operation_config.
inline constexpr AbsoluteLimits kAbsoluteLimits{};

// Decodes from an object or from the array [enabled, deny_after, terminate_after]. from_content
// reads the buffered journal form and from_value reads a parsed value tree. The defaulted ==
// compares every member, which the round-trip checks rely on.
struct ResolvedRepeatFuse {
  bool enabled = false;
  std::uint32_t deny_after = 0;
  std::uint32_t terminate_after = 0;
  bool operator==(const ResolvedRepeatFuse&) const = default;
  static json::Res<ResolvedRepeatFuse> from_content(const json::Node& n);
  static json::Res<ResolvedRepeatFuse> from_value(const json::Node& n);
};

struct ResolvedEntropyWatch {
  bool enabled = false;
  // Decodes only as an integer between 0 and 1000000 inclusive. Floats such as 1.0 are refused.
  wire::Ppm threshold_ppm;
  wire::Ppm hysteresis_ppm;
  std::uint32_t cooldown_turns = 0;
  bool notify_model = false;
  bool operator==(const ResolvedEntropyWatch&) const = default;
  static json::Res<ResolvedEntropyWatch> from_content(const json::Node& n);
  static json::Res<ResolvedEntropyWatch> from_value(const json::Node& n);
};

struct ResolvedExecutionPolicy {
  std::uint32_t max_context_tokens = 0;
  std::uint32_t max_turns = 0;
  // Written as a decimal string, so the full u64 range round-trips, including 2^64−1.
  std::uint64_t max_total_tokens = 0;
  std::optional<std::uint64_t> max_wall_ms;  // absent: no wall-clock limit
  bool criteria_gate_enabled = false;
  ResolvedRepeatFuse repeat_fuse;
  ResolvedEntropyWatch entropy_watch;
  bool operator==(const ResolvedExecutionPolicy&) const = default;
  static json::Res<ResolvedExecutionPolicy> from_content(const json::Node& n);
  static json::Res<ResolvedExecutionPolicy> from_value(const json::Node& n);
};

struct ResolvedGovernancePolicy {
  // Decodes from a bare name such as "deny" or from a single-key map such as {"allow":null}.
  PolicyAction default_action = PolicyAction::Allow;
  std::vector<PolicyRule> rules;
  std::vector<std::string> vetoed_tools;
  std::vector<RateLimitSpec> rate_limits;
  std::vector<ParamConstraint> constraints;
  // May be missing on input, and is left out of canonical output while false.
  bool hide_denied_tools = false;
  bool operator==(const ResolvedGovernancePolicy&) const = default;
  static json::Res<ResolvedGovernancePolicy> from_content(const json::Node& n);
  static json::Res<ResolvedGovernancePolicy> from_value(const json::Node& n);
  // True when the default action or any rule can answer ask_user.
  bool can_ask_user() const;
};

struct ResolvedSchedulerPolicy {
  // The first four weights are required on input. The four below token_cost_weight may be missing
  // and then read 0.
  std::uint32_t critical_path_weight = 0;
  std::uint32_t fanout_weight = 0;
  std::uint32_t age_weight = 0;
  std::uint32_t token_cost_weight = 0;
  std::uint32_t deadline_weight = 0;
  std::uint32_t process_priority_weight = 0;
  std::uint32_t resource_pressure_weight = 0;
  std::uint32_t budget_pressure_weight = 0;
  bool operator==(const ResolvedSchedulerPolicy&) const = default;
  static json::Res<ResolvedSchedulerPolicy> from_content(const json::Node& n);
  static json::Res<ResolvedSchedulerPolicy> from_value(const json::Node& n);
};

struct ResolvedSignalPolicy {
  // The baseline sets 64.
  std::uint32_t queue_max = 0;
  std::optional<std::uint64_t> ttl_ms;  // absent: signals do not expire
  bool deadline_escalation = false;
  bool operator==(const ResolvedSignalPolicy&) const = default;
  static json::Res<ResolvedSignalPolicy> from_content(const json::Node& n);
  static json::Res<ResolvedSignalPolicy> from_value(const json::Node& n);
};

struct ResolvedContextPolicy {
  PressureThresholds pressure_thresholds_ppm;
  wire::Ppm target_after_compress_ppm;
  std::uint32_t preserve_recent_turns = 0;
  wire::Ppm renewal_carryover_ppm;
  bool collapse_old_assistant_narration = false;
  std::uint32_t idle_micro_compact_minutes = 0;
  wire::Ppm knowledge_budget_ppm;
  PromptBudget prompt_budget;
  bool operator==(const ResolvedContextPolicy&) const = default;
  static json::Res<ResolvedContextPolicy> from_content(const json::Node& n);
  static json::Res<ResolvedContextPolicy> from_value(const json::Node& n);
};

struct ResolvedRecoveryPolicy {
  // The u8 range caps this at 255 attempts.
  std::uint8_t provider_recovery_attempts = 0;
  std::uint8_t output_recovery_attempts = 0;
  TailBounds tail_bounds;
  bool operator==(const ResolvedRecoveryPolicy&) const = default;
  static json::Res<ResolvedRecoveryPolicy> from_content(const json::Node& n);
  static json::Res<ResolvedRecoveryPolicy> from_value(const json::Node& n);
};

struct ResolvedPayloadPolicy {
  std::uint32_t inline_threshold_bytes = 0;
  std::uint32_t preview_bytes = 0;
  bool operator==(const ResolvedPayloadPolicy&) const = default;
  static json::Res<ResolvedPayloadPolicy> from_content(const json::Node& n);
  static json::Res<ResolvedPayloadPolicy> from_value(const json::Node& n);
};

// One entry bound per collection. The baseline sets each of them to
// kAbsoluteLimits.absolute_max_collection_entries.
struct ResolvedCollectionLimits {
  std::uint32_t tool_catalog = 0;
  std::uint32_t skill_catalog = 0;
  std::uint32_t knowledge_entries = 0;
  std::uint32_t initial_messages = 0;
  std::uint32_t capability_grants = 0;
  std::uint32_t governance_rules = 0;
  bool operator==(const ResolvedCollectionLimits&) const = default;
  static json::Res<ResolvedCollectionLimits> from_content(const json::Node& n);
  static json::Res<ResolvedCollectionLimits> from_value(const json::Node& n);
};

struct ResolvedKernelLimits {
  std::uint32_t max_input_bytes = 0;
  // Decoding refuses any value above 65535.
  std::uint16_t max_json_depth = 0;
  std::uint32_t max_collection_entries = 0;
  ResolvedCollectionLimits collection_limits;
  bool operator==(const ResolvedKernelLimits&) const = default;
  static json::Res<ResolvedKernelLimits> from_content(const json::Node& n);
  static json::Res<ResolvedKernelLimits> from_value(const json::Node& n);
};

struct ResolvedMemoryPolicy {
  std::uint32_t stale_warning_days = 0;
  std::uint32_t retrieval_top_k = 0;
  bool validation_enabled = false;
  std::uint32_t max_content_bytes = 0;
  std::uint32_t max_name_length = 0;
  std::optional<std::uint64_t> promotion_recall_threshold;  // absent: no promotion suggestions
  bool operator==(const ResolvedMemoryPolicy&) const = default;
  static json::Res<ResolvedMemoryPolicy> from_content(const json::Node& n);
  static json::Res<ResolvedMemoryPolicy> from_value(const json::Node& n);
};

struct ResolvedFeaturePolicy {
  bool memory_enabled = false;
  bool knowledge_enabled = false;
  bool plan_tool_enabled = false;
  // Required on input even when empty: an object with only the three flags is refused as missing
  // this member.
  std::vector<std::string> stable_core_tool_ids;
  bool operator==(const ResolvedFeaturePolicy&) const = default;
  static json::Res<ResolvedFeaturePolicy> from_content(const json::Node& n);
  static json::Res<ResolvedFeaturePolicy> from_value(const json::Node& n);
};

// Eighteen members, whose order here matches the position order of the array form and of the
// describe table.
struct ResolvedOperationConfig {
  // Missing on input means empty. It is not written while empty, unlike the other two optionals,
  // which are written as null.
  std::optional<ArtifactSetBinding> artifact_set_binding;
  ResolvedExecutionPolicy execution_policy;
  ResolvedGovernancePolicy governance_policy;
  ResolvedSchedulerPolicy scheduler_policy;
  ResourceQuota resource_quota;
  std::optional<BudgetGrant> budget_grant;
  ResolvedSignalPolicy signal_policy;
  ResolvedContextPolicy context_policy;
  ResolvedRecoveryPolicy recovery_policy;
  ResolvedPayloadPolicy payload_policy;
  ResolvedKernelLimits kernel_limits;
  std::optional<MemoryAccessBinding> memory_access;
  ResolvedMemoryPolicy memory_policy;
  // A null catalog is refused; an empty one is written as [].
  std::vector<ToolSchema> tool_catalog;
  std::vector<SkillMetadata> skill_catalog;
  std::vector<VerificationContract> verification_contracts;
  ResolvedFeaturePolicy feature_policy;
  HostEffectSupport host_effect_support;
  bool operator==(const ResolvedOperationConfig&) const = default;
  static json::Res<ResolvedOperationConfig> from_content(const json::Node& n);
  static json::Res<ResolvedOperationConfig> from_value(const json::Node& n);

  // The canonical JSON value: 17 or 18 members (`artifact_set_binding` only when present;
  // `budget_grant`, `memory_access` null when absent). Cannot fail.
  json::Json to_value() const;
  // Appends the canonical JSON bytes of `to_value()`; refuses only an integer outside
  // ±(2^53−1) (a range bound or an integer inside tool parameters).
  base::Result<void, json::CanonicalRefusal> write_canonical(std::string& out) const;
};

// The `configure_operation` payload of a normalized input.
struct ResolvedConfiguration {
  // Must be present and non-null; no other key is accepted.
  ResolvedOperationConfig config;
  bool operator==(const ResolvedConfiguration&) const = default;
  // The `configure_operation` payload without its tag: {config}.
  static json::Res<ResolvedConfiguration> from_content(const json::Node& n);
};

// The compiled-in baseline: the default of every value the author leaves out. Built once
// per process; nothing can change it.
const ResolvedOperationConfig& baseline_config();

// Each overload returns the field table defined in resolved.cpp. The json layer picks one by
// overload resolution on the tag type.
const json::RecordMeta& describe(json::Tag<ResolvedRepeatFuse>);
const json::RecordMeta& describe(json::Tag<ResolvedEntropyWatch>);
const json::RecordMeta& describe(json::Tag<ResolvedExecutionPolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedGovernancePolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedSchedulerPolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedSignalPolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedContextPolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedRecoveryPolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedPayloadPolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedCollectionLimits>);
const json::RecordMeta& describe(json::Tag<ResolvedKernelLimits>);
const json::RecordMeta& describe(json::Tag<ResolvedMemoryPolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedFeaturePolicy>);
const json::RecordMeta& describe(json::Tag<ResolvedOperationConfig>);
const json::RecordMeta& describe(json::Tag<ResolvedConfiguration>);

}  // namespace kernel::config
