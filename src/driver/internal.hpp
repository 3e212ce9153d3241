// Helpers the driver's bodies share (configure and start, effect resolution, syscalls).
#pragma once

#include <string>
#include <string_view>

#include "driver/driver.hpp"

namespace kernel::driver::detail {

inline wire::KernelError error(wire::KernelErrorCode code, std::string message) { return {code, std::move(message)}; }

// "this operation's host does not declare support for {} effects, so the transition that
// would publish one is refused before anything moves" (unsupported_effect).
wire::KernelError host_lacks(effects::HostEffectKind kind);

scheduler::DriveContext drive_context(Driver& driver, const TransitionContext& ctx);

// "no root has started, so there is nothing to advance" (invalid_lifecycle).
wire::KernelError no_root_error();

// "effect {} resolves a {} this runtime never authored; ..." (record_corrupted).
wire::KernelError unauthored_effect_error(std::string_view effect_id, std::string_view noun);

}  // namespace kernel::driver::detail
