// The journal record: one committed step, sealed by SHA-256 digests and chained to the
// previous record by its record digest. Written as canonical JSON with the step's
// canonical input carried as Base64; read back strictly, with its digests checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/decode.hpp"
#include "wire/branded.hpp"
#include "wire/digest.hpp"
#include "wire/errors.hpp"

namespace kernel::wire {

// The only encoding of a byte string on the wire.
enum class ByteEncoding : std::uint8_t { Base64 = 0 };
const json::UnitsMeta& describe(json::Tag<ByteEncoding>);

// Bytes on the wire: {"encoding":"base64","data":"<standard Base64 with = padding>"}.
// `data` holds the decoded bytes; the reader refuses any Base64 that is not canonical
// in length and padding.
struct CanonicalBytesProjection {
  ByteEncoding encoding = ByteEncoding::Base64;
  std::string data;

  bool operator==(const CanonicalBytesProjection&) const = default;

  static json::Json to_value(std::string_view bytes);
  static json::Res<std::string> from_json(json::Reader& r);
};
const json::RecordMeta& describe(json::Tag<CanonicalBytesProjection>);

// Field codec for a byte string member carried as a CanonicalBytesProjection.
struct CanonicalBytes {
  static json::Res<void> decode(json::Src& s, std::string& v);
  static void write(const std::string& v, json::Writer& w);
};

// The journal record. `RecordProjection::decode` reads one back and checks its digests.
struct KernelRecord {
  OperationId operation_id;
  InputId input_id;
  std::uint64_t step_seq = 0;
  std::optional<Digest> previous_record_digest;  // absent in the genesis record
  std::string canonical_input;                   // canonical JSON bytes of the stored input
  Digest input_digest;                           // of canonical_input
  Digest step_digest;                            // of the planned step's canonical bytes
  Digest record_digest;                          // of the record's canonical bytes without this member

  bool operator==(const KernelRecord&) const = default;

  // The record's canonical JSON bytes.
  std::string record_bytes() const;
};
const json::RecordMeta& describe(json::Tag<KernelRecord>);

// The record digest over the first seven fields: the digest of the record's canonical
// bytes with the record_digest member left out.
base::Result<Digest, ChainError> compute_record_digest(const OperationId& operation_id, const InputId& input_id,
                                                       std::uint64_t step_seq, const std::optional<Digest>& previous,
                                                       std::string_view canonical_input, const Digest& input_digest,
                                                       const Digest& step_digest);

// A record built around a step's canonical input, with its bytes. The body is written
// once: the record digest is taken over it and its member put in place afterwards.
struct SealedRecord {
  KernelRecord record;
  std::string bytes;
};
SealedRecord seal_record(OperationId operation_id, InputId input_id, std::uint64_t step_seq,
                         std::optional<Digest> previous, std::string canonical_input, Digest step_digest);

// The self-check of one record: canonical_input must hash to input_digest and the first
// seven fields to record_digest (the step digest is not recomputed).
base::Result<void, ChainError> check_record_digests(const KernelRecord& record);

struct RecordProjection {
  // Reads one record from its bytes (any JSON layout, object or eight-element array),
  // runs the self-check, then requires nothing but whitespace to follow.
  static base::Result<KernelRecord, ChainError> decode(std::string_view bytes);
};

// The chain has no step number after 18446744073709551615.
ChainError step_seq_overflow_error();

}  // namespace kernel::wire
