/*
 * Defines how each resolved configuration section maps to JSON, tells whether governance can ask
 * the user, writes a whole operation configuration as canonical bytes, and builds the compiled-in
 * baseline. Each describe overload builds its field table once in a function-local static and
 * returns it by reference, and the json layer finds it by overloading on Tag<T>. Nested sections
 * are listed as fields of their parent and described by their own overloads. The order of a
 * table's fields is also the position order of that record's array form. to_value and
 * write_canonical hand the whole record to the generic json entry points, which these tables
 * drive.
 */
#include "config/resolved.hpp"

#include <algorithm>

namespace kernel::config {

using json::field;
using json::Unknown;
using wire::DecU64;

// Unknown::Refuse turns any member name outside this list into an error. The decode tests'
// unknown-field texts name exactly these members, in this order.
const json::RecordMeta& describe(json::Tag<ResolvedRepeatFuse>) {
  using R = ResolvedRepeatFuse;
  // A function-local static is initialized on the first call only, so every later call returns the
  // same table.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedRepeatFuse", Unknown::Refuse,
      {field<&R::enabled>("enabled"), field<&R::deny_after>("deny_after"), field<&R::terminate_after>("terminate_after")});
  return m;
}

// The two Ppm members decode through wire::Ppm. The tests show it refusing floats and anything
// above 1000000. In array form [true,1,2,3,true] fills enabled, threshold_ppm, hysteresis_ppm,
// cooldown_turns and notify_model, in that order.
const json::RecordMeta& describe(json::Tag<ResolvedEntropyWatch>) {
  using R = ResolvedEntropyWatch;
  static const json::RecordMeta m = json::record<R>(
      "ResolvedEntropyWatch", Unknown::Refuse,
      {field<&R::enabled>("enabled"), field<&R::threshold_ppm>("threshold_ppm"),
       field<&R::hysteresis_ppm>("hysteresis_ppm"), field<&R::cooldown_turns>("cooldown_turns"),
       field<&R::notify_model>("notify_model")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedExecutionPolicy>) {
  using R = ResolvedExecutionPolicy;
  // DecU64 carries a u64 as a decimal string, so "1000000" is accepted and the JSON number 5 is
  // refused. optional().null_when_absent() lets max_wall_ms be missing on input and writes it as
  // null when empty.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedExecutionPolicy", Unknown::Refuse,
      {field<&R::max_context_tokens>("max_context_tokens"), field<&R::max_turns>("max_turns"),
       field<&R::max_total_tokens, DecU64>("max_total_tokens"),
       field<&R::max_wall_ms, DecU64>("max_wall_ms").optional().null_when_absent(),
       field<&R::criteria_gate_enabled>("criteria_gate_enabled"), field<&R::repeat_fuse>("repeat_fuse"),
       field<&R::entropy_watch>("entropy_watch")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedGovernancePolicy>) {
  using R = ResolvedGovernancePolicy;
  // hide_denied_tools is defaulted, so a five-element array or an object without it decodes to
  // false. omit_default leaves it out of the output while it is false, so the decoded row shows
  // only five members.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedGovernancePolicy", Unknown::Refuse,
      {field<&R::default_action>("default_action"), field<&R::rules>("rules"), field<&R::vetoed_tools>("vetoed_tools"),
       field<&R::rate_limits>("rate_limits"), field<&R::constraints>("constraints"),
       field<&R::hide_denied_tools>("hide_denied_tools").defaulted().omit_default()});
  return m;
}

// Returns true when AskUser is reachable at all: either as the fallback action or from at least
// one rule.
bool ResolvedGovernancePolicy::can_ask_user() const {
  if (default_action == PolicyAction::AskUser) return true;
  // any_of over an empty rules vector yields false. So a policy with default Allow and no rules
  // answers false.
  return std::any_of(rules.begin(), rules.end(), [](const PolicyRule& r) { return r.action == PolicyAction::AskUser; });
}

const json::RecordMeta& describe(json::Tag<ResolvedSchedulerPolicy>) {
  using R = ResolvedSchedulerPolicy;
  // The first four weights are required. The last four are defaulted, so the array [1,2,3,4]
  // decodes with them at 0, and they are still written out as 0. An explicit null for one of them
  // is refused as not a u32.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedSchedulerPolicy", Unknown::Refuse,
      {field<&R::critical_path_weight>("critical_path_weight"), field<&R::fanout_weight>("fanout_weight"),
       field<&R::age_weight>("age_weight"), field<&R::token_cost_weight>("token_cost_weight"),
       field<&R::deadline_weight>("deadline_weight").defaulted(),
       field<&R::process_priority_weight>("process_priority_weight").defaulted(),
       field<&R::resource_pressure_weight>("resource_pressure_weight").defaulted(),
       field<&R::budget_pressure_weight>("budget_pressure_weight").defaulted()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedSignalPolicy>) {
  using R = ResolvedSignalPolicy;
  // ttl_ms follows the same optional decimal-string rule as max_wall_ms.
  // {"queue_max":64,"deadline_escalation":false} decodes with ttl_ms null.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedSignalPolicy", Unknown::Refuse,
      {field<&R::queue_max>("queue_max"), field<&R::ttl_ms, DecU64>("ttl_ms").optional().null_when_absent(),
       field<&R::deadline_escalation>("deadline_escalation")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedContextPolicy>) {
  using R = ResolvedContextPolicy;
  static const json::RecordMeta m = json::record<R>(
      "ResolvedContextPolicy", Unknown::Refuse,
      {field<&R::pressure_thresholds_ppm>("pressure_thresholds_ppm"),
       field<&R::target_after_compress_ppm>("target_after_compress_ppm"),
       field<&R::preserve_recent_turns>("preserve_recent_turns"),
       field<&R::renewal_carryover_ppm>("renewal_carryover_ppm"),
       field<&R::collapse_old_assistant_narration>("collapse_old_assistant_narration"),
       field<&R::idle_micro_compact_minutes>("idle_micro_compact_minutes"),
       field<&R::knowledge_budget_ppm>("knowledge_budget_ppm"), field<&R::prompt_budget>("prompt_budget")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedRecoveryPolicy>) {
  using R = ResolvedRecoveryPolicy;
  // The two attempt counts are u8, so 256 and -1 are refused. tail_bounds carries its four sizes
  // as decimal strings.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedRecoveryPolicy", Unknown::Refuse,
      {field<&R::provider_recovery_attempts>("provider_recovery_attempts"),
       field<&R::output_recovery_attempts>("output_recovery_attempts"), field<&R::tail_bounds>("tail_bounds")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedPayloadPolicy>) {
  using R = ResolvedPayloadPolicy;
  static const json::RecordMeta m = json::record<R>(
      "ResolvedPayloadPolicy", Unknown::Refuse,
      {field<&R::inline_threshold_bytes>("inline_threshold_bytes"), field<&R::preview_bytes>("preview_bytes")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedCollectionLimits>) {
  using R = ResolvedCollectionLimits;
  static const json::RecordMeta m = json::record<R>(
      "ResolvedCollectionLimits", Unknown::Refuse,
      {field<&R::tool_catalog>("tool_catalog"), field<&R::skill_catalog>("skill_catalog"),
       field<&R::knowledge_entries>("knowledge_entries"), field<&R::initial_messages>("initial_messages"),
       field<&R::capability_grants>("capability_grants"), field<&R::governance_rules>("governance_rules")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedKernelLimits>) {
  using R = ResolvedKernelLimits;
  // Decoding checks only the integer types here. A row with 4294967295 bytes and depth 65535
  // decodes, even though both are far above kAbsoluteLimits.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedKernelLimits", Unknown::Refuse,
      {field<&R::max_input_bytes>("max_input_bytes"), field<&R::max_json_depth>("max_json_depth"),
       field<&R::max_collection_entries>("max_collection_entries"), field<&R::collection_limits>("collection_limits")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedMemoryPolicy>) {
  using R = ResolvedMemoryPolicy;
  // promotion_recall_threshold is the only optional member. In array form it still takes the sixth
  // position, so five elements are refused.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedMemoryPolicy", Unknown::Refuse,
      {field<&R::stale_warning_days>("stale_warning_days"), field<&R::retrieval_top_k>("retrieval_top_k"),
       field<&R::validation_enabled>("validation_enabled"), field<&R::max_content_bytes>("max_content_bytes"),
       field<&R::max_name_length>("max_name_length"),
       field<&R::promotion_recall_threshold, DecU64>("promotion_recall_threshold").optional().null_when_absent()});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedFeaturePolicy>) {
  using R = ResolvedFeaturePolicy;
  static const json::RecordMeta m = json::record<R>(
      "ResolvedFeaturePolicy", Unknown::Refuse,
      {field<&R::memory_enabled>("memory_enabled"), field<&R::knowledge_enabled>("knowledge_enabled"),
       field<&R::plan_tool_enabled>("plan_tool_enabled"), field<&R::stable_core_tool_ids>("stable_core_tool_ids")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedOperationConfig>) {
  using R = ResolvedOperationConfig;
  // artifact_set_binding is defaulted, so a missing key decodes as empty. omit_in_canonical keeps
  // it out of canonical output while empty. budget_grant and memory_access may also be missing,
  // but they are written as null. The array form has 18 positions, starting with
  // artifact_set_binding.
  static const json::RecordMeta m = json::record<R>(
      "ResolvedOperationConfig", Unknown::Refuse,
      {field<&R::artifact_set_binding>("artifact_set_binding").defaulted().omit_in_canonical(),
       field<&R::execution_policy>("execution_policy"), field<&R::governance_policy>("governance_policy"),
       field<&R::scheduler_policy>("scheduler_policy"), field<&R::resource_quota>("resource_quota"),
       field<&R::budget_grant>("budget_grant").optional().null_when_absent(),
       field<&R::signal_policy>("signal_policy"), field<&R::context_policy>("context_policy"),
       field<&R::recovery_policy>("recovery_policy"), field<&R::payload_policy>("payload_policy"),
       field<&R::kernel_limits>("kernel_limits"),
       field<&R::memory_access>("memory_access").optional().null_when_absent(),
       field<&R::memory_policy>("memory_policy"), field<&R::tool_catalog>("tool_catalog"),
       field<&R::skill_catalog>("skill_catalog"), field<&R::verification_contracts>("verification_contracts"),
       field<&R::feature_policy>("feature_policy"), field<&R::host_effect_support>("host_effect_support")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResolvedConfiguration>) {
  using R = ResolvedConfiguration;
  // The frame holds exactly one member. A null config is refused before any unknown key that
  // follows it is reached.
  static const json::RecordMeta m = json::record<R>("ResolvedConfiguration", Unknown::Refuse, {field<&R::config>("config")});
  return m;
}

// The table-driven encoder builds the tree from the describe overloads above.
json::Json ResolvedOperationConfig::to_value() const { return json::to_value(*this); }

// On refusal, out is left as it was. On success, the bytes are appended rather than assigned, so a
// caller can write a prefix first.
base::Result<void, json::CanonicalRefusal> ResolvedOperationConfig::write_canonical(std::string& out) const {
  // Only canonical_bytes can fail here. The error is moved out unchanged, so the caller sees the
  // json layer's refusal.
  auto bytes = json::canonical_bytes(*this);
  if (!bytes.ok()) return base::err(std::move(bytes).error());
  out += *bytes;
  return {};
}

namespace {

// Starts from a default-constructed record and overrides chosen members. Everything not set here
// keeps its default: governance lists and catalogs empty, optionals such as max_wall_ms,
// budget_grant and memory_access absent, resource_quota and feature flags default.
ResolvedOperationConfig build_baseline() {
  ResolvedOperationConfig c;
  auto& e = c.execution_policy;
  e.max_context_tokens = 128000;
  e.max_turns = 25;
  e.max_total_tokens = 1000000;
  e.criteria_gate_enabled = true;
  // Aggregate order: enabled, deny_after 5, terminate_after 8.
  e.repeat_fuse = {true, 5, 8};
  // Disabled by default. The threshold is 650000 ppm (0.65), the hysteresis 100000 ppm (0.1), the
  // cooldown 4 turns, and notify_model is off.
  e.entropy_watch = {false, wire::Ppm{650000}, wire::Ppm{100000}, 4, false};

  c.governance_policy.default_action = PolicyAction::Allow;

  // In declaration order: critical_path 1000000, fanout 10000, age 1000, token_cost 1, and the
  // four defaulted weights 0.
  c.scheduler_policy = {1000000, 10000, 1000, 1, 0, 0, 0, 0};

  // queue_max 64, no ttl, and no deadline escalation.
  c.signal_policy = {64, std::nullopt, false};

  auto& ctx = c.context_policy;
  // Five ascending thresholds, each a ppm share, from 700000 (0.7) up to 980000 (0.98).
  ctx.pressure_thresholds_ppm = {wire::Ppm{700000}, wire::Ppm{800000}, wire::Ppm{900000}, wire::Ppm{950000},
                                 wire::Ppm{980000}};
  ctx.target_after_compress_ppm = wire::Ppm{650000};
  ctx.preserve_recent_turns = 2;
  ctx.renewal_carryover_ppm = wire::Ppm{50000};
  ctx.collapse_old_assistant_narration = true;
  ctx.idle_micro_compact_minutes = 60;
  ctx.knowledge_budget_ppm = wire::Ppm{250000};
  // All three prompt budget members are zero.
  ctx.prompt_budget = {0, 0, 0};

  // One attempt each for provider and output recovery. The tail bounds appear on the wire as
  // soft_records "512", hard_records "2048", soft_bytes "4194304" and hard_bytes "16777216".
  c.recovery_policy = {1, 1, TailBounds{512, 2048, 4194304, 16777216}};
  c.payload_policy = {51200, 2048};

  // The kernel limits copy the absolute bounds unchanged. Every per-collection limit equals the
  // absolute entry bound of 65536.
  const std::uint32_t entries = kAbsoluteLimits.absolute_max_collection_entries;
  c.kernel_limits = {kAbsoluteLimits.absolute_max_input_bytes, kAbsoluteLimits.absolute_max_json_depth, entries,
                     ResolvedCollectionLimits{entries, entries, entries, entries, entries, entries}};

  // Six members in order: stale_warning_days 2, retrieval_top_k 5, validation on,
  // max_content_bytes 10000, max_name_length 100, and no promotion threshold.
  c.memory_policy = {2, 5, true, 10000, 100, std::nullopt};
  return c;
}

}  // namespace

const ResolvedOperationConfig& baseline_config() {
  // Built on the first call. Later calls return the same const object, so every caller sees
  // identical values.
  static const ResolvedOperationConfig baseline = build_baseline();
  return baseline;
}

}  // namespace kernel::config
