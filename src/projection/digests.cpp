/*
 * Digests outcomes and cancel commands from their canonical JSON bytes, turning a writer refusal
 * into a MalformedEnvelope kernel error. It also gives the resolution name a successful outcome
 * carries and the one a pending effect kind expects; both are tag names of the success result.
 */
#include "projection/digests.hpp"

#include <variant>

#include "json/write.hpp"

namespace kernel::projection {
namespace {

template <class T>
base::Result<wire::Digest, wire::KernelError> digest_of(const T& v) {
  auto bytes = json::canonical_bytes(v);
  // The refusal keeps only the writer's message.
  if (!bytes.ok()) return base::err(wire::KernelError{wire::KernelErrorCode::MalformedEnvelope, bytes.error().message});
  return wire::Digest::of_bytes(bytes.value());
}


}  // namespace

base::Result<wire::Digest, wire::KernelError> effect_outcome_digest(const effects::EffectOutcome& outcome) {
  return digest_of(outcome);
}

base::Result<wire::Digest, wire::KernelError> cancel_command_digest(const control::CancelCommand& command) {
  return digest_of(command);
}

std::optional<std::string_view> resolution_name_of(const effects::EffectOutcome& outcome) {
  const auto* ok = std::get_if<effects::EffectSucceeded>(&outcome.v);
  // A failed outcome has no resolution name.
  if (ok == nullptr) return std::nullopt;
  return json::tag_name(ok->result);
}

// A success's position is the code of the kind it answers (held in effects/outcome.hpp).
std::string_view resolution_name(wire::HostEffectKind kind) {
  // names.at throws std::out_of_range for a kind code past the last name.
  return describe(json::Tag<effects::EffectSuccess>{}).names.at(static_cast<std::size_t>(kind));
}

}  // namespace kernel::projection
