/*
 * Assembles the tool schemas offered to the model each turn, plus the note that lists denied
 * tools. build_turn_tool_schemas copies the catalog and, when hiding is on, drops tools the
 * pipeline denies. It then appends the enabled built-in schemas, removes whatever the run spec's
 * capability filter rejects or exposure does not include, and appends pace last for a loop round.
 * Built-in schemas are parsed once into function-local statics and copied out per call.
 * denied_tools_note_action compares the note text with the current slot to decide whether to
 * write, retire or leave it.
 */
#include "governance/tools.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "control/syscall.hpp"
#include "json/reader.hpp"
#include "json/write.hpp"

namespace kernel::governance {

namespace {

using config::ToolSchema;
using types::CapabilityKind;

// Every name the kernel handles itself; kMetaTools is the subset without pace, start_workflow and
// submit_workflow_nodes.
constexpr std::array<std::string_view, 8> kKernelTools = {
    "pace", "skill", "memory", "knowledge", "update_plan", "read_result", "start_workflow", "submit_workflow_nodes",
};
constexpr std::array<std::string_view, 5> kMetaTools = {"skill", "memory", "knowledge", "update_plan", "read_result"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  // Linear search, which is enough for arrays of at most eight names.
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A schema whose parameters are written here as JSON text; built once per process and
// copied (the parameter tree is shared).
ToolSchema fixed_schema(std::string_view name, std::string description, std::string_view parameters) {
  auto tree = json::parse_json(parameters);
  // The parameter text is a literal in this file, so a parse failure is asserted rather than
  // reported to a caller.
  KERNEL_ASSERT(tree.ok(), "a built-in tool's parameters read back");
  return ToolSchema{std::string(name), std::move(description),
                    wire::BoundedJson::minted(std::move(tree).value(), "built-in tool parameters")};
}

const ToolSchema& memory_schema() {
  // Function-local static: parsed on the first call, then every caller copies the stored schema.
  static const ToolSchema s = fixed_schema(
      "memory", "Search your long-term memory for relevant past experiences and knowledge.",
      R"({"type":"object","properties":{"query":{"type":"string"},"top_k":{"type":"integer"}},"required":["query"]})");
  return s;
}

const ToolSchema& knowledge_schema() {
  static const ToolSchema s = fixed_schema(
      "knowledge", "Search the external knowledge base for facts, documentation, or reference data.",
      R"({"type":"object","properties":{"query":{"type":"string"},"top_k":{"type":"integer"}},"required":["query"]})");
  return s;
}

const ToolSchema& update_plan_schema() {
  static const ToolSchema s = fixed_schema(
      "update_plan", "Update your task plan and progress. Call this after completing a step or when the plan changes.",
      R"({"type":"object","properties":{"plan":{"type":"array","items":{"type":"string"}},)"
      R"("current_step":{"type":"integer"},"progress":{"type":"string"},)"
      R"("blocked_on":{"type":"array","items":{"type":"string"}}}})");
  return s;
}

const ToolSchema& read_result_schema() {
  static const ToolSchema s = fixed_schema(
      "read_result",
      "Re-read the full content of a tool result that was truncated to save context (marked "
      "'[Output truncated: \xE2\x80\xA6 call the read_result tool \xE2\x80\xA6]'). Pass that marker's call_id; use "
      "offset/max_bytes to page through large content.",
      R"({"type":"object","properties":{"call_id":{"type":"string"},)"
      R"("offset":{"type":"integer","description":"Byte offset to start from (default 0)."},)"
      R"("max_bytes":{"type":"integer","description":"Max bytes to return (default 4000)."}},"required":["call_id"]})");
  return s;
}

const wire::BoundedJson& skill_parameters() {
  static const ToolSchema s = fixed_schema(
      "skill", "",
      R"({"type":"object","properties":{"name":{"type":"string","description":"The name of the skill to load."}},)"
      R"("required":["name"]})");
  // Only the parameters are kept; the skill tool's description is rebuilt on each call from the
  // current catalog.
  return s.parameters;
}

// The skill tool's description with the listing of every catalog skill by name; the
// inserted texts are the host's own configuration, copied as they are.
std::string skill_description(const std::map<std::string, config::SkillMetadata>& skills) {
  std::string d = "Load a skill into your context to access specialized instructions for a task.\n\n<available_skills>\n";
  // Map iteration lists the skills in ascending key order, and each block ends before the next
  // begins.
  for (const auto& [name, s] : skills) {
    d += "  <skill>\n    <name>" + s.name + "</name>\n    <description>" + s.description + "</description>\n";
    if (s.when_to_use) d += "    <when_to_use>" + *s.when_to_use + "</when_to_use>\n";
    if (s.effort) d += "    <effort>" + std::to_string(*s.effort) + "</effort>\n";
    d += "  </skill>\n";
  }
  d += "</available_skills>";
  return d;
}

CapabilityKind kind_by_name(std::string_view name) {
  if (name == "knowledge") return CapabilityKind::Knowledge;
  if (name == "memory") return CapabilityKind::Memory;
  if (name == "skill") return CapabilityKind::Skill;
  // Every other name, including update_plan and read_result, is treated as a plain tool by the
  // capability filter.
  return CapabilityKind::Tool;
}

bool contains(const std::vector<CapabilityKind>& kinds, CapabilityKind k) {
  return std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

}  // namespace

bool is_kernel_tool_name(std::string_view name) { return listed(kKernelTools, name); }

bool is_kernel_meta_tool(std::string_view name) { return listed(kMetaTools, name); }

void sort_schemas_by_name(std::vector<ToolSchema>& schemas) {
  std::stable_sort(schemas.begin(), schemas.end(),
                   [](const ToolSchema& a, const ToolSchema& b) { return a.name < b.name; });
}

std::vector<ToolSchema> builtin_tool_schemas(const BuiltinToolState& state) {
  std::vector<ToolSchema> out;
  // The skill tool appears only when the catalog is non-null and non-empty.
  if (state.skills != nullptr && !state.skills->empty())
    out.push_back(ToolSchema{"skill", skill_description(*state.skills), skill_parameters()});
  if (state.memory_enabled) out.push_back(memory_schema());
  if (state.knowledge_enabled) out.push_back(knowledge_schema());
  if (state.plan_tool_enabled) out.push_back(update_plan_schema());
  if (state.any_handle_not_resident) out.push_back(read_result_schema());
  // Stable sort by name, so the push order above does not affect the result except among equal
  // names.
  sort_schemas_by_name(out);
  return out;
}

ToolSchema pace_tool_schema() {
  static const ToolSchema s = fixed_schema(
      "pace",
      "End this round and decide what happens next: continue immediately, sleep then run another round, or stop the "
      "loop. Call this when the round's work is done.",
      R"({"type":"object","properties":{"next":{"type":"string","enum":["continue","sleep","stop"]},)"
      R"("delay_ms":{"type":"integer","minimum":0},"reason":{"type":"string"}},"required":["next","reason"]})");
  return s;
}

std::optional<std::size_t> next_denied_tool(const std::vector<ToolSchema>& catalog, std::size_t position,
                                            const GovernancePipeline& pipeline) {
  // Starts at position so callers can resume one past the previous hit; returns the next denied
  // index, or nothing at the end.
  for (std::size_t i = position; i < catalog.size(); ++i) {
    const std::string& name = catalog[i].name;
    // Tools the kernel handles itself (meta tools and syscall tools) are never named.
    if (listed(kMetaTools, name) || control::is_syscall_tool_name(name)) continue;
    // A veto hides the tool regardless of permission; otherwise only an explicit Deny counts, so
    // AskUser or no decision leaves it visible.
    if (pipeline.check_veto(name)) return i;
    auto p = pipeline.check_permission(name);
    if (p && p->kind == GovernanceDecision::Kind::Deny) return i;
  }
  return std::nullopt;
}

std::vector<std::string> denied_catalog_tools(const std::vector<ToolSchema>& catalog, const GovernancePipeline* pipeline) {
  std::vector<std::string> out;
  // Without a pipeline, or with hiding off, nothing is listed and the catalog is offered whole.
  if (pipeline == nullptr || !pipeline->hide_denied_tools()) return out;
  // Each step rescans from one past the previous hit, so names come back in catalog order, with
  // each duplicate name listed again.
  for (auto i = next_denied_tool(catalog, 0, *pipeline); i; i = next_denied_tool(catalog, *i + 1, *pipeline))
    out.push_back(catalog[*i].name);
  return out;
}

std::string denied_tools_note_text(const std::vector<std::string>& denied) {
  std::string t = "[governance] the following tools are denied for this run and will fail if called: ";
  // Example: {a, b} gives the prefix then "a, b."; an empty list gives the prefix followed by a
  // bare full stop.
  for (std::size_t i = 0; i < denied.size(); ++i) {
    if (i) t += ", ";
    t += denied[i];
  }
  t += '.';
  return t;
}

DeniedNoteAction denied_tools_note_action(const std::vector<std::string>& denied,
                                          const std::optional<DeniedNoteSlot>& slot) {
  if (denied.empty()) {
    // No denied tools: a live slot is retired; a missing slot, or one already marked for eviction,
    // needs no action.
    if (slot && !slot->evict_at_boundary) return {DeniedNoteAction::Kind::Retire, {}};
    return {};
  }
  std::string text = denied_tools_note_text(denied);
  // The same text in a live slot: no change, no recount.
  if (slot && !slot->evict_at_boundary && slot->current_text == text) return {};
  // Reached for a missing slot, a slot marked for eviction at the boundary, or changed text; each
  // gets the full new text.
  return {DeniedNoteAction::Kind::Write, std::move(text)};
}

namespace {

bool admits(const control::CapabilityFilter& filter, const std::set<std::string_view>& ids, const std::string& name) {
  const bool kinds_any = filter.allowed_kinds.empty();
  // Meta tools are judged by their own kind and ignore allowed_ids; an empty kinds list admits
  // every kind.
  if (is_kernel_meta_tool(name)) return kinds_any || contains(filter.allowed_kinds, kind_by_name(name));
  // Other tools need kind Tool when kinds are listed, and their name in allowed_ids when ids are
  // listed; for example, ids {grep} with no kinds admits grep and drops search.
  return (kinds_any || contains(filter.allowed_kinds, CapabilityKind::Tool)) && (ids.empty() || ids.contains(name));
}

std::set<std::string_view> id_set(const control::CapabilityFilter& filter) {
  // The views point into filter.allowed_ids, so the set must not outlive the filter.
  return {filter.allowed_ids.begin(), filter.allowed_ids.end()};
}

}  // namespace

bool capability_filter_admits(const control::CapabilityFilter& filter, const ToolSchema& schema) {
  return admits(filter, id_set(filter), schema.name);
}

namespace {

// The run spec's exposure baseline and the tools every active skill allows, gathered
// once per call.
std::set<std::string_view> exposed_names(const ExposureSets& sets) {
  std::set<std::string_view> out;
  // Without a spec or its baseline, no names are added here; active skills may still contribute
  // theirs below.
  if (sets.run_spec != nullptr && sets.run_spec->exposure_baseline)
    out.insert(sets.run_spec->exposure_baseline->begin(), sets.run_spec->exposure_baseline->end());
  if (sets.active_skills == nullptr || sets.skills == nullptr) return out;
  // The lease value is not read; every listed active skill contributes, provided the catalog has
  // it.
  for (const auto& [skill, lease] : *sets.active_skills) {
    auto s = sets.skills->find(skill);
    if (s == sets.skills->end()) continue;  // a skill missing from the catalog contributes nothing
    out.insert(s->second.allowed_tools.begin(), s->second.allowed_tools.end());
  }
  return out;
}

bool exposed(const ExposureSets& sets, const std::set<std::string_view>& names, const std::string& name) {
  // Meta tools pass regardless of baseline, stable core or active skills.
  if (is_kernel_meta_tool(name)) return true;
  if (sets.stable_core_tools != nullptr && sets.stable_core_tools->contains(name)) return true;
  return names.contains(name);
}

}  // namespace

bool tool_is_exposed(const ExposureSets& sets, const ToolSchema& schema) {
  return exposed(sets, exposed_names(sets), schema.name);
}

std::vector<ToolSchema> build_turn_tool_schemas(const TurnToolInputs& in) {
  std::vector<ToolSchema> out;
  if (in.catalog != nullptr) {
    // Copy first, then strip denied names by set lookup, which removes every schema sharing a
    // denied name.
    out = *in.catalog;
    const std::vector<std::string> denied = denied_catalog_tools(*in.catalog, in.pipeline);
    if (!denied.empty()) {
      const std::set<std::string_view> gone(denied.begin(), denied.end());
      std::erase_if(out, [&](const ToolSchema& s) { return gone.contains(s.name); });
    }
  }
  // Built-ins join after the catalog and pass through the capability filter and exposure steps
  // below, like catalog tools.
  for (ToolSchema& s : builtin_tool_schemas(in.builtins)) out.push_back(std::move(s));
  const control::LogicalAgentSpec* spec = in.exposure.run_spec;
  if (spec != nullptr) {
    const std::set<std::string_view> ids = id_set(spec->capability_filter);
    // The id set is built once for all schemas rather than once per admits call.
    std::erase_if(out, [&](const ToolSchema& s) { return !admits(spec->capability_filter, ids, s.name); });
  }
  const std::set<std::string_view> names = exposed_names(in.exposure);
  // Applied with or without a run spec: with no spec, no stable core and no active skills, only
  // meta tools remain.
  std::erase_if(out, [&](const ToolSchema& s) { return !exposed(in.exposure, names, s.name); });
  // pace is appended after all filtering, so neither the capability filter nor exposure can remove
  // it, and it stays last, outside the name sort.
  if (spec != nullptr && spec->loop_round) out.push_back(pace_tool_schema());
  return out;
}

}  // namespace kernel::governance
