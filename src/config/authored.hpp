// The authored operation configuration: what the host writes in `configure_operation`
// and in `apply_policy_patch`. Decoders check form only; resolution judges values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/records.hpp"

namespace kernel::config {

// Every field is optional, so an absent member leaves it unset. Declaration order is also the
// positional array order: [true,3] decodes to enabled true and deny_after 3, and a four-element
// array is refused as too long.
struct RepeatFusePolicy {
  std::optional<bool> enabled;
  std::optional<std::uint32_t> deny_after;
  std::optional<std::uint32_t> terminate_after;
  bool operator==(const RepeatFusePolicy&) const = default;
};

// The two ppm fields take integer parts-per-million from 0 to 1000000. A float such as 0.5, a
// negative value or 1000001 is refused while decoding.
struct EntropyWatchPolicy {
  std::optional<bool> enabled;
  std::optional<wire::Ppm> threshold_ppm;
  std::optional<wire::Ppm> hysteresis_ppm;
  std::optional<std::uint32_t> cooldown_turns;
  std::optional<bool> notify_model;
  bool operator==(const EntropyWatchPolicy&) const = default;
};

// max_total_tokens and max_wall_ms are u64, so they travel as decimal strings without leading
// zeros: "0" and "1000000" pass, while the JSON number 1000000 and "01000" do not. The u32 fields
// take plain JSON integers, so 25.0, "25", -1 and 4294967296 are refused; zero passes either kind.
struct ExecutionPolicy {
  std::optional<std::uint32_t> max_context_tokens;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint64_t> max_total_tokens;
  std::optional<std::uint64_t> max_wall_ms;
  std::optional<bool> criteria_gate_enabled;
  std::optional<RepeatFusePolicy> repeat_fuse;
  std::optional<EntropyWatchPolicy> entropy_watch;
  bool operator==(const ExecutionPolicy&) const = default;
  // Accepts an object or a positional array of at most seven elements; an empty array yields every
  // field unset.
  static json::Res<ExecutionPolicy> from_content(const json::Node& n);
};

// Each cap is keyed by the name of the collection it bounds; any other key, such as tools, is
// refused.
struct CollectionLimits {
  std::optional<std::uint32_t> tool_catalog;
  std::optional<std::uint32_t> skill_catalog;
  std::optional<std::uint32_t> knowledge_entries;
  std::optional<std::uint32_t> initial_messages;
  std::optional<std::uint32_t> capability_grants;
  std::optional<std::uint32_t> governance_rules;
  bool operator==(const CollectionLimits&) const = default;
};

struct KernelLimits {
  std::optional<std::uint32_t> max_input_bytes;
  // u16, so 65535 is the largest depth that decodes and 65536 is refused.
  std::optional<std::uint16_t> max_json_depth;
  std::optional<std::uint32_t> max_collection_entries;
  std::optional<CollectionLimits> collection_limits;
  bool operator==(const KernelLimits&) const = default;
  static json::Res<KernelLimits> from_content(const json::Node& n);
};

// A given section replaces the four lists (absent lists are empty).
struct GovernancePolicy {
  // Takes a bare variant name (allow, deny, ask_user, matched case-sensitively) or a one-key map
  // whose value is null or an empty object, so {"deny":{}} equals "deny". A null leaves it unset.
  std::optional<PolicyAction> default_action;
  // The lists are plain vectors: an absent list decodes empty, but an explicit null is refused as
  // not a sequence. A rule also decodes from a two-element array of pattern and action.
  std::vector<PolicyRule> rules;
  std::vector<std::string> vetoed_tools;
  // Each rate limit carries window_ms as a u64 decimal string and max_calls as a u32 JSON integer.
  std::vector<RateLimitSpec> rate_limits;
  // Constraints are tagged by kind, given by name or by index 0 to 2 in the order required, enum,
  // range. The required kind accepts only tool and param_path, so a values member on it is
  // refused.
  std::vector<ParamConstraint> constraints;
  std::optional<bool> hide_denied_tools;
  bool operator==(const GovernancePolicy&) const = default;
  static json::Res<GovernancePolicy> from_content(const json::Node& n);
};

// Eight u32 weights; decoding checks only that each fits u32.
struct SchedulerPolicy {
  std::optional<std::uint32_t> critical_path_weight;
  std::optional<std::uint32_t> fanout_weight;
  std::optional<std::uint32_t> age_weight;
  std::optional<std::uint32_t> token_cost_weight;
  std::optional<std::uint32_t> deadline_weight;
  std::optional<std::uint32_t> process_priority_weight;
  std::optional<std::uint32_t> resource_pressure_weight;
  std::optional<std::uint32_t> budget_pressure_weight;
  bool operator==(const SchedulerPolicy&) const = default;
  static json::Res<SchedulerPolicy> from_content(const json::Node& n);
};

struct SignalPolicy {
  // Unlike the other sections' fields this one is not optional, so a signal_policy without
  // queue_max is refused as missing it.
  std::uint32_t queue_max = 0;
  std::optional<std::uint64_t> ttl_ms;
  std::optional<bool> deadline_escalation;
  bool operator==(const SignalPolicy&) const = default;
  static json::Res<SignalPolicy> from_content(const json::Node& n);
};

struct ContextPolicy {
  // A given PressureThresholds must carry all five thresholds; a partial object or a four-element
  // array is refused.
  std::optional<PressureThresholds> pressure_thresholds_ppm;
  std::optional<wire::Ppm> target_after_compress_ppm;
  std::optional<std::uint32_t> preserve_recent_turns;
  std::optional<wire::Ppm> renewal_carryover_ppm;
  std::optional<bool> collapse_old_assistant_narration;
  std::optional<std::uint32_t> idle_micro_compact_minutes;
  std::optional<wire::Ppm> knowledge_budget_ppm;
  // A given prompt budget must be complete; one lacking safety_margin_tokens is refused.
  std::optional<PromptBudget> prompt_budget;
  bool operator==(const ContextPolicy&) const = default;
  static json::Res<ContextPolicy> from_content(const json::Node& n);
};

struct TailBoundsPolicy {
  // All four bounds are u64 and so decimal strings; an empty object decodes with every bound
  // unset.
  std::optional<std::uint64_t> soft_records;
  std::optional<std::uint64_t> hard_records;
  std::optional<std::uint64_t> soft_bytes;
  std::optional<std::uint64_t> hard_bytes;
  bool operator==(const TailBoundsPolicy&) const = default;
};

struct RecoveryPolicy {
  // u8 counts, so 256 is refused.
  std::optional<std::uint8_t> provider_recovery_attempts;
  std::optional<std::uint8_t> output_recovery_attempts;
  std::optional<TailBoundsPolicy> tail_bounds;
  bool operator==(const RecoveryPolicy&) const = default;
  static json::Res<RecoveryPolicy> from_content(const json::Node& n);
};

struct PayloadPolicy {
  std::optional<std::uint32_t> inline_threshold_bytes;
  std::optional<std::uint32_t> preview_bytes;
  bool operator==(const PayloadPolicy&) const = default;
  static json::Res<PayloadPolicy> from_content(const json::Node& n);
};

struct MemoryPolicy {
  std::optional<std::uint32_t> stale_warning_days;
  std::optional<std::uint32_t> retrieval_top_k;
  std::optional<bool> validation_enabled;
  std::optional<std::uint32_t> max_content_bytes;
  std::optional<std::uint32_t> max_name_length;
  // u64, so only a decimal string such as "3" passes, not the number 3.
  std::optional<std::uint64_t> promotion_recall_threshold;
  bool operator==(const MemoryPolicy&) const = default;
  static json::Res<MemoryPolicy> from_content(const json::Node& n);
};

struct FeaturePolicy {
  std::optional<bool> memory_enabled;
  std::optional<bool> knowledge_enabled;
  std::optional<bool> plan_tool_enabled;
  // Optional list: absent leaves it unset, which differs from a given empty list. Empty-string ids
  // pass decoding.
  std::optional<std::vector<std::string>> stable_core_tool_ids;
  bool operator==(const FeaturePolicy&) const = default;
  static json::Res<FeaturePolicy> from_content(const json::Node& n);
};

// The eighteen sections; only `host_effect_support` is required.
struct OperationConfig {
  // Member order is also the positional array order. An 18-element array therefore puts the three
  // catalog vectors at positions 13 to 15 and host_effect_support last, at 17.
  std::optional<ArtifactSetBinding> artifact_set_binding;
  std::optional<ExecutionPolicy> execution_policy;
  std::optional<GovernancePolicy> governance_policy;
  std::optional<SchedulerPolicy> scheduler_policy;
  std::optional<ResourceQuota> resource_quota;
  std::optional<BudgetGrant> budget_grant;
  std::optional<SignalPolicy> signal_policy;
  std::optional<ContextPolicy> context_policy;
  std::optional<RecoveryPolicy> recovery_policy;
  std::optional<PayloadPolicy> payload_policy;
  std::optional<KernelLimits> kernel_limits;
  std::optional<MemoryAccessBinding> memory_access;
  std::optional<MemoryPolicy> memory_policy;
  // Catalogs are plain vectors: absent means empty, while null or an object is refused.
  std::vector<ToolSchema> tool_catalog;
  std::vector<SkillMetadata> skill_catalog;
  std::vector<VerificationContract> verification_contracts;
  std::optional<FeaturePolicy> feature_policy;
  // The one required section. Repeated kinds in its supported list are kept as given.
  HostEffectSupport host_effect_support;
  bool operator==(const OperationConfig&) const = default;
  // Refuses unknown keys (case-sensitive), a duplicate key even when the first value was null, and
  // a missing host_effect_support.
  static json::Res<OperationConfig> from_content(const json::Node& n);
};

// The `configure_operation` payload.
struct ConfigureOperation {
  // The single required member; the array form holds exactly one element.
  OperationConfig config;
  bool operator==(const ConfigureOperation&) const = default;
  static json::Res<ConfigureOperation> from_content(const json::Node& n);
};

// ---- live policy patch ----

struct ReplaceSignalPolicy {
  SignalPolicy policy;
  bool operator==(const ReplaceSignalPolicy&) const = default;
};
struct ReplaceGovernancePolicy {
  GovernancePolicy policy;
  bool operator==(const ReplaceGovernancePolicy&) const = default;
};
// Omitted caps leave the live caps alone.
struct TightenResourceQuota {
  // Only these four caps can be tightened live; other ResourceQuota keys such as
  // memory_writes_per_window are refused here.
  std::optional<std::uint32_t> max_concurrent_subagents;
  std::optional<std::uint32_t> max_total_subagents;
  std::optional<std::uint32_t> max_spawn_depth;
  std::optional<std::uint32_t> max_workflow_nodes;
  bool operator==(const TightenResourceQuota&) const = default;
};
struct ReplaceRecoveryPolicy {
  RecoveryPolicy policy;
  bool operator==(const ReplaceRecoveryPolicy&) const = default;
};

// Tag "kind": replace_signal_policy, replace_governance_policy, tighten_resource_quota,
// replace_recovery_policy (or the index on buffered content).
struct LivePolicyPatch {
  // Alternative order fixes the numeric kind index: 0 is replace_signal_policy through 3
  // replace_recovery_policy, and 4 is refused. Reordering would therefore change what numeric tags
  // decode to. In array form the tag comes first and the remaining elements fill the chosen
  // alternative's fields.
  std::variant<ReplaceSignalPolicy, ReplaceGovernancePolicy, TightenResourceQuota, ReplaceRecoveryPolicy> v;
  bool operator==(const LivePolicyPatch&) const = default;
  static json::Res<LivePolicyPatch> from_content(const json::Node& n);
};

// Both members are required, so the one-element array ["1"] is refused as too short.
struct ApplyPolicyPatchCommand {
  std::uint64_t expected_revision = 0;  // a decimal string on the wire
  LivePolicyPatch patch;
  bool operator==(const ApplyPolicyPatchCommand&) const = default;
  static json::Res<ApplyPolicyPatchCommand> from_content(const json::Node& n);
};

// Each authored type has a describe overload returning its metadata. LivePolicyPatch alone returns
// a TaggedMeta, matching its kind-tagged form.
const json::RecordMeta& describe(json::Tag<RepeatFusePolicy>);
const json::RecordMeta& describe(json::Tag<EntropyWatchPolicy>);
const json::RecordMeta& describe(json::Tag<ExecutionPolicy>);
const json::RecordMeta& describe(json::Tag<CollectionLimits>);
const json::RecordMeta& describe(json::Tag<KernelLimits>);
const json::RecordMeta& describe(json::Tag<GovernancePolicy>);
const json::RecordMeta& describe(json::Tag<SchedulerPolicy>);
const json::RecordMeta& describe(json::Tag<SignalPolicy>);
const json::RecordMeta& describe(json::Tag<ContextPolicy>);
const json::RecordMeta& describe(json::Tag<TailBoundsPolicy>);
const json::RecordMeta& describe(json::Tag<RecoveryPolicy>);
const json::RecordMeta& describe(json::Tag<PayloadPolicy>);
const json::RecordMeta& describe(json::Tag<MemoryPolicy>);
const json::RecordMeta& describe(json::Tag<FeaturePolicy>);
const json::RecordMeta& describe(json::Tag<OperationConfig>);
const json::RecordMeta& describe(json::Tag<ConfigureOperation>);
const json::RecordMeta& describe(json::Tag<ReplaceSignalPolicy>);
const json::RecordMeta& describe(json::Tag<ReplaceGovernancePolicy>);
const json::RecordMeta& describe(json::Tag<TightenResourceQuota>);
const json::RecordMeta& describe(json::Tag<ReplaceRecoveryPolicy>);
const json::TaggedMeta& describe(json::Tag<LivePolicyPatch>);
const json::RecordMeta& describe(json::Tag<ApplyPolicyPatchCommand>);

}  // namespace kernel::config
