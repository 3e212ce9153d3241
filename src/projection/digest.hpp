// Digests of single records the transaction compares on their own: an effect outcome
// (a repeated resolution must carry the same outcome) and a cancel command (a repeated
// cancel must be the same cancel). Each is the "sha256:" digest of the record's
// canonical bytes, so member order in the host's JSON and the members its written form
// leaves out (an empty failure message, a false `is_error`, a zero recall count, an
// empty call-id list) make no difference.
#pragma once

#include "base/result.hpp"
#include "control/command.hpp"
#include "effects/outcome.hpp"
#include "json/decode.hpp"
#include "wire/digest.hpp"
#include "wire/errors.hpp"

namespace kernel::projection {

// The canonical bytes of a declared record, or the canonical writer's refusal as the
// not-canonical chain error.
template <class T>
base::Result<std::string, wire::ChainError> canonical_record_bytes(const T& v) {
  auto r = json::canonical_bytes(v);
  if (!r.ok()) return base::err(wire::ChainError::not_canonical(std::move(r).error()));
  return std::move(r).value();
}

// A refusal of the canonical writer becomes the kernel error "malformed_envelope".
base::Result<wire::Digest, wire::KernelError> effect_outcome_digest(const effects::EffectOutcome& outcome);
// The digest of {"reason", "pending_call_ids" when not empty}; call-id order counts.
base::Result<wire::Digest, wire::KernelError> cancel_command_digest(const control::CancelCommand& cancel);

}  // namespace kernel::projection
