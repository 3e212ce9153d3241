/*
 * Tests the registry's keying, in-place replacement, mount and unmount observations, the built-in
 * meta-tool entries, and the phase entries built from catalogs. names flattens a registry into
 * "Key=description" strings so that order and content are checked together. Most tests then
 * compare against hand-built entries or observations with operator==.
 */
#include "governance/registry.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace kernel::governance {
namespace {

using types::CapabilityKind;

std::vector<std::string> names(const ToolRegistry& r) {
  std::vector<std::string> out;
  // Example: a Tool named search with description one reads "Tool:search=one".
  for (const ToolEntry& e : r.entries()) out.push_back(registry_key(e.kind, e.name) + "=" + e.description);
  return out;
}

TEST(RegistryKey, UsesCamelKindNames) {
  const std::pair<CapabilityKind, const char*> rows[] = {
      {CapabilityKind::Tool, "Tool:x"},       {CapabilityKind::Skill, "Skill:x"},
      {CapabilityKind::Memory, "Memory:x"},   {CapabilityKind::Knowledge, "Knowledge:x"},
      {CapabilityKind::McpServer, "McpServer:x"}, {CapabilityKind::Command, "Command:x"},
      {CapabilityKind::Agent, "Agent:x"},
  };
  // Every kind listed keys as its upper camel name, a colon, then the name.
  for (const auto& [kind, key] : rows) EXPECT_EQ(registry_key(kind, "x"), key);
}

TEST(ToolRegistry, ReplacesInPlaceAndKeysByKindAndName) {
  ToolRegistry r;
  r.insert_or_replace(ToolEntry::make(CapabilityKind::Tool, "search", "one"));
  r.insert_or_replace(ToolEntry::make(CapabilityKind::Tool, "other", ""));
  r.insert_or_replace(ToolEntry::make(CapabilityKind::Skill, "search", "skill"));
  // Same kind and name as the first insert: replaces it at index 0 instead of appending.
  r.insert_or_replace(ToolEntry::make(CapabilityKind::Tool, "search", "two"));
  // Capital S differs byte for byte from "search", so this appends a fourth entry.
  r.insert_or_replace(ToolEntry::make(CapabilityKind::Tool, "Search", "case"));
  EXPECT_EQ(names(r), (std::vector<std::string>{"Tool:search=two", "Tool:other=", "Skill:search=skill", "Tool:Search=case"}));

  ToolRegistry before = r;
  // No Memory entry named search exists, so the registry must still equal its copy.
  r.remove(CapabilityKind::Memory, "search");
  EXPECT_EQ(r, before);
  // Removes only the Tool pair; Skill:search and Tool:Search remain in their order.
  r.remove(CapabilityKind::Tool, "search");
  EXPECT_EQ(names(r), (std::vector<std::string>{"Tool:other=", "Skill:search=skill", "Tool:Search=case"}));
  EXPECT_NE(r, before);
}

TEST(ToolRegistry, MountTwiceKeepsOneEntryAndReportsEach) {
  ToolRegistry r;
  ToolEntry e = ToolEntry::make(CapabilityKind::Tool, "search", "d");
  e.version = "v1";
  e.mount_reason = "kept";
  // First mount passes no provenance, so the entry keeps its own mount_reason and mounted_by stays
  // absent.
  projection::obs::CapabilityChanged first = r.mount(e, std::nullopt, std::nullopt, 0);
  // Remounting the same pair replaces the entry, leaving one, and reports again at turn 7 with the
  // new mounted_by.
  projection::obs::CapabilityChanged second = r.mount(e, std::string("milestone:p1"), std::nullopt, 7);
  ASSERT_EQ(r.entries().size(), 1u);
  EXPECT_EQ(r.entries()[0].mounted_by, "milestone:p1");
  EXPECT_EQ(r.entries()[0].mount_reason, "kept");  // an absent argument leaves the field
  projection::obs::CapabilityChanged want;
  want.added = {"Tool:search"};
  want.change_kind = "mount";
  want.capability_id = "search";
  want.version = "v1";
  // The observation carries the entry's version but not the mount_reason that came from the entry
  // rather than from an argument.
  EXPECT_EQ(first, want);
  want.mounted_by = "milestone:p1";
  want.turn = 7;
  EXPECT_EQ(second, want);
}

TEST(ToolRegistry, UnmountReportsEvenWhenNothingWasMounted) {
  ToolRegistry r;
  r.insert_or_replace(ToolEntry::make(CapabilityKind::Tool, "memory", ""));
  const ToolRegistry before = r;
  // The registry holds Tool:memory, not Memory:memory, so nothing is removed, yet an observation
  // without a version is still returned.
  projection::obs::CapabilityChanged c = r.unmount(CapabilityKind::Memory, "memory", 3);
  EXPECT_EQ(r, before);
  projection::obs::CapabilityChanged want;
  want.removed = {"Memory:memory"};
  want.change_kind = "unmount";
  want.capability_id = "memory";
  want.turn = 3;
  EXPECT_EQ(c, want);

  ToolEntry e = ToolEntry::make(CapabilityKind::McpServer, "files", "");
  e.version = "3";
  // Mount then unmount must restore the earlier registry; the observation carries version 3, read
  // before removal.
  r.mount(e, std::nullopt, std::nullopt, 0);
  c = r.unmount(CapabilityKind::McpServer, "files", 3);
  EXPECT_EQ(c.removed, std::vector<std::string>{"McpServer:files"});
  EXPECT_EQ(c.version, "3");
  EXPECT_EQ(r, before);
}

TEST(ToolRegistry, BuiltinEntriesFollowTheFeatureFlags) {
  ToolRegistry r;
  r.insert_or_replace(ToolEntry::make(CapabilityKind::Tool, "grep", ""));
  // Built-ins append after the existing grep entry, in the order memory, knowledge, update_plan.
  install_builtin_entries(r, true, true, true);
  EXPECT_EQ(names(r), (std::vector<std::string>{
                          "Tool:grep=",
                          "Memory:memory=Search long-term memory through the memory meta-tool.",
                          "Knowledge:knowledge=Search external knowledge through the knowledge meta-tool.",
                          "Tool:update_plan=Update task plan and progress through the planning meta-tool.",
                      }));
  // Clearing the memory and plan flags removes those two entries; knowledge keeps its place.
  install_builtin_entries(r, false, true, false);
  EXPECT_EQ(names(r), (std::vector<std::string>{
                          "Tool:grep=",
                          "Knowledge:knowledge=Search external knowledge through the knowledge meta-tool.",
                      }));
}

TEST(ToolEntry, CopiesCompareByContent) {
  ToolEntry a = ToolEntry::make(CapabilityKind::Skill, "s", "d");
  a.skill = MountedSkill{"s", "d", std::nullopt, {"t"}, {}, 3, 0};
  // The copy owns its own skill vector, so changing b's allowed tools leaves a unchanged and the
  // two unequal.
  ToolEntry b = a;
  EXPECT_EQ(a, b);
  b.skill->allowed_tools.push_back("u");
  EXPECT_NE(a, b);
  // make leaves extra null and marker false, as every entry created here has them.
  EXPECT_TRUE(a.extra->is_null());
  EXPECT_FALSE(a.marker);
}

TEST(ToolEntries, FromCatalogsAndPhases) {
  config::ToolSchema search{"search", "find things", wire::BoundedJson::minted(json::parse_json(R"({"type":"object"})").value(), "test")};
  config::SkillMetadata skill{"search", "skill d", "when", {"grep"}, {}, 2, std::nullopt};
  config::SkillMetadata plan{"plan", "plans", std::nullopt, {}, {}, std::nullopt, 40u};
  // Two catalog tools named search: only the first, with its parameters, is used.
  const std::vector<config::ToolSchema> tools = {search, {"search", "second", {}}};
  // The skill catalog also has search, but the tool catalog wins for that name; plan is found only
  // as a skill.
  const std::vector<config::SkillMetadata> skills = {skill, plan};
  // Phase p2 unlocks nothing and must yield an empty entry list, not a missing phase.
  auto phases = build_tool_entries({{"p1", {"search", "plan", "nowhere"}}, {"p2", {}}}, tools, skills);
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[1], (PhaseEntries{"p2", {}}));
  ASSERT_EQ(phases[0].entries.size(), 3u);
  EXPECT_EQ(phases[0].phase_id, "p1");

  ToolEntry want_tool = ToolEntry::make(CapabilityKind::Tool, "search", "find things");
  want_tool.tool = MountedToolSchema{"search", "find things", search.parameters.json()};
  EXPECT_EQ(phases[0].entries[0], want_tool);  // the tool catalog first, its first entry

  ToolEntry want_skill = ToolEntry::make(CapabilityKind::Skill, "plan", "plans");
  want_skill.skill = MountedSkill{"plan", "plans", std::nullopt, {}, {}, std::nullopt, 40};
  EXPECT_EQ(phases[0].entries[1], want_skill);
  // nowhere is in neither catalog, so it becomes a bare tool with an empty description.
  EXPECT_EQ(phases[0].entries[2], ToolEntry::make(CapabilityKind::Tool, "nowhere", ""));

  // This catalog skill has no token estimate, so the mounted skill holds 0.
  EXPECT_EQ(tool_entry_from_catalog_skill(skill), (MountedSkill{"search", "skill d", "when", {"grep"}, {}, 2, 0}));
}

}  // namespace
}  // namespace kernel::governance
