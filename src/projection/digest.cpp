/*
 * Digests an effect outcome or a cancel command with wire::Digest::of_bytes over
 * canonical_record_bytes, turning a canonical-writer refusal into a kernel error through
 * KernelError::from_chain.
 */
#include "projection/digest.hpp"

namespace kernel::projection {

namespace {

template <class T>
base::Result<wire::Digest, wire::KernelError> digest_of(const T& v) {
  auto bytes = canonical_record_bytes(v);
  if (!bytes.ok()) return base::err(wire::KernelError::from_chain(bytes.error()));
  return wire::Digest::of_bytes(bytes.value());
}

}  // namespace

base::Result<wire::Digest, wire::KernelError> effect_outcome_digest(const effects::EffectOutcome& outcome) {
  return digest_of(outcome);
}

base::Result<wire::Digest, wire::KernelError> cancel_command_digest(const control::CancelCommand& cancel) {
  return digest_of(cancel);
}

}  // namespace kernel::projection
