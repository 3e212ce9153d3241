/*
 * Defines the JSON shape of the stored input and turns a decoded envelope into it. The describe
 * functions hand field and tag tables to the json layer, which then drives from_json, from_value
 * and canonical_bytes; both records refuse unknown members, and u64 and digest fields pass through
 * wire codecs. normalize_kernel_input resolves a configure payload against the baseline within the
 * limits and moves each other kind into the same alternative of the stored variant.
 */
#include "input/normalized.hpp"

#include <utility>

#include "base/utf8.hpp"
#include "base/variant.hpp"
#include "wire/numeric.hpp"
#include "wire/written_digest.hpp"

namespace kernel::input {

using json::field;
using json::Unknown;

const json::TaggedMeta& describe(json::Tag<NormalizedPayload>) {
  // kInputKindNames supplies the tag values, so a ResolvedConfiguration is written under the
  // configure kind's name, as the tests expect with "configure_operation".
  static const json::TaggedMeta m = json::tagged<&NormalizedPayload::v>("NormalizedPayload", "kind", kInputKindNames);
  return m;
}

InputKind NormalizedPayload::kind() const { return input_kind_of(v); }

const json::RecordMeta& describe(json::Tag<NormalizedInput>) {
  // observed_at_ms goes through DecU64, so it is read and written as a decimal string such as "9"
  // and a JSON number is refused.
  static const json::RecordMeta m = json::record<NormalizedInput>(
      "NormalizedInput", Unknown::Refuse,
      {
          field<&NormalizedInput::operation_id>("operation_id"),
          field<&NormalizedInput::input_id>("input_id"),
          field<&NormalizedInput::observed_at_ms, wire::DecU64>("observed_at_ms"),
          field<&NormalizedInput::input>("input"),
      });
  return m;
}

const json::RecordMeta& describe(json::Tag<CanonicalInput>) {
  // WrittenDigestCodec accepts only the form the kernel writes, "sha256:" and 64 lower-case hex
  // digits; step_seq is a decimal string like the other u64 fields.
  static const json::RecordMeta m = json::record<CanonicalInput>(
      "CanonicalInput", Unknown::Refuse,
      {
          field<&CanonicalInput::step_seq, wire::DecU64>("step_seq"),
          field<&CanonicalInput::record_digest, wire::WrittenDigestCodec>("record_digest"),
          field<&CanonicalInput::input>("input"),
      });
  return m;
}

json::Res<NormalizedPayload> NormalizedPayload::from_json(json::Reader& r) { return json::read_json<NormalizedPayload>(r); }
json::Res<NormalizedPayload> NormalizedPayload::from_value(const json::Node& n) {
  return json::from_value<NormalizedPayload>(n);
}

base::Result<NormalizedInput, wire::ChainError> NormalizedInput::from_canonical_bytes(std::string_view bytes) {
  using wire::ChainError;
  // UTF-8 is checked before decoding, so malformed bytes get their own message with a byte index
  // instead of a decoder error.
  if (auto bad = base::validate_utf8(bytes))
    return base::err(ChainError{ChainError::Kind::NotCanonical, "canonical input is not UTF-8: " + bad->message()});
  auto r = json::from_json<NormalizedInput>(bytes);
  if (!r.ok())
    return base::err(ChainError{ChainError::Kind::NotCanonical, "canonical input does not decode: " + r.error().text()});
  return std::move(r).value();
}

json::Res<NormalizedInput> NormalizedInput::from_value(const json::Node& n) { return json::from_value<NormalizedInput>(n); }

base::Result<std::string, wire::ChainError> NormalizedInput::canonical_bytes() const {
  auto r = json::canonical_bytes(*this);
  // A write failure is wrapped as a not-canonical chain error, the same error type the reader
  // returns.
  if (!r.ok()) return base::err(wire::ChainError::not_canonical(std::move(r).error()));
  return std::move(r).value();
}

config::ConfigResult<NormalizedInput> normalize_kernel_input(WireEnvelope envelope,
                                                             const config::ResolvedOperationConfig& baseline,
                                                             const config::AbsoluteLimits& limits) {
  NormalizedInput out;
  out.operation_id = std::move(envelope.operation_id);
  out.input_id = std::move(envelope.input_id);
  out.observed_at_ms = envelope.observed_at_ms;
  // payload refers into the by-value envelope, so its alternatives can be moved out without
  // touching the caller's object.
  auto& payload = envelope.input.v;
  if (const auto* configure = std::get_if<ConfigureOperation>(&payload)) {
    KTRY(auto resolved, config::resolve_operation_config(configure->config, baseline, limits));
    out.input.v.emplace<ResolvedConfiguration>(ResolvedConfiguration{std::move(resolved)});
    return out;
  }
  // The ConfigureOperation arm is empty because that case has already returned; the generic arm
  // emplaces the same type P, so each other envelope alternative must also be an alternative of
  // NormalizedPayload.
  std::visit(base::Overloaded{[](ConfigureOperation&) {},
                              [&]<class P>(P& taken) { out.input.v.emplace<P>(std::move(taken)); }},
             payload);
  return out;
}

json::Res<std::vector<CanonicalInput>> CanonicalInput::from_value(const json::Node& n) {
  return json::from_value<std::vector<CanonicalInput>>(n);
}

}  // namespace kernel::input
