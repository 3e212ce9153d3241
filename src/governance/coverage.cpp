/*
 * Implements capability pattern matching and coverage. wildcard_prefix turns a pattern into the
 * prefix it stands for. Name matching and resource coverage compare such prefixes, and lease
 * coverage compares expiry turns. capability_covers combines lease, kind, resource, actions and
 * constraints, and uncovered_capabilities keeps each requested capability that no held one covers.
 */
#include "governance/coverage.hpp"

#include <algorithm>

namespace kernel::governance {

namespace {

// The prefix a wildcard pattern stands for, or nullopt for an exact pattern.
std::optional<std::string_view> wildcard_prefix(std::string_view p) {
  // A lone "*" yields the empty prefix, which every name starts with.
  if (p.size() == 1 && p[0] == '*') return std::string_view();
  if (p.size() >= 2 && p.ends_with("**")) return p.substr(0, p.size() - 2);
  if (p.size() >= 2 && p.back() == '*') return p.substr(0, p.size() - 1);
  return std::nullopt;
}

bool resource_covered(std::string_view requested, std::string_view held) {
  const auto held_prefix = wildcard_prefix(held);
  if (!held_prefix) return requested == held;
  const auto own = wildcard_prefix(requested);
  const std::size_t effective = own ? own->size() : requested.size();
  return effective >= held_prefix->size() && requested.starts_with(*held_prefix);
}

bool lease_covered(const types::Capability& requested, const types::Capability& held) {
  if (!held.lease) return true;
  // A held lease bounds whatever it covers, so an unleased request would outlive it.
  if (!requested.lease) return false;
  if (!held.lease->expires_at_turn) return true;
  // A requested lease without an expiry never ends, so it is not within a held expiry.
  return requested.lease->expires_at_turn && *requested.lease->expires_at_turn <= *held.lease->expires_at_turn;
}

}  // namespace

bool capability_pattern_matches(std::string_view pattern, std::string_view name) {
  const auto prefix = wildcard_prefix(pattern);
  if (!prefix) return pattern == name;
  return name.starts_with(*prefix);
}

bool capability_covers(const types::Capability& requested, const types::Capability& held) {
  return lease_covered(requested, held) && requested.kind == held.kind &&
         resource_covered(requested.resource, held.resource) &&
         std::includes(held.actions.begin(), held.actions.end(), requested.actions.begin(), requested.actions.end()) &&
         std::includes(requested.constraints.begin(), requested.constraints.end(), held.constraints.begin(),
                       held.constraints.end());
}

std::optional<std::vector<types::Capability>> uncovered_capabilities(const std::vector<types::Capability>& requested,
                                                                     const std::vector<types::Capability>& held) {
  std::vector<types::Capability> out;
  for (const types::Capability& r : requested) {
    const bool covered = std::any_of(held.begin(), held.end(), [&](const types::Capability& h) { return capability_covers(r, h); });
    if (!covered) out.push_back(r);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool lease_expired(const types::Capability& c, std::uint32_t turn) {
  // Expired from the expiry turn itself onward: a lease until turn 5 has expired at turn 5.
  return c.lease && c.lease->expires_at_turn && turn >= *c.lease->expires_at_turn;
}

}  // namespace kernel::governance
