/*
 * Maps MemoryKind to and from its lowercase names through one shared unit table, listing the names
 * in the enum's value order, user through reference.
 */
#include "control/memory_kind.hpp"

namespace kernel::control {

const json::UnitsMeta& describe(json::Tag<MemoryKind>) {
  static const json::UnitsMeta m = json::units<MemoryKind>("MemoryKind", {"user", "feedback", "project", "reference"});
  return m;
}

json::Res<MemoryKind> memory_kind_from_str(std::string_view name) { return json::unit_from_str<MemoryKind>(name); }
std::string_view memory_kind_name(MemoryKind k) { return json::unit_name(k); }

}  // namespace kernel::control
