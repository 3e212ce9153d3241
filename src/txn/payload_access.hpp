// Small readers of a stored input's payload that the transaction layer needs.
#pragma once

#include "config/resolve.hpp"
#include "control/command.hpp"
#include "input/envelope.hpp"
#include "input/normalized.hpp"

namespace kernel::txn {

// The resolved configuration a configure input carries.
const config::ResolvedOperationConfig& configuration_of(const input::NormalizedInput& in);

// The cancel command of a host_control input, or null for any other input.
const control::CancelCommand* cancel_command_of(const input::NormalizedInput& in);

// The stored form of an envelope: the configure kind's authored configuration resolved
// against the baseline, the other kinds taken over.
config::ConfigResult<input::NormalizedInput> normalize_envelope(input::WireEnvelope envelope,
                                                                const config::ResolvedOperationConfig& baseline);

}  // namespace kernel::txn
