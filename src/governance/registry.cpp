/*
 * Keeps an ordered vector of mounted capabilities keyed by kind and name, and builds entries from
 * catalogs. find, insert_or_replace and remove all scan linearly with the same comparison. mount
 * and unmount wrap those mutators and return a CapabilityChanged observation keyed by
 * registry_key. install_builtin_entries adds or removes the kernel's three meta-tool entries by
 * flag, and build_tool_entries turns each milestone phase's unlocked names into entries, looking
 * in the tool catalog first and the skill catalog second.
 */
#include "governance/registry.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kernel::governance {

using types::CapabilityKind;

namespace {

// Exact byte comparison of the name, so "Search" and "search" are distinct entries.
bool same(const ToolEntry& e, CapabilityKind kind, std::string_view name) { return e.kind == kind && e.name == name; }

}  // namespace

ToolEntry ToolEntry::make(CapabilityKind kind, std::string name, std::string description) {
  ToolEntry e;
  e.kind = kind;
  e.name = std::move(name);
  e.description = std::move(description);
  return e;
}

std::string registry_key(CapabilityKind kind, std::string_view name) {
  // Example: Tool with "search" gives "Tool:search"; the name is appended without escaping, so a
  // colon inside it stays as is.
  std::string key(types::capability_kind_camel_name(kind));
  key += ':';
  key += name;
  return key;
}

const ToolEntry* ToolRegistry::find(CapabilityKind kind, std::string_view name) const {
  for (const ToolEntry& e : entries_)
    if (same(e, kind, name)) return &e;
  return nullptr;
}

void ToolRegistry::insert_or_replace(ToolEntry entry) {
  for (ToolEntry& e : entries_) {
    // Stops at the first match, so the replaced entry keeps its index in the vector.
    if (same(e, entry.kind, entry.name)) {
      e = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

void ToolRegistry::remove(CapabilityKind kind, std::string_view name) {
  // Removes every match rather than the first, and a pair that is absent leaves the vector
  // untouched.
  std::erase_if(entries_, [&](const ToolEntry& e) { return same(e, kind, name); });
}

projection::obs::CapabilityChanged ToolRegistry::mount(ToolEntry entry, std::optional<std::string> mounted_by,
                                                 std::optional<std::string> mount_reason, std::uint32_t turn) {
  // Only present arguments overwrite; an absent one keeps what the entry already carried, yet the
  // observation below records only the arguments, so a kept field never shows in it.
  if (mounted_by) entry.mounted_by = *mounted_by;
  if (mount_reason) entry.mount_reason = *mount_reason;
  projection::obs::CapabilityChanged c;
  c.turn = turn;
  // Every field is read for the observation before entry is moved into insert_or_replace below.
  c.added.push_back(registry_key(entry.kind, entry.name));
  c.change_kind = "mount";
  c.capability_id = entry.name;
  c.version = entry.version;
  c.mounted_by = std::move(mounted_by);
  c.mount_reason = std::move(mount_reason);
  insert_or_replace(std::move(entry));
  return c;
}

projection::obs::CapabilityChanged ToolRegistry::unmount(CapabilityKind kind, std::string_view name, std::uint32_t turn) {
  projection::obs::CapabilityChanged c;
  c.turn = turn;
  // Version is read before remove destroys the entry; with nothing mounted it stays absent and the
  // observation is still returned.
  if (const ToolEntry* e = find(kind, name)) c.version = e->version;
  remove(kind, name);
  c.removed.push_back(registry_key(kind, name));
  c.change_kind = "unmount";
  c.capability_id = std::string(name);
  return c;
}

void install_builtin_entries(ToolRegistry& registry, bool memory_enabled, bool knowledge_enabled,
                             bool plan_tool_enabled) {
  struct Builtin {
    bool on;
    CapabilityKind kind;
    const char* name;
    const char* description;
  };
  const Builtin builtins[] = {
      {memory_enabled, CapabilityKind::Memory, "memory", "Search long-term memory through the memory meta-tool."},
      {knowledge_enabled, CapabilityKind::Knowledge, "knowledge",
       "Search external knowledge through the knowledge meta-tool."},
      {plan_tool_enabled, CapabilityKind::Tool, "update_plan",
       "Update task plan and progress through the planning meta-tool."},
  };
  for (const Builtin& b : builtins) {
    // A cleared flag removes the entry, so a later call takes back an earlier mount; a set flag
    // replaces an existing entry in place rather than appending a second.
    if (b.on)
      registry.insert_or_replace(ToolEntry::make(b.kind, b.name, b.description));
    else
      registry.remove(b.kind, b.name);
  }
}

MountedToolSchema tool_entry_from_catalog_tool(const config::ToolSchema& tool) {
  return MountedToolSchema{tool.name, tool.description, tool.parameters.json()};
}

MountedSkill tool_entry_from_catalog_skill(const config::SkillMetadata& skill) {
  return MountedSkill{skill.name,          skill.description,       skill.when_to_use,
                      skill.allowed_tools, skill.capability_grants, skill.effort,
                      skill.estimated_tokens.value_or(0)};
}

std::vector<PhaseEntries> build_tool_entries(const std::vector<config::MilestonePhase>& phases,
                                             const std::vector<config::ToolSchema>& tool_catalog,
                                             const std::vector<config::SkillMetadata>& skill_catalog) {
  // First of each name, so a contract of many phases never scans the catalogs per name.
  std::unordered_map<std::string_view, const config::ToolSchema*> tools;
  // emplace keeps the first pointer per name, so later catalog records with the same name are
  // ignored; keys and pointers refer into the catalogs, which outlive the maps.
  for (const config::ToolSchema& t : tool_catalog) tools.emplace(t.name, &t);
  std::unordered_map<std::string_view, const config::SkillMetadata*> skills;
  for (const config::SkillMetadata& s : skill_catalog) skills.emplace(s.name, &s);

  std::vector<PhaseEntries> out;
  out.reserve(phases.size());
  for (const config::MilestonePhase& phase : phases) {
    PhaseEntries p{phase.phase_id, {}};
    p.entries.reserve(phase.unlocks.size());
    for (const std::string& name : phase.unlocks) {
      // Tool catalog is searched first, so a name present in both catalogs becomes a tool entry.
      if (auto t = tools.find(name); t != tools.end()) {
        ToolEntry e = ToolEntry::make(CapabilityKind::Tool, t->second->name, t->second->description);
        e.tool = tool_entry_from_catalog_tool(*t->second);
        p.entries.push_back(std::move(e));
      } else if (auto s = skills.find(name); s != skills.end()) {
        ToolEntry e = ToolEntry::make(CapabilityKind::Skill, s->second->name, s->second->description);
        e.skill = tool_entry_from_catalog_skill(*s->second);
        p.entries.push_back(std::move(e));
      } else {
        // A name found in neither catalog still yields a bare tool entry, keeping one entry per
        // unlocked name in unlock order.
        p.entries.push_back(ToolEntry::make(CapabilityKind::Tool, name, ""));
      }
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kernel::governance
