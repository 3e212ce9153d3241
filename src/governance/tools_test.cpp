/*
 * Tests for the tool surface of a model turn: the built-in schemas byte for byte, which flags
 * enable which built-ins, the exact kernel tool names, the stable name sort, hiding of denied
 * catalog tools, the table of note actions, and exposure with capability filters. The Surface
 * fixture keeps every input as a plain member, and offered() and denied() rebuild the turn inputs
 * on each call. A test can therefore change a field and check the result again straight away, with
 * no state carried between calls.
 */
#include "governance/tools.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace kernel::governance {
namespace {

using config::PolicyAction;
using config::SkillMetadata;
using config::ToolSchema;
using types::CapabilityKind;

// Every schema made here has description "d" and empty parameters. Tests that must tell two
// schemas of the same name apart build a ToolSchema by hand instead, as the sort test does.
ToolSchema tool(std::string name) { return ToolSchema{std::move(name), "d", {}}; }

std::vector<std::string> names(const std::vector<ToolSchema>& v) {
  std::vector<std::string> out;
  for (const ToolSchema& s : v) out.push_back(s.name);
  return out;
}

// The expected strings below list object keys in ascending order at every level, so the comparison
// checks canonical output byte for byte.
std::string canonical(const ToolSchema& s) { return json::canonical_json(s.parameters.root()).value(); }

// The description is "about " plus the name, which is why skill("a") shows up as "about a" in the
// skill tool's listing.
SkillMetadata skill(std::string name, std::vector<std::string> allowed = {}) {
  SkillMetadata s;
  s.name = std::move(name);
  s.description = "about " + s.name;
  s.allowed_tools = std::move(allowed);
  return s;
}

TEST(BuiltinTools, SchemasByteForByte) {
  std::map<std::string, SkillMetadata> skills = {{"a", skill("a")}};
  // Positional fields: the skills map, then memory, knowledge, the plan tool, and any non-resident
  // handle. All on, with one skill, gives all five built-ins.
  auto all = builtin_tool_schemas({&skills, true, true, true, true});
  ASSERT_EQ(names(all), (std::vector<std::string>{"knowledge", "memory", "read_result", "skill", "update_plan"}));
  // knowledge and memory share this same parameter schema; only their descriptions differ.
  const char* query = R"({"properties":{"query":{"type":"string"},"top_k":{"type":"integer"}},"required":["query"],"type":"object"})";
  const std::pair<const char*, const char*> want[] = {
      {"Search the external knowledge base for facts, documentation, or reference data.", query},
      {"Search your long-term memory for relevant past experiences and knowledge.", query},
      {"Re-read the full content of a tool result that was truncated to save context (marked '[Output truncated: "
       "\xE2\x80\xA6 call the read_result tool \xE2\x80\xA6]'). Pass that marker's call_id; use offset/max_bytes to "
       "page through large content.",
       R"({"properties":{"call_id":{"type":"string"},"max_bytes":{"description":"Max bytes to return (default 4000).","type":"integer"},)"
       R"("offset":{"description":"Byte offset to start from (default 0).","type":"integer"}},"required":["call_id"],"type":"object"})"},
      {"Load a skill into your context to access specialized instructions for a task.\n\n<available_skills>\n"
       "  <skill>\n    <name>a</name>\n    <description>about a</description>\n  </skill>\n</available_skills>",
       R"({"properties":{"name":{"description":"The name of the skill to load.","type":"string"}},"required":["name"],"type":"object"})"},
      {"Update your task plan and progress. Call this after completing a step or when the plan changes.",
       R"({"properties":{"blocked_on":{"items":{"type":"string"},"type":"array"},"current_step":{"type":"integer"},)"
       R"("plan":{"items":{"type":"string"},"type":"array"},"progress":{"type":"string"}},"type":"object"})"},
  };
  // The ASSERT on the names above guarantees exactly five entries, so want[i] stays in bounds. The
  // want rows follow the same sorted order.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].description, want[i].first) << all[i].name;
    EXPECT_EQ(canonical(all[i]), want[i].second) << all[i].name;
  }
  // pace comes only from its own function and is never among builtin_tool_schemas.
  const ToolSchema pace = pace_tool_schema();
  EXPECT_EQ(pace.name, "pace");
  EXPECT_EQ(pace.description,
            "End this round and decide what happens next: continue immediately, sleep then run another round, or stop "
            "the loop. Call this when the round's work is done.");
  EXPECT_EQ(canonical(pace),
            R"({"properties":{"delay_ms":{"minimum":0,"type":"integer"},"next":{"enum":["continue","sleep","stop"],"type":"string"},)"
            R"("reason":{"type":"string"}},"required":["next","reason"],"type":"object"})");
}

