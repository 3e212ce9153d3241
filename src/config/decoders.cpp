// Named entry points of the decoders: the buffered-content path (journal) and the
// value-tree path (checkpoints). Each is the one declaration of its record, read on the
// path asked for.
#include "config/resolved.hpp"

namespace kernel::config {

namespace {

// Decodes buffered content with json::from_content. Every from_content entry point in this file
// goes through here, so the content path is chosen in one place.
template <class T>
json::Res<T> content(const json::Node& n) {
  return json::from_content<T>(n);
}
// Decodes a parsed value tree with json::from_value. The from_value, list_from_value and
// catalog_from_value entry points in this file go through here.
template <class T>
json::Res<T> tree(const json::Node& n) {
  return json::from_value<T>(n);
}

// Null is none; anything else decodes as the record.
template <class T>
json::Res<std::optional<T>> optional_tree(const json::Node& n) {
  // The decoder is asked for std::optional<T> itself, so the null case is settled inside the
  // decoding library. Four entry points below use this: RateWindow, BudgetGrant,
  // ArtifactSetBinding and MemoryAccessBinding.
  return json::from_value<std::optional<T>>(n);
}

// Reads a unit variant that arrives as a name plus, when it came as a one-member object, that
// member's value. Example: "deny" with no member, or with a null member, gives PolicyAction::Deny.
// "deny" with member 5 is refused as an invalid type expecting "unit".
template <class E>
json::Res<E> unit_from_variant(std::string_view name, const json::Node* member) {
  // The name is decoded first, so an unknown name fails here before the member is looked at.
  KTRY(E v, json::unit_from_str<E>(name));
  // A null pointer means the variant came as a bare name. Only a member that is present and not
  // JSON null is refused.
  if (member && member->kind != json::Kind::Null)
    return json::fail(json::Error::invalid_type(json::found_of(*member), "unit"));
  return v;
}

}  // namespace

// ---- scalars and unit variants ----

json::Res<PolicyAction> policy_action_from_content(const json::Node& n) { return content<PolicyAction>(n); }
// Gives the same result type as the content reader; only the input form differs (a value tree
// here).
json::Res<PolicyAction> policy_action_from_value(const json::Node& n) { return tree<PolicyAction>(n); }
json::Res<PolicyAction> policy_action_from_variant(std::string_view name, const json::Node* member) {
  return unit_from_variant<PolicyAction>(name, member);
}
// The array's order and any repeats are kept as given; nothing here removes duplicates.
json::Res<std::vector<wire::HostEffectKind>> host_effect_kinds_from_value(const json::Node& n) {
  return tree<std::vector<wire::HostEffectKind>>(n);
}
json::Res<wire::HostEffectKind> host_effect_kind_from_variant(std::string_view name, const json::Node* member) {
  return unit_from_variant<wire::HostEffectKind>(name, member);
}
// Each of these readers chooses its integer width only through the template argument passed to
// tree.
json::Res<std::uint8_t> u8_from_value(const json::Node& n) { return tree<std::uint8_t>(n); }
json::Res<std::uint16_t> u16_from_value(const json::Node& n) { return tree<std::uint16_t>(n); }
json::Res<std::uint32_t> u32_from_value(const json::Node& n) { return tree<std::uint32_t>(n); }

// ---- shared records ----

json::Res<std::vector<PolicyRule>> PolicyRule::list_from_value(const json::Node& n) {
  // The list keeps the order of the input array.
  return tree<std::vector<PolicyRule>>(n);
}
json::Res<std::vector<RateLimitSpec>> RateLimitSpec::list_from_value(const json::Node& n) {
  return tree<std::vector<RateLimitSpec>>(n);
}
json::Res<std::vector<ParamConstraint>> ParamConstraint::list_from_value(const json::Node& n) {
  return tree<std::vector<ParamConstraint>>(n);
}
// On the value-tree side RateWindow is read only as an optional (see optional_from_value), where
// null means no window.
json::Res<RateWindow> RateWindow::from_content(const json::Node& n) { return content<RateWindow>(n); }
json::Res<std::optional<RateWindow>> RateWindow::optional_from_value(const json::Node& n) {
  return optional_tree<RateWindow>(n);
}
json::Res<ResourceQuota> ResourceQuota::from_value(const json::Node& n) { return tree<ResourceQuota>(n); }
// On the value-tree path this returns an optional BudgetGrant, while BudgetGrant::from_content in
// records.cpp returns a bare one.
json::Res<std::optional<BudgetGrant>> BudgetGrant::from_value(const json::Node& n) { return optional_tree<BudgetGrant>(n); }
json::Res<PressureThresholds> PressureThresholds::from_content(const json::Node& n) {
  return content<PressureThresholds>(n);
}
json::Res<PressureThresholds> PressureThresholds::from_value(const json::Node& n) { return tree<PressureThresholds>(n); }
json::Res<PromptBudget> PromptBudget::from_content(const json::Node& n) { return content<PromptBudget>(n); }
json::Res<PromptBudget> PromptBudget::from_value(const json::Node& n) { return tree<PromptBudget>(n); }
json::Res<TailBounds> TailBounds::from_content(const json::Node& n) { return content<TailBounds>(n); }
json::Res<TailBounds> TailBounds::from_value(const json::Node& n) { return tree<TailBounds>(n); }
json::Res<std::optional<ArtifactSetBinding>> ArtifactSetBinding::from_value(const json::Node& n) {
  return optional_tree<ArtifactSetBinding>(n);
}
json::Res<MemoryCapabilities> MemoryCapabilities::from_content(const json::Node& n) {
  return content<MemoryCapabilities>(n);
}
json::Res<MemoryCapabilities> MemoryCapabilities::from_value(const json::Node& n) { return tree<MemoryCapabilities>(n); }
json::Res<std::optional<MemoryAccessBinding>> MemoryAccessBinding::optional_from_value(const json::Node& n) {
  return optional_tree<MemoryAccessBinding>(n);
}
json::Res<HostEffectSupport> HostEffectSupport::from_value(const json::Node& n) { return tree<HostEffectSupport>(n); }
json::Res<std::vector<ToolSchema>> ToolSchema::catalog_from_value(const json::Node& n) {
  return tree<std::vector<ToolSchema>>(n);
}
json::Res<std::vector<SkillMetadata>> SkillMetadata::catalog_from_value(const json::Node& n) {
  return tree<std::vector<SkillMetadata>>(n);
}
json::Res<std::vector<MilestonePhase>> MilestonePhase::list_from_value(const json::Node& n) {
  return tree<std::vector<MilestonePhase>>(n);
}
json::Res<std::vector<VerificationContract>> VerificationContract::list_from_value(const json::Node& n) {
  return tree<std::vector<VerificationContract>>(n);
}

// ---- resolved sections ----

#define KERNEL_RESOLVED_DECODERS(T)                                                  \
  json::Res<T> T::from_content(const json::Node& n) { return content<T>(n); }        \
  json::Res<T> T::from_value(const json::Node& n) { return tree<T>(n); }

// Each macro use defines a from_content and from_value pair for one resolved section, both going
// through the content and tree helpers above.
KERNEL_RESOLVED_DECODERS(ResolvedRepeatFuse)
KERNEL_RESOLVED_DECODERS(ResolvedEntropyWatch)
KERNEL_RESOLVED_DECODERS(ResolvedExecutionPolicy)
KERNEL_RESOLVED_DECODERS(ResolvedGovernancePolicy)
KERNEL_RESOLVED_DECODERS(ResolvedSchedulerPolicy)
KERNEL_RESOLVED_DECODERS(ResolvedSignalPolicy)
KERNEL_RESOLVED_DECODERS(ResolvedContextPolicy)
KERNEL_RESOLVED_DECODERS(ResolvedRecoveryPolicy)
KERNEL_RESOLVED_DECODERS(ResolvedPayloadPolicy)
KERNEL_RESOLVED_DECODERS(ResolvedCollectionLimits)
KERNEL_RESOLVED_DECODERS(ResolvedKernelLimits)
KERNEL_RESOLVED_DECODERS(ResolvedMemoryPolicy)
KERNEL_RESOLVED_DECODERS(ResolvedFeaturePolicy)
KERNEL_RESOLVED_DECODERS(ResolvedOperationConfig)

#undef KERNEL_RESOLVED_DECODERS

json::Res<ResolvedConfiguration> ResolvedConfiguration::from_content(const json::Node& n) {
  // Only the content reader is defined here for the whole resolved configuration.
  return content<ResolvedConfiguration>(n);
}

}  // namespace kernel::config
