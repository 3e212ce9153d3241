/*
 * Registers the three PolicyAction names, in enum order, with the JSON unit machinery, and maps an
 * action back to its name through that table.
 */
#include "config/policy_action.hpp"

namespace kernel::config {

const json::UnitsMeta& describe(json::Tag<PolicyAction>) {
  static const json::UnitsMeta m = json::units<PolicyAction>("PolicyAction", {"allow", "deny", "ask_user"});
  return m;
}

std::string_view policy_action_name(PolicyAction a) { return json::unit_name(a); }

}  // namespace kernel::config