TEST(BuiltinTools, ConditionsAndSkillListing) {
  // A default state has a null skill map and every flag off, so nothing is offered.
  EXPECT_TRUE(builtin_tool_schemas({}).empty());
  std::map<std::string, SkillMetadata> none;
  // An empty skill map also yields no skill tool; it takes at least one entry.
  EXPECT_TRUE(builtin_tool_schemas({&none, false, false, false, false}).empty());
  EXPECT_EQ(names(builtin_tool_schemas({nullptr, true, true, false, false})), (std::vector<std::string>{"knowledge", "memory"}));
  // read_result depends only on the non-resident-handle flag.
  EXPECT_EQ(names(builtin_tool_schemas({nullptr, false, false, false, true})), (std::vector<std::string>{"read_result"}));

  SkillMetadata b = skill("b");
  b.description = "x < y";
  b.when_to_use = "when";
  b.effort = 3;
  // "b" is inserted first, yet the listing shows a then b in key order. Text such as "x < y" is
  // copied verbatim, and when_to_use and effort lines appear only for the skill that sets them.
  std::map<std::string, SkillMetadata> skills = {{"b", b}, {"a", skill("a")}};
  // Index 0 is the skill tool, since every other flag is off.
  EXPECT_EQ(builtin_tool_schemas({&skills, false, false, false, false})[0].description,
            "Load a skill into your context to access specialized instructions for a task.\n\n<available_skills>\n"
            "  <skill>\n    <name>a</name>\n    <description>about a</description>\n  </skill>\n"
            "  <skill>\n    <name>b</name>\n    <description>x < y</description>\n    <when_to_use>when</when_to_use>\n"
            "    <effort>3</effort>\n  </skill>\n</available_skills>");
}

TEST(KernelToolNames, ExactNames) {
  for (const char* n : {"pace", "skill", "memory", "knowledge", "update_plan", "read_result", "start_workflow",
                        "submit_workflow_nodes"})
    EXPECT_TRUE(is_kernel_tool_name(n)) << n;
  // Matching is byte-exact: a capital letter, a trailing space or the empty string all fail.
  for (const char* n : {"read_object", "send_message", "Pace", "", "pace "}) EXPECT_FALSE(is_kernel_tool_name(n)) << n;
}

TEST(SortSchemas, StableByName) {
  std::vector<ToolSchema> v = {tool("b"), ToolSchema{"a", "1", {}}, tool("B"), ToolSchema{"a", "2", {}}};
  sort_schemas_by_name(v);
  // In byte order "B" (0x42) sorts before "a" (0x61). The two "a" schemas keep their input order,
  // as their descriptions "1" and "2" show.
  EXPECT_EQ(names(v), (std::vector<std::string>{"B", "a", "a", "b"}));
  EXPECT_EQ(v[1].description, "1");
  EXPECT_EQ(v[2].description, "2");
}

struct Surface {
  // Every catalog name is also in core, so with no pipeline and no spec all six are offered.
  std::vector<ToolSchema> catalog = {tool("fs_read"), tool("fs_write"), tool("db_write"), tool("send_message"),
                                     tool("submit_workflow_nodes"), tool("ask_me")};
  std::optional<GovernancePipeline> pipeline;
  std::optional<control::LogicalAgentSpec> spec;
  std::set<std::string> core = {"fs_read", "fs_write", "db_write", "send_message", "submit_workflow_nodes", "ask_me"};
  std::map<std::string, std::optional<std::uint32_t>> active;
  std::map<std::string, SkillMetadata> skills;
  bool memory = false, knowledge = false, plan = false, handles = false;

  // The result points into this Surface, so it must not outlive it; offered() and denied() use it
  // at once.
  TurnToolInputs inputs() const {
    return {&catalog, pipeline ? &*pipeline : nullptr, {&skills, memory, knowledge, plan, handles},
            {spec ? &*spec : nullptr, &core, &active, &skills}};
  }
  std::vector<std::string> offered() const { return names(build_turn_tool_schemas(inputs())); }
  std::vector<std::string> denied() const { return denied_catalog_tools(catalog, pipeline ? &*pipeline : nullptr); }
};

