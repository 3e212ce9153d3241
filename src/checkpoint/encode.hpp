// The written forms of a logical state: its value tree and its canonical JSON bytes, the
// input of the checkpoint's state digest. Every record writes its members as the record
// declarations give them (u64 values as decimal strings except the few plain numbers,
// absent options as null or left out per member); the canonical step sorts the keys and
// refuses what cannot be written exactly (a plain number above 2^53 - 1, nesting past the
// bound).
#pragma once

#include <string>

#include "base/result.hpp"
#include "checkpoint/logical_state.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "wire/digest.hpp"

namespace kernel::checkpoint {

// The value tree of the state (keys in byte order; numbers outside the exact range are
// kept as they are and refused only by the canonical step).
json::Json logical_state_to_value(const LogicalKernelState& state);

// The canonical JSON bytes of the state, or the canonical writer's refusal.
base::Result<std::string, json::CanonicalRefusal> logical_state_canonical_bytes(const LogicalKernelState& state);

// The digest of those bytes.
base::Result<wire::Digest, json::CanonicalRefusal> logical_state_digest(const LogicalKernelState& state);

}  // namespace kernel::checkpoint
