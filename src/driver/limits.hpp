// An operation's collection limits on the inputs that grow its collections. Prepare checks
// them before planning, so inputs a journal already holds replay as they were accepted.
#pragma once

#include "base/result.hpp"
#include "config/resolved.hpp"
#include "driver/driver.hpp"
#include "input/normalized.hpp"
#include "wire/errors.hpp"

namespace kernel::driver {

// `start_operation` with more initial messages or knowledge entries than the operation
// allows, or `seed_knowledge` that would grow the held knowledge entries past the limit,
// is refused `resource_limit_exceeded` naming the count and the limit.
base::Result<void, wire::KernelError> check_collection_limits(const Driver& driver, const input::NormalizedInput& input,
                                                              const config::ResolvedCollectionLimits& limits);

}  // namespace kernel::driver
