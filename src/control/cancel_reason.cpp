/*
 * Describes CancelReason as a unit enum whose four names follow the enum's values 0 to 3, and
 * decodes one from its name.
 */
#include "control/cancel_reason.hpp"

namespace kernel::control {

const json::UnitsMeta& describe(json::Tag<CancelReason>) {
  static const json::UnitsMeta m =
      json::units<CancelReason>("CancelReason", {"user", "deadline", "lease_lost", "host_shutdown"});
  return m;
}

json::Res<CancelReason> cancel_reason_from_str(std::string_view name) { return json::unit_from_str<CancelReason>(name); }

}  // namespace kernel::control
