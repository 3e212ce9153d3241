// Why an operation is cancelled: "user", "deadline", "lease_lost", "host_shutdown".
#pragma once

#include <cstdint>
#include <string_view>

#include "json/decode.hpp"

namespace kernel::control {

enum class CancelReason : std::uint8_t { User = 0, Deadline = 1, LeaseLost = 2, HostShutdown = 3 };

// Decodes from the name, or from a one-member object naming it (value null, or also {}
// on buffered content); writes the name.
const json::UnitsMeta& describe(json::Tag<CancelReason>);
json::Res<CancelReason> cancel_reason_from_str(std::string_view name);

}  // namespace kernel::control
