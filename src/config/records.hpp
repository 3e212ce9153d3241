// Configuration records that the authored and the resolved configuration share, in one
// JSON form: governance entries, quota, grant, context sub-records, bindings, catalogs.
//
// Every record decodes from an object (keys refused when unknown or repeated) or from an
// array of its members in declaration order. A `std::optional` member that the authored
// form may leave out is declared defaulted: absent, null and a cut-off array all mean
// "not given".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/policy_action.hpp"
#include "wire/effect_kind.hpp"
#include "json/decode.hpp"
#include "types/capability.hpp"
#include "wire/branded.hpp"
#include "wire/content_digest.hpp"
#include "wire/errors.hpp"
#include "wire/numeric.hpp"

namespace kernel::config {

// ---- governance ----

struct PolicyRule {
  std::string tool_pattern;
  PolicyAction action = PolicyAction::Allow;
  bool operator==(const PolicyRule&) const = default;
  // A JSON array of rules, in order.
  static json::Res<std::vector<PolicyRule>> from_content(const json::Node& n);
  static json::Res<std::vector<PolicyRule>> list_from_value(const json::Node& n);
};

struct RateLimitSpec {
  std::string tool;
  std::uint32_t max_calls = 0;
  std::uint64_t window_ms = 0;
  bool operator==(const RateLimitSpec&) const = default;
  static json::Res<std::vector<RateLimitSpec>> from_content(const json::Node& n);
  static json::Res<std::vector<RateLimitSpec>> list_from_value(const json::Node& n);
};

struct RequiredParam {
  std::string tool;
  std::string param_path;
  bool operator==(const RequiredParam&) const = default;
};

struct EnumParam {
  std::string tool;
  std::string param_path;
  std::vector<std::string> values;
  bool operator==(const EnumParam&) const = default;
};

// Bounds in millionths; each may be absent.
struct RangeParam {
  std::string tool;
  std::string param_path;
  std::optional<std::int64_t> min_micros;
  std::optional<std::int64_t> max_micros;
  bool operator==(const RangeParam&) const = default;
};

// Tag "kind": "required", "enum", "range" (or the index on buffered content).
struct ParamConstraint {
  std::variant<RequiredParam, EnumParam, RangeParam> v;
  bool operator==(const ParamConstraint&) const = default;
  const std::string& tool() const;
  const std::string& param_path() const;
  static json::Res<std::vector<ParamConstraint>> from_content(const json::Node& n);
  static json::Res<std::vector<ParamConstraint>> list_from_value(const json::Node& n);
};

// ---- quota, grant, signal ----

struct RateWindow {
  std::uint32_t max_events = 0;
  std::uint64_t window_ms = 0;
  bool operator==(const RateWindow&) const = default;
  static json::Res<RateWindow> from_content(const json::Node& n);
  // Null is no window.
  static json::Res<std::optional<RateWindow>> optional_from_value(const json::Node& n);
};

// Absent caps are no caps.
struct ResourceQuota {
  std::optional<std::uint32_t> max_concurrent_subagents;
  std::optional<std::uint32_t> max_total_subagents;
  std::optional<std::uint32_t> max_spawn_depth;
  std::optional<std::uint32_t> max_workflow_nodes;
  std::optional<RateWindow> memory_writes_per_window;
  bool operator==(const ResourceQuota&) const = default;
  static json::Res<ResourceQuota> from_content(const json::Node& n);
  static json::Res<ResourceQuota> from_value(const json::Node& n);
};

// The operation's four-field budget grant (not a child task's grant).
struct BudgetGrant {
  std::string reservation_id;
  std::optional<std::uint64_t> tokens;
  std::optional<std::uint32_t> subagents;
  std::optional<std::uint32_t> rounds;
  bool operator==(const BudgetGrant&) const = default;
  static json::Res<BudgetGrant> from_content(const json::Node& n);
  // Null is no grant.
  static json::Res<std::optional<BudgetGrant>> from_value(const json::Node& n);
};

// ---- context ----

struct PressureThresholds {
  wire::Ppm snip;
  wire::Ppm micro;
  wire::Ppm collapse;
  wire::Ppm auto_;  // "auto"
  wire::Ppm renewal;
  bool operator==(const PressureThresholds&) const = default;
  static json::Res<PressureThresholds> from_content(const json::Node& n);
  static json::Res<PressureThresholds> from_value(const json::Node& n);
};

struct PromptBudget {
  std::uint32_t prompt_overhead_tokens = 0;
  std::uint32_t output_reserve_tokens = 0;
  std::uint32_t safety_margin_tokens = 0;
  bool operator==(const PromptBudget&) const = default;
  static json::Res<PromptBudget> from_content(const json::Node& n);
  static json::Res<PromptBudget> from_value(const json::Node& n);
};

// The journal tail bounds, resolved.
struct TailBounds {
  std::uint64_t soft_records = 0;
  std::uint64_t hard_records = 0;
  std::uint64_t soft_bytes = 0;
  std::uint64_t hard_bytes = 0;
  bool operator==(const TailBounds&) const = default;
  static json::Res<TailBounds> from_content(const json::Node& n);
  static json::Res<TailBounds> from_value(const json::Node& n);
};

// ---- bindings and support ----

struct ArtifactSetBinding {
  wire::ContentDigest artifact_set_digest;
  std::optional<wire::ContentDigest> promotion_decision_digest;
  std::optional<wire::ContentDigest> lineage_root_digest;
  bool operator==(const ArtifactSetBinding&) const = default;
  static json::Res<ArtifactSetBinding> from_content(const json::Node& n);
  // Null is no binding.
  static json::Res<std::optional<ArtifactSetBinding>> from_value(const json::Node& n);
};

struct MemoryCapabilities {
  bool read = false;
  bool write = false;
  bool operator==(const MemoryCapabilities&) const = default;
  static json::Res<MemoryCapabilities> from_content(const json::Node& n);
  static json::Res<MemoryCapabilities> from_value(const json::Node& n);
};

struct MemoryAccessBinding {
  wire::MemoryBindingId binding_id;
  MemoryCapabilities capabilities;
  bool operator==(const MemoryAccessBinding&) const = default;
  static json::Res<MemoryAccessBinding> from_content(const json::Node& n);
  // Null is no binding.
  static json::Res<std::optional<MemoryAccessBinding>> optional_from_value(const json::Node& n);
};

struct HostEffectSupport {
  std::vector<wire::HostEffectKind> supported;
  bool operator==(const HostEffectSupport&) const = default;
  bool supports(wire::HostEffectKind k) const;
  static json::Res<HostEffectSupport> from_content(const json::Node& n);
  static json::Res<HostEffectSupport> from_value(const json::Node& n);
};

// The one check that the host takes effects of `kind`: nothing, or the
// unsupported_effect refusal naming the kind. Without `effect_id` it refuses the
// transition that would publish one ("before anything moves"); with the id of an effect a
// planned step publishes, that effect ("before emission").
base::Result<void, wire::KernelError> require_host_support(const HostEffectSupport& support, wire::HostEffectKind kind,
                                                           const std::string* effect_id = nullptr);

// ---- catalogs ----

struct ToolSchema {
  std::string name;
  std::string description;
  wire::BoundedJson parameters;  // null when not given
  bool operator==(const ToolSchema&) const = default;
  // A JSON array of tools, in order.
  static json::Res<std::vector<ToolSchema>> from_content(const json::Node& n);
  static json::Res<std::vector<ToolSchema>> catalog_from_value(const json::Node& n);
};

struct SkillMetadata {
  std::string name;
  std::string description;
  std::optional<std::string> when_to_use;
  std::vector<std::string> allowed_tools;
  std::vector<types::Capability> capability_grants;
  std::optional<std::uint8_t> effort;
  std::optional<std::uint32_t> estimated_tokens;
  bool operator==(const SkillMetadata&) const = default;
  static json::Res<std::vector<SkillMetadata>> from_content(const json::Node& n);
  static json::Res<std::vector<SkillMetadata>> catalog_from_value(const json::Node& n);
};

struct MilestonePhase {
  std::string phase_id;
  std::vector<std::string> unlocks;
  bool operator==(const MilestonePhase&) const = default;
  static json::Res<std::vector<MilestonePhase>> from_content(const json::Node& n);
  static json::Res<std::vector<MilestonePhase>> list_from_value(const json::Node& n);
};

struct VerificationContract {
  std::string contract_id;
  std::vector<MilestonePhase> phases;
  bool operator==(const VerificationContract&) const = default;
  static json::Res<std::vector<VerificationContract>> from_content(const json::Node& n);
  static json::Res<std::vector<VerificationContract>> list_from_value(const json::Node& n);
};

// ---- value-tree readers of the unit variants and the small integers ----

// A policy action: a name, or a one-member object whose value is null ({} too on
// buffered content).
json::Res<PolicyAction> policy_action_from_content(const json::Node& n);
json::Res<PolicyAction> policy_action_from_value(const json::Node& n);
// The action named `name`; then `member`, the value of a one-member object when given,
// must be null.
json::Res<PolicyAction> policy_action_from_variant(std::string_view name, const json::Node* member);
// A JSON array of host effect kinds, in order, repeats kept.
json::Res<std::vector<wire::HostEffectKind>> host_effect_kinds_from_value(const json::Node& n);
json::Res<wire::HostEffectKind> host_effect_kind_from_variant(std::string_view name, const json::Node* member);
json::Res<std::uint8_t> u8_from_value(const json::Node& n);
json::Res<std::uint16_t> u16_from_value(const json::Node& n);
json::Res<std::uint32_t> u32_from_value(const json::Node& n);

const json::RecordMeta& describe(json::Tag<PolicyRule>);
const json::RecordMeta& describe(json::Tag<RateLimitSpec>);
const json::RecordMeta& describe(json::Tag<RequiredParam>);
const json::RecordMeta& describe(json::Tag<EnumParam>);
const json::RecordMeta& describe(json::Tag<RangeParam>);
const json::TaggedMeta& describe(json::Tag<ParamConstraint>);
const json::RecordMeta& describe(json::Tag<RateWindow>);
const json::RecordMeta& describe(json::Tag<ResourceQuota>);
const json::RecordMeta& describe(json::Tag<BudgetGrant>);
const json::RecordMeta& describe(json::Tag<PressureThresholds>);
const json::RecordMeta& describe(json::Tag<PromptBudget>);
const json::RecordMeta& describe(json::Tag<TailBounds>);
const json::RecordMeta& describe(json::Tag<ArtifactSetBinding>);
const json::RecordMeta& describe(json::Tag<MemoryCapabilities>);
const json::RecordMeta& describe(json::Tag<MemoryAccessBinding>);
const json::RecordMeta& describe(json::Tag<HostEffectSupport>);
const json::RecordMeta& describe(json::Tag<ToolSchema>);
const json::RecordMeta& describe(json::Tag<SkillMetadata>);
const json::RecordMeta& describe(json::Tag<MilestonePhase>);
const json::RecordMeta& describe(json::Tag<VerificationContract>);

}  // namespace kernel::config
