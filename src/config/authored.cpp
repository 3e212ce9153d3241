/*
 * Registers the JSON record metadata for an authored operation configuration. This covers the
 * nested policy records, the limits, the top OperationConfig that aggregates them, and the
 * commands that configure an operation or patch its live policy. Each describe builds its metadata
 * once, in a function-local static. Nested records are reached through member fields, so decoding
 * OperationConfig pulls in every policy below. LivePolicyPatch is a tagged union over the four
 * patch records, chosen by its "kind" key. The from_content methods at the end decode a content
 * node against these records.
 */
#include "config/authored.hpp"

namespace kernel::config {

using json::field;
using json::Unknown;
using wire::DecU64;

// All three fields are marked defaulted, so any of them may be left out where ExecutionPolicy
// nests this record.
const json::RecordMeta& describe(json::Tag<RepeatFusePolicy>) {
  using R = RepeatFusePolicy;
  static const json::RecordMeta m = json::record<R>(
      "RepeatFusePolicy", Unknown::Refuse,
      {field<&R::enabled>("enabled").defaulted(), field<&R::deny_after>("deny_after").defaulted(),
       field<&R::terminate_after>("terminate_after").defaulted()});
  return m;
}

// All five fields are marked defaulted. This record is reached only through the entropy_watch
// member of ExecutionPolicy in this document.
const json::RecordMeta& describe(json::Tag<EntropyWatchPolicy>) {
  using R = EntropyWatchPolicy;
  static const json::RecordMeta m = json::record<R>(
      "EntropyWatchPolicy", Unknown::Refuse,
      {field<&R::enabled>("enabled").defaulted(), field<&R::threshold_ppm>("threshold_ppm").defaulted(),
       field<&R::hysteresis_ppm>("hysteresis_ppm").defaulted(), field<&R::cooldown_turns>("cooldown_turns").defaulted(),
       field<&R::notify_model>("notify_model").defaulted()});
  return m;
}

// max_total_tokens and max_wall_ms go through DecU64, while the other numeric fields use their
// default codec. Moving a field between the two changes how it must be written. repeat_fuse and
// entropy_watch nest the two records above.
const json::RecordMeta& describe(json::Tag<ExecutionPolicy>) {
  using R = ExecutionPolicy;
  static const json::RecordMeta m = json::record<R>(
      "ExecutionPolicy", Unknown::Refuse,
      {field<&R::max_context_tokens>("max_context_tokens").defaulted(), field<&R::max_turns>("max_turns").defaulted(),
       field<&R::max_total_tokens, DecU64>("max_total_tokens").defaulted(),
       field<&R::max_wall_ms, DecU64>("max_wall_ms").defaulted(),
       field<&R::criteria_gate_enabled>("criteria_gate_enabled").defaulted(),
       field<&R::repeat_fuse>("repeat_fuse").defaulted(), field<&R::entropy_watch>("entropy_watch").defaulted()});
  return m;
}

// Six per-collection limits, all defaulted. KernelLimits carries this record as its
// collection_limits member.
const json::RecordMeta& describe(json::Tag<CollectionLimits>) {
  using R = CollectionLimits;
  static const json::RecordMeta m = json::record<R>(
      "CollectionLimits", Unknown::Refuse,
      {field<&R::tool_catalog>("tool_catalog").defaulted(), field<&R::skill_catalog>("skill_catalog").defaulted(),
       field<&R::knowledge_entries>("knowledge_entries").defaulted(),
       field<&R::initial_messages>("initial_messages").defaulted(),
       field<&R::capability_grants>("capability_grants").defaulted(),
       field<&R::governance_rules>("governance_rules").defaulted()});
  return m;
}

// Every field is defaulted. collection_limits nests CollectionLimits, so a partial object at
// either level still decodes.
const json::RecordMeta& describe(json::Tag<KernelLimits>) {
  using R = KernelLimits;
  static const json::RecordMeta m = json::record<R>(
      "KernelLimits", Unknown::Refuse,
      {field<&R::max_input_bytes>("max_input_bytes").defaulted(), field<&R::max_json_depth>("max_json_depth").defaulted(),
       field<&R::max_collection_entries>("max_collection_entries").defaulted(),
       field<&R::collection_limits>("collection_limits").defaulted()});
  return m;
}

// Two write marks are mixed here. default_action and hide_denied_tools carry omit_in_canonical.
// The four collections (rules, vetoed_tools, rate_limits, constraints) carry omit_default, so an
// empty collection is written the same as an absent key. Switching a field's mark changes the form
// produced for existing policies.
const json::RecordMeta& describe(json::Tag<GovernancePolicy>) {
  using R = GovernancePolicy;
  static const json::RecordMeta m = json::record<R>(
      "GovernancePolicy", Unknown::Refuse,
      {field<&R::default_action>("default_action").defaulted().omit_in_canonical(),
       field<&R::rules>("rules").defaulted().omit_default(),
       field<&R::vetoed_tools>("vetoed_tools").defaulted().omit_default(),
       field<&R::rate_limits>("rate_limits").defaulted().omit_default(),
       field<&R::constraints>("constraints").defaulted().omit_default(),
       field<&R::hide_denied_tools>("hide_denied_tools").defaulted().omit_in_canonical()});
  return m;
}

// Eight weights, all defaulted and none marked for omission, so each one is always written.
const json::RecordMeta& describe(json::Tag<SchedulerPolicy>) {
  using R = SchedulerPolicy;
  static const json::RecordMeta m = json::record<R>(
      "SchedulerPolicy", Unknown::Refuse,
      {field<&R::critical_path_weight>("critical_path_weight").defaulted(),
       field<&R::fanout_weight>("fanout_weight").defaulted(), field<&R::age_weight>("age_weight").defaulted(),
       field<&R::token_cost_weight>("token_cost_weight").defaulted(),
       field<&R::deadline_weight>("deadline_weight").defaulted(),
       field<&R::process_priority_weight>("process_priority_weight").defaulted(),
       field<&R::resource_pressure_weight>("resource_pressure_weight").defaulted(),
       field<&R::budget_pressure_weight>("budget_pressure_weight").defaulted()});
  return m;
}

// queue_max is the only field without defaulted, so every signal policy must name it. That
// includes the one nested in ReplaceSignalPolicy. ttl_ms goes through DecU64, and both optional
// fields are kept out of the canonical form.
const json::RecordMeta& describe(json::Tag<SignalPolicy>) {
  using R = SignalPolicy;
  static const json::RecordMeta m = json::record<R>(
      "SignalPolicy", Unknown::Refuse,
      {field<&R::queue_max>("queue_max"), field<&R::ttl_ms, DecU64>("ttl_ms").defaulted().omit_in_canonical(),
       field<&R::deadline_escalation>("deadline_escalation").defaulted().omit_in_canonical()});
  return m;
}

// All eight fields are defaulted and none is marked for omission. prompt_budget nests its own
// record.
const json::RecordMeta& describe(json::Tag<ContextPolicy>) {
  using R = ContextPolicy;
  static const json::RecordMeta m = json::record<R>(
      "ContextPolicy", Unknown::Refuse,
      {field<&R::pressure_thresholds_ppm>("pressure_thresholds_ppm").defaulted(),
       field<&R::target_after_compress_ppm>("target_after_compress_ppm").defaulted(),
       field<&R::preserve_recent_turns>("preserve_recent_turns").defaulted(),
       field<&R::renewal_carryover_ppm>("renewal_carryover_ppm").defaulted(),
       field<&R::collapse_old_assistant_narration>("collapse_old_assistant_narration").defaulted(),
       field<&R::idle_micro_compact_minutes>("idle_micro_compact_minutes").defaulted(),
       field<&R::knowledge_budget_ppm>("knowledge_budget_ppm").defaulted(),
       field<&R::prompt_budget>("prompt_budget").defaulted()});
  return m;
}

// All four bounds are u64 values through DecU64, defaulted and marked omit_in_canonical. Giving
// one a value changes only the non-canonical form.
const json::RecordMeta& describe(json::Tag<TailBoundsPolicy>) {
  using R = TailBoundsPolicy;
  static const json::RecordMeta m = json::record<R>(
      "TailBoundsPolicy", Unknown::Refuse,
      {field<&R::soft_records, DecU64>("soft_records").defaulted().omit_in_canonical(),
       field<&R::hard_records, DecU64>("hard_records").defaulted().omit_in_canonical(),
       field<&R::soft_bytes, DecU64>("soft_bytes").defaulted().omit_in_canonical(),
       field<&R::hard_bytes, DecU64>("hard_bytes").defaulted().omit_in_canonical()});
  return m;
}

// Every field is defaulted and omit_in_canonical, including the nested tail_bounds. A recovery
// policy with no keys therefore still decodes. ReplaceRecoveryPolicy below nests this record.
const json::RecordMeta& describe(json::Tag<RecoveryPolicy>) {
  using R = RecoveryPolicy;
  static const json::RecordMeta m = json::record<R>(
      "RecoveryPolicy", Unknown::Refuse,
      {field<&R::provider_recovery_attempts>("provider_recovery_attempts").defaulted().omit_in_canonical(),
       field<&R::output_recovery_attempts>("output_recovery_attempts").defaulted().omit_in_canonical(),
       field<&R::tail_bounds>("tail_bounds").defaulted().omit_in_canonical()});
  return m;
}

// Two byte sizes, both defaulted and written in their default numeric form.
const json::RecordMeta& describe(json::Tag<PayloadPolicy>) {
  using R = PayloadPolicy;
  static const json::RecordMeta m = json::record<R>(
      "PayloadPolicy", Unknown::Refuse,
      {field<&R::inline_threshold_bytes>("inline_threshold_bytes").defaulted(),
       field<&R::preview_bytes>("preview_bytes").defaulted()});
  return m;
}

// Only promotion_recall_threshold goes through DecU64; the other five fields use their default
// codec. All six are defaulted.
const json::RecordMeta& describe(json::Tag<MemoryPolicy>) {
  using R = MemoryPolicy;
  static const json::RecordMeta m = json::record<R>(
      "MemoryPolicy", Unknown::Refuse,
      {field<&R::stale_warning_days>("stale_warning_days").defaulted(),
       field<&R::retrieval_top_k>("retrieval_top_k").defaulted(),
       field<&R::validation_enabled>("validation_enabled").defaulted(),
       field<&R::max_content_bytes>("max_content_bytes").defaulted(),
       field<&R::max_name_length>("max_name_length").defaulted(),
       field<&R::promotion_recall_threshold, DecU64>("promotion_recall_threshold").defaulted()});
  return m;
}

// stable_core_tool_ids is a defaulted list beside three defaulted flags.
const json::RecordMeta& describe(json::Tag<FeaturePolicy>) {
  using R = FeaturePolicy;
  static const json::RecordMeta m = json::record<R>(
      "FeaturePolicy", Unknown::Refuse,
      {field<&R::memory_enabled>("memory_enabled").defaulted(),
       field<&R::knowledge_enabled>("knowledge_enabled").defaulted(),
       field<&R::plan_tool_enabled>("plan_tool_enabled").defaulted(),
       field<&R::stable_core_tool_ids>("stable_core_tool_ids").defaulted()});
  return m;
}

// host_effect_support is the only section without defaulted, so an authored config must always
// carry it. Every other section falls back to its default when absent.
const json::RecordMeta& describe(json::Tag<OperationConfig>) {
  using R = OperationConfig;
  static const json::RecordMeta m = json::record<R>(
      "OperationConfig", Unknown::Refuse,
      {field<&R::artifact_set_binding>("artifact_set_binding").defaulted(),
       field<&R::execution_policy>("execution_policy").defaulted(),
       field<&R::governance_policy>("governance_policy").defaulted(),
       field<&R::scheduler_policy>("scheduler_policy").defaulted(),
       field<&R::resource_quota>("resource_quota").defaulted(), field<&R::budget_grant>("budget_grant").defaulted(),
       field<&R::signal_policy>("signal_policy").defaulted(), field<&R::context_policy>("context_policy").defaulted(),
       field<&R::recovery_policy>("recovery_policy").defaulted(),
       field<&R::payload_policy>("payload_policy").defaulted(), field<&R::kernel_limits>("kernel_limits").defaulted(),
       field<&R::memory_access>("memory_access").defaulted(), field<&R::memory_policy>("memory_policy").defaulted(),
       field<&R::tool_catalog>("tool_catalog").defaulted(), field<&R::skill_catalog>("skill_catalog").defaulted(),
       field<&R::verification_contracts>("verification_contracts").defaulted(),
       field<&R::feature_policy>("feature_policy").defaulted(), field<&R::host_effect_support>("host_effect_support")});
  return m;
}

// config is the command's only field and is required. It decodes through the OperationConfig
// record above.
const json::RecordMeta& describe(json::Tag<ConfigureOperation>) {
  using R = ConfigureOperation;
  static const json::RecordMeta m = json::record<R>("ConfigureOperation", Unknown::Refuse, {field<&R::config>("config")});
  return m;
}

// Its single required policy field decodes through SignalPolicy, so queue_max must appear inside
// it.
const json::RecordMeta& describe(json::Tag<ReplaceSignalPolicy>) {
  using R = ReplaceSignalPolicy;
  static const json::RecordMeta m = json::record<R>("ReplaceSignalPolicy", Unknown::Refuse, {field<&R::policy>("policy")});
  return m;
}

// Its single required policy field decodes through the GovernancePolicy record and its write
// marks.
const json::RecordMeta& describe(json::Tag<ReplaceGovernancePolicy>) {
  using R = ReplaceGovernancePolicy;
  static const json::RecordMeta m =
      json::record<R>("ReplaceGovernancePolicy", Unknown::Refuse, {field<&R::policy>("policy")});
  return m;
}

// All four quota fields are defaulted and omit_in_canonical, so a command may name any subset of
// them.
const json::RecordMeta& describe(json::Tag<TightenResourceQuota>) {
  using R = TightenResourceQuota;
  static const json::RecordMeta m = json::record<R>(
      "TightenResourceQuota", Unknown::Refuse,
      {field<&R::max_concurrent_subagents>("max_concurrent_subagents").defaulted().omit_in_canonical(),
       field<&R::max_total_subagents>("max_total_subagents").defaulted().omit_in_canonical(),
       field<&R::max_spawn_depth>("max_spawn_depth").defaulted().omit_in_canonical(),
       field<&R::max_workflow_nodes>("max_workflow_nodes").defaulted().omit_in_canonical()});
  return m;
}

// Its single required policy field decodes through RecoveryPolicy.
const json::RecordMeta& describe(json::Tag<ReplaceRecoveryPolicy>) {
  using R = ReplaceRecoveryPolicy;
  static const json::RecordMeta m =
      json::record<R>("ReplaceRecoveryPolicy", Unknown::Refuse, {field<&R::policy>("policy")});
  return m;
}

// The tag key is "kind", and its four values match, by name, the four patch records above. Adding
// a patch kind means adding a record, an alternative to v, and a name in this list together.
const json::TaggedMeta& describe(json::Tag<LivePolicyPatch>) {
  static const json::TaggedMeta m = json::tagged<&LivePolicyPatch::v>(
      "LivePolicyPatch", "kind",
      {"replace_signal_policy", "replace_governance_policy", "tighten_resource_quota", "replace_recovery_policy"});
  return m;
}

// Both fields are required. expected_revision is a u64 through DecU64, and patch is the tagged
// union above, nested as an object whose kind key picks the patch.
const json::RecordMeta& describe(json::Tag<ApplyPolicyPatchCommand>) {
  using R = ApplyPolicyPatchCommand;
  static const json::RecordMeta m = json::record<R>(
      "ApplyPolicyPatchCommand", Unknown::Refuse,
      {field<&R::expected_revision, DecU64>("expected_revision"), field<&R::patch>("patch")});
  return m;
}

// Each from_content forwards to json::from_content for its own type. That finds the matching
// describe overload by argument-dependent lookup, and the decoded value or the decoder's error is
// returned unchanged.
json::Res<ExecutionPolicy> ExecutionPolicy::from_content(const json::Node& n) { return json::from_content<ExecutionPolicy>(n); }
json::Res<KernelLimits> KernelLimits::from_content(const json::Node& n) { return json::from_content<KernelLimits>(n); }
json::Res<GovernancePolicy> GovernancePolicy::from_content(const json::Node& n) {
  return json::from_content<GovernancePolicy>(n);
}
json::Res<SchedulerPolicy> SchedulerPolicy::from_content(const json::Node& n) { return json::from_content<SchedulerPolicy>(n); }
json::Res<SignalPolicy> SignalPolicy::from_content(const json::Node& n) { return json::from_content<SignalPolicy>(n); }
json::Res<ContextPolicy> ContextPolicy::from_content(const json::Node& n) { return json::from_content<ContextPolicy>(n); }
json::Res<RecoveryPolicy> RecoveryPolicy::from_content(const json::Node& n) { return json::from_content<RecoveryPolicy>(n); }
json::Res<PayloadPolicy> PayloadPolicy::from_content(const json::Node& n) { return json::from_content<PayloadPolicy>(n); }
json::Res<MemoryPolicy> MemoryPolicy::from_content(const json::Node& n) { return json::from_content<MemoryPolicy>(n); }
json::Res<FeaturePolicy> FeaturePolicy::from_content(const json::Node& n) { return json::from_content<FeaturePolicy>(n); }
json::Res<OperationConfig> OperationConfig::from_content(const json::Node& n) { return json::from_content<OperationConfig>(n); }
json::Res<ConfigureOperation> ConfigureOperation::from_content(const json::Node& n) {
  return json::from_content<ConfigureOperation>(n);
}
// The union decodes through the TaggedMeta above rather than a RecordMeta, so the "kind" key
// decides which patch record reads the rest.
json::Res<LivePolicyPatch> LivePolicyPatch::from_content(const json::Node& n) { return json::from_content<LivePolicyPatch>(n); }
json::Res<ApplyPolicyPatchCommand> ApplyPolicyPatchCommand::from_content(const json::Node& n) {
  return json::from_content<ApplyPolicyPatchCommand>(n);
}

}  // namespace kernel::config
