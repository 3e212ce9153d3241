/*
 * Thin wrappers: the value tree and canonical bytes come from the generic JSON writers, and the
 * digest hashes those bytes, passing any canonical refusal through unchanged.
 */
#include "checkpoint/encode.hpp"

namespace kernel::checkpoint {

json::Json logical_state_to_value(const LogicalKernelState& state) { return json::to_value(state); }

base::Result<std::string, json::CanonicalRefusal> logical_state_canonical_bytes(const LogicalKernelState& state) {
  return json::canonical_bytes(state);
}

base::Result<wire::Digest, json::CanonicalRefusal> logical_state_digest(const LogicalKernelState& state) {
  auto bytes = logical_state_canonical_bytes(state);
  if (!bytes.ok()) return base::err(std::move(bytes).error());
  return wire::Digest::of_bytes(bytes.value());
}

}  // namespace kernel::checkpoint
