/*
 * Maps HostEffectKind to its wire and display names and back. The wire names live in the units
 * description, which also drives decoding. The display names sit in a table indexed by the enum
 * value.
 */
#include "wire/effect_kind.hpp"

#include <array>

#include "base/utf8.hpp"

namespace kernel::wire {

namespace {

// Entries follow the enum's numbering, and `at` throws for a value past the last one.
constexpr std::array<std::string_view, kHostEffectKindCount> kDisplay = {
    "CallProvider", "ExecuteTools", "RequestApproval", "SpawnTasks",  "PreemptTasks",
    "PersistMemory", "QueryMemory", "ArchivePageOut", "LoadPayload", "EvaluateMilestone",
};

}  // namespace

const json::UnitsMeta& describe(json::Tag<HostEffectKind>) {
  static const json::UnitsMeta m = json::units<HostEffectKind>(
      "HostEffectKind", {"call_provider", "execute_tools", "request_approval", "spawn_tasks", "preempt_tasks",
                         "persist_memory", "query_memory", "archive_page_out", "load_payload", "evaluate_milestone"});
  return m;
}

std::string_view wire_name(HostEffectKind kind) { return json::unit_name(kind); }

std::string_view display_name(HostEffectKind kind) { return kDisplay.at(static_cast<std::size_t>(kind)); }

json::Res<HostEffectKind> kind_from_str(std::string_view name) { return json::unit_from_str<HostEffectKind>(name); }

// Invalid UTF-8 is replaced lossily before the lookup, so it can never equal a wire name but still
// appears in the refusal.
json::Res<HostEffectKind> effect_kind_from_bytes(std::string_view bytes) { return kind_from_str(base::utf8_lossy(bytes)); }

}  // namespace kernel::wire
