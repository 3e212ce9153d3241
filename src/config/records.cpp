/*
 * Describes each shared configuration record to the JSON layer. Each describe overload builds one
 * static metadata table on first call, naming the record and its members in declaration order with
 * their JSON keys. The table also marks which members may be left out and how each is treated in
 * canonical output, and every record refuses unknown keys. The from_content readers pass these
 * records to json::from_content, several of them as whole lists. ParamConstraint is a tagged
 * variant keyed by "kind". HostEffectSupport also carries the membership check and the refusal
 * text used when a host lacks an effect kind.
 */
#include "config/records.hpp"

#include <algorithm>

namespace kernel::config {

using json::field;
using json::Unknown;
using wire::DecU64;

// ---- governance ----

const json::RecordMeta& describe(json::Tag<PolicyRule>) {
  using R = PolicyRule;
  // The field order here also sets the positions in the array form. Example: ["read_*","allow"] is
  // tool_pattern, then action.
  static const json::RecordMeta m = json::record<R>(
      "PolicyRule", Unknown::Refuse, {field<&R::tool_pattern>("tool_pattern"), field<&R::action>("action")});
  return m;
}

const json::RecordMeta& describe(json::Tag<RateLimitSpec>) {
  using R = RateLimitSpec;
  static const json::RecordMeta m =
      json::record<R>("RateLimitSpec", Unknown::Refuse,
                      {field<&R::tool>("tool"), field<&R::max_calls>("max_calls"), field<&R::window_ms, DecU64>("window_ms")});
  return m;
}

const json::RecordMeta& describe(json::Tag<RequiredParam>) {
  using R = RequiredParam;
  static const json::RecordMeta m = json::record<R>(
      "RequiredParam", Unknown::Refuse, {field<&R::tool>("tool"), field<&R::param_path>("param_path")});
  return m;
}

const json::RecordMeta& describe(json::Tag<EnumParam>) {
  using R = EnumParam;
  static const json::RecordMeta m = json::record<R>(
      "EnumParam", Unknown::Refuse,
      {field<&R::tool>("tool"), field<&R::param_path>("param_path"), field<&R::values>("values")});
  return m;
}

const json::RecordMeta& describe(json::Tag<RangeParam>) {
  using R = RangeParam;
  static const json::RecordMeta m = json::record<R>(
      "RangeParam", Unknown::Refuse,
      {field<&R::tool>("tool"), field<&R::param_path>("param_path"),
       field<&R::min_micros>("min_micros").defaulted().omit_in_canonical(),
       field<&R::max_micros>("max_micros").defaulted().omit_in_canonical()});
  return m;
}

const json::TaggedMeta& describe(json::Tag<ParamConstraint>) {
  // The tag names map to the variant alternatives in order. The index form uses the same order, so
  // [1,"search","mode",["fast","deep"]] is an enum constraint.
  static const json::TaggedMeta m =
      json::tagged<&ParamConstraint::v>("ParamConstraint", "kind", {"required", "enum", "range"});
  return m;
}

const std::string& ParamConstraint::tool() const {
  // std::visit works here because every alternative has a tool member. The returned reference
  // points into v and is valid only while this constraint lives and its alternative is unchanged.
  return std::visit([](const auto& body) -> const std::string& { return body.tool; }, v);
}
const std::string& ParamConstraint::param_path() const {
  return std::visit([](const auto& body) -> const std::string& { return body.param_path; }, v);
}

// Reads a JSON array of rules, so the result is a vector, not a single rule.
json::Res<std::vector<PolicyRule>> PolicyRule::from_content(const json::Node& n) {
  return json::from_content<std::vector<PolicyRule>>(n);
}
json::Res<std::vector<RateLimitSpec>> RateLimitSpec::from_content(const json::Node& n) {
  return json::from_content<std::vector<RateLimitSpec>>(n);
}
json::Res<std::vector<ParamConstraint>> ParamConstraint::from_content(const json::Node& n) {
  return json::from_content<std::vector<ParamConstraint>>(n);
}

// ---- quota, grant ----

const json::RecordMeta& describe(json::Tag<RateWindow>) {
  using R = RateWindow;
  static const json::RecordMeta m = json::record<R>(
      "RateWindow", Unknown::Refuse, {field<&R::max_events>("max_events"), field<&R::window_ms, DecU64>("window_ms")});
  return m;
}

const json::RecordMeta& describe(json::Tag<ResourceQuota>) {
  using R = ResourceQuota;
  // All five caps are defaulted, so {} or [] decodes to a quota with no caps.
  static const json::RecordMeta m = json::record<R>(
      "ResourceQuota", Unknown::Refuse,
      {field<&R::max_concurrent_subagents>("max_concurrent_subagents").defaulted().omit_in_canonical(),
       field<&R::max_total_subagents>("max_total_subagents").defaulted().omit_in_canonical(),
       field<&R::max_spawn_depth>("max_spawn_depth").defaulted().omit_in_canonical(),
       field<&R::max_workflow_nodes>("max_workflow_nodes").defaulted().omit_in_canonical(),
       field<&R::memory_writes_per_window>("memory_writes_per_window").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<BudgetGrant>) {
  using R = BudgetGrant;
  // Only reservation_id is required. tokens uses DecU64, as in ["res-1","500000",4,null], where
  // the null leaves rounds not given.
  static const json::RecordMeta m =
      json::record<R>("BudgetGrant", Unknown::Refuse,
                      {field<&R::reservation_id>("reservation_id"),
                       field<&R::tokens, DecU64>("tokens").defaulted().omit_in_canonical(),
                       field<&R::subagents>("subagents").defaulted().omit_in_canonical(),
                       field<&R::rounds>("rounds").defaulted().omit_in_canonical()});
  return m;
}

json::Res<ResourceQuota> ResourceQuota::from_content(const json::Node& n) { return json::from_content<ResourceQuota>(n); }
json::Res<BudgetGrant> BudgetGrant::from_content(const json::Node& n) { return json::from_content<BudgetGrant>(n); }

// ---- context ----

const json::RecordMeta& describe(json::Tag<PressureThresholds>) {
  using R = PressureThresholds;
  // All five thresholds are required. The JSON key "auto" is stored in auto_.
  static const json::RecordMeta m = json::record<R>(
      "PressureThresholds", Unknown::Refuse,
      {field<&R::snip>("snip"), field<&R::micro>("micro"), field<&R::collapse>("collapse"), field<&R::auto_>("auto"),
       field<&R::renewal>("renewal")});
  return m;
}

const json::RecordMeta& describe(json::Tag<PromptBudget>) {
  using R = PromptBudget;
  static const json::RecordMeta m = json::record<R>(
      "PromptBudget", Unknown::Refuse,
      {field<&R::prompt_overhead_tokens>("prompt_overhead_tokens"),
       field<&R::output_reserve_tokens>("output_reserve_tokens"),
       field<&R::safety_margin_tokens>("safety_margin_tokens")});
  return m;
}

const json::RecordMeta& describe(json::Tag<TailBounds>) {
  using R = TailBounds;
  // All four bounds are read through DecU64, so each is given as a decimal string such as "512".
  static const json::RecordMeta m = json::record<R>(
      "TailBounds", Unknown::Refuse,
      {field<&R::soft_records, DecU64>("soft_records"), field<&R::hard_records, DecU64>("hard_records"),
       field<&R::soft_bytes, DecU64>("soft_bytes"), field<&R::hard_bytes, DecU64>("hard_bytes")});
  return m;
}

// ---- bindings and support ----

const json::RecordMeta& describe(json::Tag<ArtifactSetBinding>) {
  using R = ArtifactSetBinding;
  // Only artifact_set_digest is required; the other two digests may be left out.
  static const json::RecordMeta m = json::record<R>(
      "ArtifactSetBinding", Unknown::Refuse,
      {field<&R::artifact_set_digest>("artifact_set_digest"),
       field<&R::promotion_decision_digest>("promotion_decision_digest").defaulted().omit_in_canonical(),
       field<&R::lineage_root_digest>("lineage_root_digest").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<MemoryCapabilities>) {
  using R = MemoryCapabilities;
  static const json::RecordMeta m =
      json::record<R>("MemoryCapabilities", Unknown::Refuse,
                      {field<&R::read>("read").defaulted().omit_default(), field<&R::write>("write").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<MemoryAccessBinding>) {
  using R = MemoryAccessBinding;
  static const json::RecordMeta m = json::record<R>(
      "MemoryAccessBinding", Unknown::Refuse, {field<&R::binding_id>("binding_id"), field<&R::capabilities>("capabilities")});
  return m;
}

const json::RecordMeta& describe(json::Tag<HostEffectSupport>) {
  using R = HostEffectSupport;
  static const json::RecordMeta m =
      json::record<R>("HostEffectSupport", Unknown::Refuse, {field<&R::supported>("supported")});
  return m;
}

bool HostEffectSupport::supports(wire::HostEffectKind k) const {
  // A linear scan of supported; repeated kinds do not change the answer.
  return std::find(supported.begin(), supported.end(), k) != supported.end();
}

base::Result<void, wire::KernelError> require_host_support(const HostEffectSupport& support, wire::HostEffectKind kind,
                                                           const std::string* effect_id) {
  // When the kind is supported, the result is empty success and no message is built.
  if (support.supports(kind)) return {};
  std::string message = "this operation's host does not declare support for " + std::string(wire::wire_name(kind)) +
                        " effects, so ";
  // With an effect id the refusal names that effect; without one it refuses the whole transition.
  if (effect_id != nullptr)
    message += "effect " + *effect_id + " is refused before emission";
  else
    message += "the transition that would publish one is refused before anything moves";
  // Every refusal from this check carries UnsupportedEffect.
  return base::err(wire::KernelError{wire::KernelErrorCode::UnsupportedEffect, std::move(message)});
}

json::Res<ArtifactSetBinding> ArtifactSetBinding::from_content(const json::Node& n) {
  return json::from_content<ArtifactSetBinding>(n);
}
json::Res<MemoryAccessBinding> MemoryAccessBinding::from_content(const json::Node& n) {
  return json::from_content<MemoryAccessBinding>(n);
}
json::Res<HostEffectSupport> HostEffectSupport::from_content(const json::Node& n) {
  return json::from_content<HostEffectSupport>(n);
}

// ---- catalogs ----

const json::RecordMeta& describe(json::Tag<ToolSchema>) {
  using R = ToolSchema;
  static const json::RecordMeta m = json::record<R>(
      "ToolSchema", Unknown::Refuse,
      {field<&R::name>("name"), field<&R::description>("description").defaulted().omit_default(),
       field<&R::parameters>("parameters").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<SkillMetadata>) {
  using R = SkillMetadata;
  static const json::RecordMeta m = json::record<R>(
      "SkillMetadata", Unknown::Refuse,
      {field<&R::name>("name"), field<&R::description>("description").defaulted().omit_default(),
       field<&R::when_to_use>("when_to_use").defaulted().omit_in_canonical(),
       field<&R::allowed_tools>("allowed_tools").defaulted().omit_default(),
       field<&R::capability_grants>("capability_grants").defaulted().omit_default(),
       field<&R::effort>("effort").defaulted().omit_in_canonical(),
       field<&R::estimated_tokens>("estimated_tokens").defaulted().omit_in_canonical()});
  return m;
}

const json::RecordMeta& describe(json::Tag<MilestonePhase>) {
  using R = MilestonePhase;
  static const json::RecordMeta m = json::record<R>(
      "MilestonePhase", Unknown::Refuse,
      {field<&R::phase_id>("phase_id"), field<&R::unlocks>("unlocks").defaulted().omit_default()});
  return m;
}

const json::RecordMeta& describe(json::Tag<VerificationContract>) {
  using R = VerificationContract;
  static const json::RecordMeta m = json::record<R>(
      "VerificationContract", Unknown::Refuse, {field<&R::contract_id>("contract_id"), field<&R::phases>("phases")});
  return m;
}

// Reads the whole catalog array, in order.
json::Res<std::vector<ToolSchema>> ToolSchema::from_content(const json::Node& n) {
  return json::from_content<std::vector<ToolSchema>>(n);
}
json::Res<std::vector<SkillMetadata>> SkillMetadata::from_content(const json::Node& n) {
  return json::from_content<std::vector<SkillMetadata>>(n);
}
json::Res<std::vector<MilestonePhase>> MilestonePhase::from_content(const json::Node& n) {
  return json::from_content<std::vector<MilestonePhase>>(n);
}
json::Res<std::vector<VerificationContract>> VerificationContract::from_content(const json::Node& n) {
  return json::from_content<std::vector<VerificationContract>>(n);
}

}  // namespace kernel::config
