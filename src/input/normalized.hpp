// The stored input: the form in which an accepted host input is journaled and replayed.
// It equals the host input except for the configure kind, which carries the resolved
// configuration in place of the authored one. Its canonical JSON bytes are a journal
// record's canonical_input; a checkpoint's tail carries it as a value tree.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "config/resolve.hpp"
#include "config/resolved.hpp"
#include "input/envelope.hpp"
#include "input/start.hpp"
#include "json/decode.hpp"
#include "wire/branded.hpp"
#include "wire/digest.hpp"
#include "wire/errors.hpp"

namespace kernel::input {

// The stored configure payload carries the resolved configuration.
using config::ResolvedConfiguration;

// Tag "kind", the same five names in the same order as KernelInput.
struct NormalizedPayload {
  std::variant<ResolvedConfiguration, StartOperation, ResolveEffect, DeliverExternalEvent, HostControl> v;
  bool operator==(const NormalizedPayload&) const = default;
  InputKind kind() const;

  static json::Res<NormalizedPayload> from_json(json::Reader& r);
  static json::Res<NormalizedPayload> from_value(const json::Node& n);
};

struct NormalizedInput {
  wire::OperationId operation_id;
  wire::InputId input_id;
  std::uint64_t observed_at_ms = 0;
  NormalizedPayload input;
  bool operator==(const NormalizedInput&) const = default;

  // Any JSON layout of the record (canonical or not). Refusals are NotCanonical:
  // "canonical input is not UTF-8: {}" or "canonical input does not decode: {}".
  static base::Result<NormalizedInput, wire::ChainError> from_canonical_bytes(std::string_view bytes);
  // From a value tree: keys in byte order, no positions.
  static json::Res<NormalizedInput> from_value(const json::Node& n);
  // The canonical JSON bytes (a journal record's canonical_input).
  base::Result<std::string, wire::ChainError> canonical_bytes() const;
};

// One entry of a checkpoint's input tail.
struct CanonicalInput {
  std::uint64_t step_seq = 0;
  wire::Digest record_digest;
  NormalizedInput input;
  bool operator==(const CanonicalInput&) const = default;

  // The tail_inputs member of a decoded checkpoint: an array of entries, each an object
  // or a three-element array.
  static json::Res<std::vector<CanonicalInput>> from_value(const json::Node& n);
};

// The stored form of a decoded envelope: the configure kind's authored configuration
// resolved against the baseline within the absolute limits (or refused as resolution
// refuses it), the four other payloads taken over (a caller done with the envelope moves
// it in, so a large tool result is not copied).
config::ConfigResult<NormalizedInput> normalize_kernel_input(WireEnvelope envelope,
                                                             const config::ResolvedOperationConfig& baseline,
                                                             const config::AbsoluteLimits& limits);

const json::TaggedMeta& describe(json::Tag<NormalizedPayload>);
const json::RecordMeta& describe(json::Tag<NormalizedInput>);
const json::RecordMeta& describe(json::Tag<CanonicalInput>);

}  // namespace kernel::input
