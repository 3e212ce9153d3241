/*
 * Defines the wire form of a kernel record and its digest chain. Input bytes travel as
 * {"data":<Base64>,"encoding":"base64"}, and the record body is written by hand in sorted key
 * order. The record digest is the SHA-256 of that body without its record_digest member.
 * seal_record builds a record and its bytes in one pass, inserting record_digest after hashing,
 * and check_record_digests recomputes both digests. RecordProjection::decode validates UTF-8,
 * decodes, checks the digests and only then finishes the reader.
 */
#include "wire/record.hpp"

#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "json/write.hpp"
#include "wire/numeric.hpp"

namespace kernel::wire {

using json::field;
using json::Unknown;

const json::UnitsMeta& describe(json::Tag<ByteEncoding>) {
  // The only encoding is base64, written under that wire name.
  static const json::UnitsMeta m = json::units<ByteEncoding>("ByteEncoding", {"base64"});
  return m;
}

namespace {

// The `data` member: the decoded bytes of a strict Base64 text.
struct Base64Text {
  static json::Res<void> decode(json::Src& s, std::string& v) {
    KTRY(json::Found f, s.take());
    // Only a JSON string is taken, and strict Base64 failures are positioned like other wire
    // scalar refusals.
    if (f.k != json::Found::K::Str) return json::fail(s.locate(json::Error::invalid_type(f, "a string")));
    auto bytes = base::base64_decode(f.s);
    if (!bytes.ok()) return json::fail(s.locate(wire_scalar_rejected(bytes.error())));
    v = std::move(bytes).value();
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // a string
  static void write(const std::string& v, json::Writer& w) {
    w.out += '"';
    base::base64_encode_append(v, w.out);
    w.out += '"';
  }
};

// The `encoding` member: "base64" or {"base64":null}; any other kind of JSON value is an
// invalid type on every path.
struct EncodingName {
  static json::Res<void> decode(json::Src& s, ByteEncoding& v) {
    // On JSON text the first character is only peeked, because take would consume the value. A
    // value that is neither string nor object is refused here with one message before the generic
    // unit decoder sees it.
    if (s.is_text()) {
      const char c = s.reader().peek();
      if (c != '"' && c != '{') {
        KTRY(json::Found f, s.take());
        return json::fail(s.locate(json::Error::invalid_type(f, "string or map")));
      }
    }
    return json::decode(s, v);
  }
  static void write(ByteEncoding v, json::Writer& w) { json::write(v, w); }
};

}  // namespace

const json::RecordMeta& describe(json::Tag<CanonicalBytesProjection>) {
  static const json::RecordMeta m = json::record<CanonicalBytesProjection>(
      "CanonicalBytesProjection", Unknown::Refuse,
      {field<&CanonicalBytesProjection::encoding, EncodingName>("encoding"), field<&CanonicalBytesProjection::data, Base64Text>("data")});
  return m;
}

json::Json CanonicalBytesProjection::to_value(std::string_view bytes) {
  return json::to_value(CanonicalBytesProjection{ByteEncoding::Base64, std::string(bytes)});
}

json::Res<std::string> CanonicalBytesProjection::from_json(json::Reader& r) {
  KTRY(CanonicalBytesProjection p, json::read_json<CanonicalBytesProjection>(r));
  return std::move(p.data);
}

json::Res<void> CanonicalBytes::decode(json::Src& s, std::string& v) {
  CanonicalBytesProjection p;
  KTRY_VOID(json::decode(s, p));
  v = std::move(p.data);
  return {};
}

void CanonicalBytes::write(const std::string& v, json::Writer& w) {
  // Written directly with data before encoding, which is sorted key order, so the output is
  // canonical without going through the encoder.
  w.out += "{\"data\":\"";
  base::base64_encode_append(v, w.out);
  w.out += "\",\"encoding\":\"base64\"}";
}

const json::RecordMeta& describe(json::Tag<KernelRecord>) {
  // step_seq travels as a decimal string, previous_record_digest may be absent and then reads as
  // none, and canonical_input uses the Base64 object form.
  static const json::RecordMeta m = json::record<KernelRecord>(
      "RecordProjection", Unknown::Refuse,
      {
          field<&KernelRecord::operation_id>("operation_id"),
          field<&KernelRecord::input_id>("input_id"),
          field<&KernelRecord::step_seq, DecU64>("step_seq"),
          field<&KernelRecord::previous_record_digest>("previous_record_digest").optional().null_when_absent(),
          field<&KernelRecord::canonical_input, CanonicalBytes>("canonical_input"),
          field<&KernelRecord::input_digest>("input_digest"),
          field<&KernelRecord::step_digest>("step_digest"),
          field<&KernelRecord::record_digest>("record_digest"),
      });
  return m;
}

namespace {

// The canonical body is written by hand: every member is a string, an object of two
// strings, or null, so the canonical encoder could refuse nothing, and the key order is
// fixed: canonical_input, input_digest, input_id, operation_id, previous_record_digest,
// [record_digest,] step_digest, step_seq.

// Everything up to and including the previous_record_digest value.
void write_head(const OperationId& operation_id, const InputId& input_id, const std::optional<Digest>& previous,
                std::string_view canonical_input, const Digest& input_digest, std::string& out) {
  // Base64 of n bytes takes 4·ceil(n/3) characters, and n/3*4 can fall short by 4 (for 100 bytes,
  // 132 versus 136). That shortfall, the other members and the record_digest member inserted later
  // all draw on the extra 512.
  out.reserve(out.size() + canonical_input.size() / 3 * 4 + 512);
  out += "{\"canonical_input\":{\"data\":\"";
  base::base64_encode_append(canonical_input, out);
  out += "\",\"encoding\":\"base64\"},\"input_digest\":";
  json::write_json_string(input_digest.view(), out);
  out += ",\"input_id\":";
  json::write_json_string(input_id.view(), out);
  out += ",\"operation_id\":";
  json::write_json_string(operation_id.view(), out);
  out += ",\"previous_record_digest\":";
  // A missing previous digest is written as null and never omitted, so the first record of a chain
  // hashes with that member present.
  if (previous)
    json::write_json_string(previous->view(), out);
  else
    out += "null";
}

// The members after record_digest, with the closing brace.
void write_tail(const Digest& step_digest, std::uint64_t step_seq, std::string& out) {
  out += ",\"step_digest\":";
  json::write_json_string(step_digest.view(), out);
  out += ",\"step_seq\":";
  write_decimal_u64(step_seq, out);
  out += '}';
}

// Plain decimal text of the step for error messages, without the quotes the wire form carries.
std::string step_text(std::uint64_t v) {
  std::string out;
  json::append_u64(v, out);
  return out;
}

}  // namespace

// Places record_digest between previous_record_digest and step_digest to keep the sorted order;
// the result is the same text seal_record produces for the same fields.
std::string KernelRecord::record_bytes() const {
  std::string out;
  write_head(operation_id, input_id, previous_record_digest, canonical_input, input_digest, out);
  out += ",\"record_digest\":";
  json::write_json_string(record_digest.view(), out);
  write_tail(step_digest, step_seq, out);
  return out;
}

base::Result<Digest, ChainError> compute_record_digest(const OperationId& operation_id, const InputId& input_id,
                                                       std::uint64_t step_seq, const std::optional<Digest>& previous,
                                                       std::string_view canonical_input, const Digest& input_digest,
                                                       const Digest& step_digest) {
  // The body leaves out record_digest, since that digest is computed over it, and this path only
  // ever returns a digest.
  std::string body;
  write_head(operation_id, input_id, previous, canonical_input, input_digest, body);
  write_tail(step_digest, step_seq, body);
  return Digest::of_bytes(body);
}

SealedRecord seal_record(OperationId operation_id, InputId input_id, std::uint64_t step_seq,
                         std::optional<Digest> previous, std::string canonical_input, Digest step_digest) {
  SealedRecord s;
  KernelRecord& r = s.record;
  // input_digest is computed before write_head because the head writes it into the body.
  r.input_digest = Digest::of_bytes(canonical_input);
  // The arguments are read here, before they are moved into the record below; moving them first
  // would hash moved-from values.
  write_head(operation_id, input_id, previous, canonical_input, r.input_digest, s.bytes);
  const std::size_t head = s.bytes.size();
  write_tail(step_digest, step_seq, s.bytes);
  // These are the same bytes compute_record_digest hashes, since the record_digest member is not
  // present yet.
  r.record_digest = Digest::of_bytes(s.bytes);
  // The record_digest member goes between the head and the tail (the reserve made room).
  std::string member = ",\"record_digest\":";
  json::write_json_string(r.record_digest.view(), member);
  // Inserting at the saved head offset puts the member right after previous_record_digest,
  // matching record_bytes().
  s.bytes.insert(head, member);
  r.operation_id = std::move(operation_id);
  r.input_id = std::move(input_id);
  r.step_seq = step_seq;
  r.previous_record_digest = std::move(previous);
  r.canonical_input = std::move(canonical_input);
  r.step_digest = std::move(step_digest);
  return s;
}

base::Result<void, ChainError> check_record_digests(const KernelRecord& record) {
  // The input digest is checked first, so a record with both digests wrong reports only the input
  // mismatch, as "record {operation} step {n}: canonical input hashes to …, but the record claims
  // …".
  Digest input = Digest::of_bytes(record.canonical_input);
  if (input != record.input_digest)
    return base::err(ChainError{ChainError::Kind::DigestMismatch,
                                "record " + record.operation_id.str() + " step " + step_text(record.step_seq) +
                                    ": canonical input hashes to " + input.str() + ", but the record claims " +
                                    record.input_digest.str()});
  KTRY(Digest body, compute_record_digest(record.operation_id, record.input_id, record.step_seq,
                                          record.previous_record_digest, record.canonical_input, record.input_digest,
                                          record.step_digest));
  if (body != record.record_digest)
    return base::err(ChainError{ChainError::Kind::DigestMismatch,
                                "record " + record.operation_id.str() + " step " + step_text(record.step_seq) +
                                    ": body hashes to " + body.str() + ", but the record claims " +
                                    record.record_digest.str()});
  return {};
}

base::Result<KernelRecord, ChainError> RecordProjection::decode(std::string_view bytes) {
  // Invalid UTF-8 is refused as NotCanonical before any parsing.
  if (auto bad = base::validate_utf8(bytes))
    return base::err(ChainError{ChainError::Kind::NotCanonical, "record bytes are not UTF-8: " + bad->message()});
  auto undecodable = [](const json::Error& e) {
    return base::err(ChainError{ChainError::Kind::NotCanonical, "record does not decode: " + e.text()});
  };
  json::Arena arena;
  json::Reader reader(bytes, arena);
  auto record = json::read_json<KernelRecord>(reader);
  if (!record.ok()) return undecodable(record.error());
  // The digests are checked before finish(), so a mismatch is reported even when the reader would
  // also refuse what follows the record.
  auto check = check_record_digests(record.value());
  if (!check.ok())
    return base::err(ChainError{ChainError::Kind::DigestMismatch, "kernel record rejected: " + check.error().message});
  // Whatever finish() refuses gets the same NotCanonical wrapping as a decode failure.
  auto end = reader.finish();
  if (!end.ok()) return undecodable(end.error());
  return std::move(record).value();
}

// A step counter that passes the u64 maximum is reported as a broken chain, not as a corrupted
// record.
ChainError step_seq_overflow_error() { return ChainError{ChainError::Kind::ChainBroken, "step sequence overflowed u64"}; }

}  // namespace kernel::wire
