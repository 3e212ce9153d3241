/*
 * Table-driven tests for pattern matching and coverage, with one row per edge case and the row's
 * label in the failure message. A final test checks that the uncovered capabilities come back in
 * request order.
 */
#include "governance/coverage.hpp"

#include <gtest/gtest.h>

namespace kernel::governance {
namespace {

using types::Capability;
using types::CapabilityKind;
using types::Lease;

// The id is derived from the resource, so two capabilities built from the same arguments compare
// equal in the ordering test.
Capability cap(std::string resource, std::set<std::string> actions = {"read"}, CapabilityKind kind = CapabilityKind::Tool) {
  Capability c;
  c.id = "c-" + resource;
  c.kind = kind;
  c.resource = std::move(resource);
  c.actions = std::move(actions);
  return c;
}

// Wraps a capability in a lease with the given expiry; nullopt gives a lease that never expires.
Capability leased(Capability c, std::optional<std::uint32_t> until) {
  c.lease = Lease{until};
  return c;
}

TEST(CapabilityPattern, PrefixRule) {
  struct Row {
    const char* pattern;
    const char* name;
    bool want;
  } rows[] = {
      {"", "", true},        {"", "a", false},        {"*", "", true},          {"*", "anything", true},
      {"**", "", true},      {"**", "x/y", true},     {"fs/*", "fs/", true},    {"fs/*", "fs/a/b", true},
      {"fs/*", "fs", false}, {"fs/**", "fs/", true},  {"fs/**", "fs/a/b", true}, {"fs/**", "fs", false},
      {"a*b", "a*b", true},  {"a*b", "axb", false},   {"A*", "a", false},       {"x", "x", true},
      {"x", "y", false},     {"*a", "*a", true},      {"*a", "ba", false},
  };
  for (const Row& r : rows) EXPECT_EQ(capability_pattern_matches(r.pattern, r.name), r.want) << r.pattern << " " << r.name;
}

TEST(CapabilityCoverage, Rules) {
  const Capability held = cap("fs/*", {"read", "write"});
  struct Row {
    const char* what;
    Capability requested;
    Capability held;
    bool want;
  } rows[] = {
      {"narrower resource", cap("fs/tmp"), held, true},
      {"narrower wildcard", cap("fs/tmp/*"), held, true},
      {"same wildcard", cap("fs/*"), held, true},
      {"same wildcard doubled", cap("fs/**"), held, true},
      {"wider wildcard", cap("f*"), held, false},
      {"other kind", cap("fs/tmp", {"read"}, CapabilityKind::Skill), held, false},
      {"more actions", cap("fs/tmp", {"read", "exec"}), held, false},
      {"no actions", cap("fs/tmp", {}), held, true},
      {"exact held, star is ordinary", cap("a*"), cap("a*x"), false},
      {"exact held, equal", cap("fs/tmp"), cap("fs/tmp"), true},
      {"exact held, requested wildcard", cap("fs/*"), cap("fs/tmp"), false},
      {"held star covers all", cap("*"), cap("*"), true},
      {"held lease 9, requested none", cap("fs/tmp"), leased(held, 9), false},
      {"held lease 9, requested 10", leased(cap("fs/tmp"), 10), leased(held, 9), false},
      {"held lease 9, requested 9", leased(cap("fs/tmp"), 9), leased(held, 9), true},
      {"held lease 9, requested without expiry", leased(cap("fs/tmp"), std::nullopt), leased(held, 9), false},
      {"held lease without expiry", leased(cap("fs/tmp"), 50), leased(held, std::nullopt), true},
      {"held lease without expiry, requested none", cap("fs/tmp"), leased(held, std::nullopt), false},
      {"held without lease", leased(cap("fs/tmp"), 3), held, true},
  };
  for (const Row& r : rows) EXPECT_EQ(capability_covers(r.requested, r.held), r.want) << r.what;

  Capability needs_a = held;
  needs_a.constraints = {"a"};
  Capability none = cap("fs/tmp");
  Capability ab = cap("fs/tmp");
  ab.constraints = {"a", "b"};
  // A held constraint must be carried by the request; extra requested constraints such as "b" are
  // fine.
  EXPECT_FALSE(capability_covers(none, needs_a));
  EXPECT_TRUE(capability_covers(ab, needs_a));
}

TEST(CapabilityCoverage, UncoveredInRequestOrder) {
  const std::vector<Capability> held = {cap("fs/*"), cap("net/x")};
  EXPECT_EQ(uncovered_capabilities({cap("fs/a"), cap("net/x")}, held), std::nullopt);
  EXPECT_EQ(uncovered_capabilities({}, {}), std::nullopt);
  // Only "zz" and "net/y" lack a covering held capability, and they keep their request order.
  auto out = uncovered_capabilities({cap("zz"), cap("fs/a"), cap("net/y")}, held);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, (std::vector<Capability>{cap("zz"), cap("net/y")}));
}

}  // namespace
}  // namespace kernel::governance