TEST(ToolSurface, DeniedToolsHiddenOnlyWhenThePolicySaysSo) {
  Surface s;
  // With no pipeline installed nothing is reported denied.
  EXPECT_TRUE(s.denied().empty());
  s.pipeline.emplace();
  s.pipeline->add_rule("*_write", PolicyAction::Deny);
  s.pipeline->add_rule("ask*", PolicyAction::AskUser);
  // Deny rules alone do not hide anything until hide_denied_tools is set.
  EXPECT_TRUE(s.denied().empty());
  EXPECT_EQ(s.offered().size(), 6u);

  s.pipeline->set_hide_denied_tools(true);
  // Only the two *_write tools are reported, in catalog order. ask_me matches an AskUser rule,
  // which is not a denial.
  EXPECT_EQ(s.denied(), (std::vector<std::string>{"fs_write", "db_write"}));
  EXPECT_EQ(s.offered(), (std::vector<std::string>{"fs_read", "send_message", "submit_workflow_nodes", "ask_me"}));
  EXPECT_EQ(denied_tools_note_text(s.denied()),
            "[governance] the following tools are denied for this run and will fail if called: fs_write, db_write.");

  // Under a rule denying everything the kernel's own names still are never reported.
  s.pipeline->add_rule("*", PolicyAction::Deny);
  // A pipeline whose default action is Deny replaces the earlier one. send_message and
  // submit_workflow_nodes are still absent because the kernel handles them.
  GovernancePipeline all(PolicyAction::Deny);
  all.set_hide_denied_tools(true);
  s.pipeline = all;
  EXPECT_EQ(s.denied(), (std::vector<std::string>{"fs_read", "fs_write", "db_write", "ask_me"}));
  // A veto denies too; the constraint and rate stages are not consulted and nothing is recorded.
  GovernancePipeline vetoing;
  vetoing.set_hide_denied_tools(true);
  // The veto alone denies fs_read.
  vetoing.veto("fs_read");
  vetoing.set_rate_limit("fs_read", {1, 0});
  s.pipeline = vetoing;
  EXPECT_EQ(s.denied(), (std::vector<std::string>{"fs_read"}));
  EXPECT_TRUE(s.pipeline->call_windows().empty());
}

TEST(ToolSurface, KernelHandledNamesAreNeverReportedDenied) {
  GovernancePipeline deny_all(PolicyAction::Deny);
  deny_all.set_hide_denied_tools(true);
  std::vector<ToolSchema> catalog;
  for (const char* n : {"skill", "memory", "knowledge", "update_plan", "read_result", "read_object", "send_message",
                        "start_workflow", "publish_channel", "receive_mailbox", "receive_channel",
                        "submit_workflow_nodes", "pace", "Skill"})
    catalog.push_back(tool(n));
  // Of fourteen names only "pace" and "Skill" are reported. "Skill" differs from "skill" by case.
  // "pace" passes is_kernel_tool_name, yet it is not among the names exempt from denial, while
  // read_object and the channel and mailbox names are.
  EXPECT_EQ(denied_catalog_tools(catalog, &deny_all), (std::vector<std::string>{"pace", "Skill"}));
}

TEST(ToolSurface, NoteActions) {
  const std::vector<std::string> denied = {"a", "b"};
  const std::string text = denied_tools_note_text(denied);
  using K = DeniedNoteAction::Kind;
  struct Row {
    const char* what;
    std::vector<std::string> denied;
    std::optional<DeniedNoteSlot> slot;
    // Compared with the defaulted ==, so the Nothing and Retire rows must carry empty text.
    DeniedNoteAction want;
  } rows[] = {
      {"nothing denied, no slot", {}, std::nullopt, {K::Nothing, {}}},
      {"nothing denied, live slot", {}, DeniedNoteSlot{false, text}, {K::Retire, {}}},
      {"nothing denied, already retired", {}, DeniedNoteSlot{true, text}, {K::Nothing, {}}},
      {"first write", denied, std::nullopt, {K::Write, text}},
      {"same text", denied, DeniedNoteSlot{false, text}, {K::Nothing, {}}},
      {"same text but retired", denied, DeniedNoteSlot{true, text}, {K::Write, text}},
      {"other text", denied, DeniedNoteSlot{false, "old"}, {K::Write, text}},
      {"not plain text", denied, DeniedNoteSlot{false, std::nullopt}, {K::Write, text}},
  };
  // Together the rows show that Nothing comes only when the slot already matches the wanted state.
  // That means no slot or a retired slot when nothing is denied, or a live slot holding the same
  // text otherwise. A retired slot, other text or non-plain content all lead to Write.
  for (const Row& r : rows) EXPECT_EQ(denied_tools_note_action(r.denied, r.slot), r.want) << r.what;
}

