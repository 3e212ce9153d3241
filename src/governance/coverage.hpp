// The two rules every capability comparison uses: the resource pattern match and the
// coverage of a requested capability by a held one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "types/capability.hpp"

namespace kernel::governance {

// "" matches only ""; "*" every name; a pattern ending in "**" or "*" matches names that
// begin with the rest; anything else is exact. A star elsewhere is an ordinary character.
bool capability_pattern_matches(std::string_view pattern, std::string_view name);

// Lease (a held lease needs a requested one, no later), kind, resource (held wildcard
// prefix against the requested resource's own prefix), requested actions within held,
// held constraints within requested.
bool capability_covers(const types::Capability& requested, const types::Capability& held);

// Absent when every requested capability is covered by some held one; otherwise the
// uncovered ones, copied, in request order.
std::optional<std::vector<types::Capability>> uncovered_capabilities(const std::vector<types::Capability>& requested,
                                                                     const std::vector<types::Capability>& held);

// A lease has expired when its expiry turn is present and the turn has reached it.
bool lease_expired(const types::Capability& c, std::uint32_t turn);

}  // namespace kernel::governance
