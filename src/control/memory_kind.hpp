// The kinds of memory a record can be: "user", "feedback", "project", "reference".
#pragma once

#include <cstdint>
#include <string_view>

#include "json/decode.hpp"

namespace kernel::control {

enum class MemoryKind : std::uint8_t { User = 0, Feedback = 1, Project = 2, Reference = 3 };

const json::UnitsMeta& describe(json::Tag<MemoryKind>);
json::Res<MemoryKind> memory_kind_from_str(std::string_view name);
std::string_view memory_kind_name(MemoryKind k);

}  // namespace kernel::control
