// The tool registry: the capabilities mounted into an agent's context at run time, each
// with where it came from and why. The context manager holds one registry; the semantic
// kernel mounts and unmounts through it and records the capability_changed observation
// each mount and unmount returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"
#include "json/value.hpp"
#include "projection/observation.hpp"
#include "types/capability.hpp"

namespace kernel::governance {

// The tool part of an entry that came from the operation's tool catalog.
struct MountedToolSchema {
  std::string name;
  std::string description;
  json::Json parameters;
  bool operator==(const MountedToolSchema&) const = default;
};

// The skill part of an entry that came from the operation's skill catalog. A catalog
// skill without a token estimate is held with 0.
struct MountedSkill {
  std::string name;
  std::string description;
  std::optional<std::string> when_to_use;
  std::vector<std::string> allowed_tools;
  std::vector<types::Capability> capability_grants;
  std::optional<std::uint8_t> effort;
  std::uint32_t estimated_tokens = 0;
  bool operator==(const MountedSkill&) const = default;
};

// One mounted capability. (`kind`, `name`) identifies it, byte for byte.
struct ToolEntry {
  std::string name;
  types::CapabilityKind kind = types::CapabilityKind::Tool;
  std::string description;
  std::optional<MountedToolSchema> tool;
  std::optional<MountedSkill> skill;
  std::optional<std::string> version;
  std::optional<std::string> mounted_by;
  std::optional<std::string> mount_reason;
  std::optional<std::uint32_t> lease_expires_at_turn;  // unmounted once the turn reaches it
  json::Json extra;     // null in every entry this system creates
  bool marker = false;  // false in every entry this system creates
  bool operator==(const ToolEntry&) const = default;

  // An entry with every optional part absent, `extra` null and `marker` false.
  static ToolEntry make(types::CapabilityKind kind, std::string name, std::string description);
};

// "{Kind}:{name}" with the kind in upper camel case: "Tool:search", "McpServer:files".
std::string registry_key(types::CapabilityKind kind, std::string_view name);

// An ordered list of entries, at most one per (kind, name); a replacement keeps its place.
class ToolRegistry {
 public:
  const std::vector<ToolEntry>& entries() const { return entries_; }
  // The first entry of this kind and name, or nullptr.
  const ToolEntry* find(types::CapabilityKind kind, std::string_view name) const;

  // Replaces the first entry of the same (kind, name) in place, else appends.
  void insert_or_replace(ToolEntry entry);
  // Removes every entry of this (kind, name); a missing pair changes nothing.
  void remove(types::CapabilityKind kind, std::string_view name);

  // Stores the given provenance in the entry (absent arguments leave its fields as they
  // are), inserts or replaces it, and returns the mount's observation at `turn`.
  projection::obs::CapabilityChanged mount(ToolEntry entry, std::optional<std::string> mounted_by,
                                      std::optional<std::string> mount_reason, std::uint32_t turn);
  // Removes every entry of this (kind, name) and returns the unmount's observation at
  // `turn`, also when nothing was mounted; it carries the first removed entry's version.
  projection::obs::CapabilityChanged unmount(types::CapabilityKind kind, std::string_view name, std::uint32_t turn);

  bool operator==(const ToolRegistry&) const = default;

 private:
  std::vector<ToolEntry> entries_;
};

// The kernel's own meta-tool entries, one per enabled feature flag; a flag that is off
// removes its entry instead.
void install_builtin_entries(ToolRegistry& registry, bool memory_enabled, bool knowledge_enabled,
                             bool plan_tool_enabled);

// The entry parts of catalog records: name, description and parameters of a catalog tool;
// a catalog skill's fields with a missing token estimate as 0.
MountedToolSchema tool_entry_from_catalog_tool(const config::ToolSchema& tool);
MountedSkill tool_entry_from_catalog_skill(const config::SkillMetadata& skill);

// One milestone phase's unlocked entries; the kernel keeps them beside the phase's
// progress and mounts them when the phase is passed.
struct PhaseEntries {
  std::string phase_id;
  std::vector<ToolEntry> entries;
  bool operator==(const PhaseEntries&) const = default;
};

// Per phase, one entry per unlocked name: the first catalog tool of that name, else the
// first catalog skill, else a bare tool entry with an empty description.
std::vector<PhaseEntries> build_tool_entries(const std::vector<config::MilestonePhase>& phases,
                                             const std::vector<config::ToolSchema>& tool_catalog,
                                             const std::vector<config::SkillMetadata>& skill_catalog);

}  // namespace kernel::governance
