// The tool surface of a model turn: which schemas the model is offered and in which
// order, the kernel's built-in tools, and the note naming the tools governance denies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.hpp"
#include "control/workflow.hpp"
#include "governance/pipeline.hpp"

namespace kernel::governance {

// pace, skill, memory, knowledge, update_plan, read_result, start_workflow,
// submit_workflow_nodes (byte-exact).
bool is_kernel_tool_name(std::string_view name);
// skill, memory, knowledge, update_plan, read_result.
bool is_kernel_meta_tool(std::string_view name);

// Stable sort by name, ascending byte order.
void sort_schemas_by_name(std::vector<config::ToolSchema>& schemas);

// What decides which built-in tools are offered.
struct BuiltinToolState {
  const std::map<std::string, config::SkillMetadata>* skills = nullptr;  // the skill catalog map
  bool memory_enabled = false;
  bool knowledge_enabled = false;
  bool plan_tool_enabled = false;
  bool any_handle_not_resident = false;  // external, paged out or collapsed
};

// The enabled built-in tools, sorted by name (pace is not among them).
std::vector<config::ToolSchema> builtin_tool_schemas(const BuiltinToolState& state);
// The pace tool, offered last when the run spec has a loop round.
config::ToolSchema pace_tool_schema();

// The next catalog tool from `position` that governance denies outright (veto, then
// permission; ask_user is not a denial); names the kernel handles itself are never
// reported. nullopt at the end.
std::optional<std::size_t> next_denied_tool(const std::vector<config::ToolSchema>& catalog, std::size_t position,
                                            const GovernancePipeline& pipeline);
// Empty unless a pipeline is installed and hides denied tools; else the denied catalog
// names in catalog order.
std::vector<std::string> denied_catalog_tools(const std::vector<config::ToolSchema>& catalog,
                                              const GovernancePipeline* pipeline);

inline constexpr std::string_view kDeniedToolsNoteKey = "governance:denied-tools";
// "[governance] the following tools are denied for this run and will fail if called: a, b."
std::string denied_tools_note_text(const std::vector<std::string>& denied);

// The note slot as it stands: absent, or its eviction mark and its current text (the
// staged content's when staged, else the live message's, when that is plain text).
struct DeniedNoteSlot {
  bool evict_at_boundary = false;
  std::optional<std::string> current_text;
};
// What the kernel does to the note before a provider call.
struct DeniedNoteAction {
  enum class Kind : std::uint8_t {
    Nothing,
    Retire,  // mark the slot evict_at_boundary, drop its staged content, state_generation + 1
    Write,   // state_generation + 1, then upsert `text` pinned under the note key
  };
  Kind kind = Kind::Nothing;
  std::string text;
  bool operator==(const DeniedNoteAction&) const = default;
};
DeniedNoteAction denied_tools_note_action(const std::vector<std::string>& denied,
                                          const std::optional<DeniedNoteSlot>& slot);

// A schema's capability kind by its name: knowledge, memory, skill, else tool. Meta tools
// pass on their kind alone; other schemas need the tool kind and, when ids are listed,
// their name among them.
bool capability_filter_admits(const control::CapabilityFilter& filter, const config::ToolSchema& schema);

// What exposes a catalog tool to the model.
struct ExposureSets {
  const control::LogicalAgentSpec* run_spec = nullptr;  // its exposure_baseline
  const std::set<std::string>* stable_core_tools = nullptr;
  const std::map<std::string, std::optional<std::uint32_t>>* active_skills = nullptr;  // name → lease
  const std::map<std::string, config::SkillMetadata>* skills = nullptr;                 // the skill catalog map
};
bool tool_is_exposed(const ExposureSets& sets, const config::ToolSchema& schema);

// Everything the offered list is built from.
struct TurnToolInputs {
  const std::vector<config::ToolSchema>* catalog = nullptr;
  const GovernancePipeline* pipeline = nullptr;
  BuiltinToolState builtins;
  ExposureSets exposure;  // exposure.run_spec is the root's run spec
};
// The surviving catalog tools in catalog order, the surviving built-in tools by name,
// then pace when the run spec has a loop round.
std::vector<config::ToolSchema> build_turn_tool_schemas(const TurnToolInputs& in);

}  // namespace kernel::governance
