// The kinds of effect a host can execute: one byte each, written by their snake_case
// wire names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/decode.hpp"

namespace kernel::wire {

enum class HostEffectKind : std::uint8_t {
  CallProvider = 0,
  ExecuteTools = 1,
  RequestApproval = 2,
  SpawnTasks = 3,
  PreemptTasks = 4,
  PersistMemory = 5,
  QueryMemory = 6,
  ArchivePageOut = 7,
  LoadPayload = 8,
  EvaluateMilestone = 9,
};

inline constexpr std::size_t kHostEffectKindCount = 10;

// Decodes from the wire name, or from a one-member object naming the kind (value null,
// or also {} on buffered content); writes the wire name.
const json::UnitsMeta& describe(json::Tag<HostEffectKind>);

// "call_provider", ...
std::string_view wire_name(HostEffectKind kind);
// "CallProvider", ...
std::string_view display_name(HostEffectKind kind);
// The kind whose wire name equals `name` byte for byte, or
// "unknown variant `{}`, expected one of `call_provider`, ...".
json::Res<HostEffectKind> kind_from_str(std::string_view name);
// The same for a name given as bytes; bytes that are not UTF-8 match no name and are
// shown in the refusal with each invalid sequence replaced by U+FFFD.
json::Res<HostEffectKind> effect_kind_from_bytes(std::string_view bytes);

}  // namespace kernel::wire
