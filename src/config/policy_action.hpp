// The action of a governance rule or of a governance policy's default.
#pragma once

#include <cstdint>

#include "json/decode.hpp"

namespace kernel::config {

enum class PolicyAction : std::uint8_t { Allow = 0, Deny = 1, AskUser = 2 };
// Names "allow", "deny", "ask_user", compared exactly.
const json::UnitsMeta& describe(json::Tag<PolicyAction>);
// "allow", "deny", "ask_user".
std::string_view policy_action_name(PolicyAction a);

}  // namespace kernel::config