TEST(ToolSurface, ExposureAndFilters) {
  Surface s;
  s.core.clear();
  s.plan = true;
  s.handles = true;
  // No core tools, no baseline, no active skill: only the built-ins.
  EXPECT_EQ(s.offered(), (std::vector<std::string>{"read_result", "update_plan"}));

  s.skills = {{"sk", skill("sk", {"db_write"})}};
  // "missing" is in neither the catalog nor the skill map and adds nothing; the entry for sk
  // exposes its allowed db_write.
  s.active = {{"sk", std::nullopt}, {"missing", 4u}};
  s.core = {"fs_read"};
  s.spec.emplace();
  s.spec->exposure_baseline = std::vector<std::string>{"ask_me"};
  // fs_read comes from core, db_write from the active skill and ask_me from the baseline.
  // fs_write, send_message and submit_workflow_nodes are exposed by none of them and are dropped.
  EXPECT_EQ(s.offered(), (std::vector<std::string>{"fs_read", "db_write", "ask_me", "read_result", "skill", "update_plan"}));

  // Only the tool kind: skill, memory and knowledge go; update_plan and read_result stay.
  s.memory = s.knowledge = true;
  s.spec->capability_filter.allowed_kinds = {CapabilityKind::Tool};
  // memory and knowledge are now enabled but fail the Tool kind. update_plan and read_result count
  // as the tool kind by name.
  EXPECT_EQ(s.offered(), (std::vector<std::string>{"fs_read", "db_write", "ask_me", "read_result", "update_plan"}));
  // A catalog tool missing from a non-empty id list goes, even as a stable core tool.
  s.spec->capability_filter.allowed_ids = {"db_write", "ask_me"};
  // The id list is not consulted for the meta tools read_result and update_plan, so they stay
  // without being listed.
  EXPECT_EQ(s.offered(), (std::vector<std::string>{"db_write", "ask_me", "read_result", "update_plan"}));
  s.spec->capability_filter.allowed_kinds = {CapabilityKind::Memory};
  // With Memory as the only kind, catalog tools and the tool-kind meta tools all go.
  EXPECT_EQ(s.offered(), (std::vector<std::string>{"memory"}));

  // Pace only with a loop round, always last, outside the filters.
  s.spec->loop_round = control::LogicalLoopRoundSpec{};
  // pace is appended after filtering, so the Memory-only filter does not remove it.
  EXPECT_EQ(s.offered(), (std::vector<std::string>{"memory", "pace"}));
}

TEST(ToolSurface, FilterAndExposurePredicates) {
  control::CapabilityFilter f;
  // An empty filter lists no kinds and no ids, and admits everything.
  EXPECT_TRUE(capability_filter_admits(f, tool("x")));
  f.allowed_kinds = {CapabilityKind::Knowledge};
  EXPECT_TRUE(capability_filter_admits(f, tool("knowledge")));
  EXPECT_FALSE(capability_filter_admits(f, tool("memory")));
  EXPECT_FALSE(capability_filter_admits(f, tool("x")));
  f.allowed_kinds.clear();
  f.allowed_ids = {"y"};
  // With no kinds listed, any kind passes; then only non-meta tools are checked against the ids.
  EXPECT_TRUE(capability_filter_admits(f, tool("memory")));  // ids are not consulted for meta tools
  EXPECT_FALSE(capability_filter_admits(f, tool("x")));

  EXPECT_TRUE(tool_is_exposed({}, tool("skill")));
  // With every pointer null, a meta tool such as skill is still exposed, but pace is not.
  EXPECT_FALSE(tool_is_exposed({}, tool("pace")));
  control::LogicalAgentSpec spec;
  // A spec with no baseline exposes nothing on its own; listing "x" in the baseline is enough,
  // even with the other sets null.
  EXPECT_FALSE(tool_is_exposed({&spec, nullptr, nullptr, nullptr}, tool("x")));
  spec.exposure_baseline = std::vector<std::string>{"x"};
  EXPECT_TRUE(tool_is_exposed({&spec, nullptr, nullptr, nullptr}, tool("x")));
}

}  // namespace
}  // namespace kernel::governance
