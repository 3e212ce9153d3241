/*
 * Builds, seals, encodes, verifies and decodes checkpoint projections: a logical kernel state plus
 * a bounded tail of canonical inputs covering steps (base, through]. Sealing first checks durable
 * message bodies, workflow node kinds and tail coverage. It then writes the state and tail as
 * sorted canonical JSON to derive their digests, and hashes a ten-member body built from those
 * same bytes to get the checkpoint digest. Encoding re-emits that body with the checkpoint digest
 * in its sorted place and builds an ack token. Decoding parses UTF-8 JSON against a record
 * declaration that refuses unknown members, then recomputes every digest and compares it with the
 * stored one.
 */
#include "checkpoint/projection.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "checkpoint/encode.hpp"
#include "json/decode.hpp"
#include "json/reader.hpp"
#include "wire/numeric.hpp"
#include "wire/written_digest.hpp"

namespace kernel::checkpoint {
namespace {

using base::err;
using Kind = CheckpointError::Kind;
template <class T>
using Res = base::Result<T, CheckpointError>;

// Each helper wraps a message in one CheckpointError kind; malformed maps to Undecodable.
CheckpointError incompatible(std::string m) { return {Kind::Incompatible, std::move(m)}; }
CheckpointError corrupted(std::string m) { return {Kind::Corrupted, std::move(m)}; }
CheckpointError malformed(std::string m) { return {Kind::Undecodable, std::move(m)}; }

std::string dec(std::uint64_t v) { return std::to_string(v); }

// Bodies that are not structured pass unchecked. A structured body must carry exactly one durable
// form: either non-empty tool results, where each result has a non-empty call_id and blocks that
// pass DurableSource validation, or durable content whose blocks all validate. Both forms
// together, or neither, is refused as incompatible.
Res<void> check_structured(const StoredMessageBody& body) {
  const auto* s = std::get_if<StructuredMessageBody>(&body.v);
  if (!s) return {};
  if (!s->durable_tool_results.empty() && s->durable_content)
    return err(incompatible("structured message carries more than one durable body form"));
  if (!s->durable_tool_results.empty()) {
    for (const auto& r : s->durable_tool_results) {
      if (r.call_id.empty())
        return err(incompatible(
            "structured message carries invalid durable tool result: tool result call_id must be a non-empty string"));
      for (const auto& b : r.blocks) {
        auto v = types::DurableSource::validate(b);
        if (!v.ok())
          return err(incompatible("structured message carries invalid durable tool result: " + v.error().text()));
      }
    }
    // Tool results were the durable form, so the durable-content checks below do not apply.
    return {};
  }
  if (!s->durable_content) return err(incompatible("structured message carries no durable content"));
  for (const auto& b : s->durable_content->blocks) {
    auto v = types::DurableSource::validate(b);
    if (!v.ok()) return err(incompatible("structured message carries invalid durable content: " + v.error().text()));
  }
  return {};
}

// A workflow node the rebuild cannot restore: no checkpoint is handed out that restore
// would always refuse.
Res<void> check_workflow_kinds(const SchedulerState& s) {
  if (!s.workflow) return {};
  // Only Spawn nodes are accepted; the first node of any other kind refuses the whole checkpoint
  // and is named in the message.
  for (const auto& n : s.workflow->nodes)
    if (n.kind.known() != orchestration::NodeKindTag::Spawn)
      return err(incompatible("workflow node " + n.node_id.str() + " carries unsupported checkpoint kind " +
                              std::string(n.kind.name())));
  return {};
}

// Canonical bytes of `v` as they stand `depth` levels deep (the root is level 1); the
// text does not depend on the depth, only the nesting bound does.
template <class T>
base::Result<std::string, json::CanonicalRefusal> canonical_at(const T& v, std::uint64_t depth) {
  std::string out;
  json::Writer w{out, true};
  // Sorted keys make the output byte-stable, so equal values give equal digests. The writer
  // records a refusal instead of stopping, so the refusal is checked only after the write.
  w.sorted = true;
  w.depth = depth;
  json::write(v, w);
  if (w.refusal) return err(std::move(*w.refusal));
  return out;
}

// The state and tail bytes, each as its own root (for its digest) and as a member of the
// body (one level deeper): written once, at the body's depth, and again at the root's
// only when the deeper write was refused.
struct Part {
  std::string bytes;
  std::optional<std::string> body_refusal;  // fits alone, not inside the body
};

template <class T>
base::Result<Part, std::string> write_part(const T& v) {
  // Depth 2 is the position of a body member. If the part fits there, its bytes serve both the
  // digest and the body, because the text does not depend on depth. Only on refusal is depth 1
  // tried, so a part that fits alone still yields bytes to hash while the body-level refusal is
  // kept for body_fits. If even the root write fails, the root's message is returned.
  auto deep = canonical_at(v, 2);
  if (deep.ok()) return Part{std::move(deep).value(), std::nullopt};
  auto root = canonical_at(v, 1);
  if (!root.ok()) return err(std::move(root).error().message);
  return Part{std::move(root).value(), std::move(deep).error().message};
}

// Holds references only, so a Fields must not outlive the projection and the byte strings it was
// built from.
struct Fields {
  const wire::OperationId& operation_id;
  const wire::Digest& genesis_digest;
  std::uint64_t base_step_seq;
  const wire::Digest& base_record_digest;
  std::uint64_t through_step_seq;
  const wire::Digest& covered;
  const std::string& state_bytes;
  const std::string& tail_bytes;
  const wire::Digest& state_digest;
  const wire::Digest& tail_digest;
};

// Writes the quoted key and a colon but no separator; callers add the commas.
void key(std::string& out, std::string_view name) {
  json::write_json_string(name, out);
  out += ':';
}

// The canonical object of the ten body members, with `checkpoint_digest` in its sorted
// place when given (the checkpoint bytes), handed to `put` in pieces (members in byte
// order of their keys) so that the state and tail bytes are never copied for the body.
template <class Put>
void body_pieces(const Fields& f, const wire::Digest* checkpoint_digest, Put&& put) {
  // Keys are emitted by hand in byte order: base_record_digest before base_step_seq ('r' < 's'),
  // then checkpoint_digest, covered_transaction_head_digest, genesis_digest, logical_state,
  // operation_id, state_digest, tail_digest before tail_inputs ('d' < 'i'), and finally
  // through_step_seq. Reordering them changes the canonical form and every digest.
  std::string head = "{";
  key(head, "base_record_digest");
  json::write_json_string(f.base_record_digest.str(), head);
  head += ',';
  key(head, "base_step_seq");
  wire::write_decimal_u64(f.base_step_seq, head);
  // Left out when hashing, so the checkpoint digest covers the body without itself; included in
  // the encoded bytes.
  if (checkpoint_digest) {
    head += ',';
    key(head, "checkpoint_digest");
    json::write_json_string(checkpoint_digest->str(), head);
  }
  head += ',';
  key(head, "covered_transaction_head_digest");
  json::write_json_string(f.covered.str(), head);
  head += ',';
  key(head, "genesis_digest");
  json::write_json_string(f.genesis_digest.str(), head);
  head += ',';
  key(head, "logical_state");
  // The state bytes are already canonical JSON and are spliced in verbatim, not re-escaped.
  put(std::string_view(head));
  put(std::string_view(f.state_bytes));
  std::string mid = ",";
  key(mid, "operation_id");
  json::write_json_string(f.operation_id.str(), mid);
  mid += ',';
  key(mid, "state_digest");
  json::write_json_string(f.state_digest.str(), mid);
  mid += ',';
  key(mid, "tail_digest");
  json::write_json_string(f.tail_digest.str(), mid);
  mid += ',';
  key(mid, "tail_inputs");
  put(std::string_view(mid));
  put(std::string_view(f.tail_bytes));
  std::string end = ",";
  key(end, "through_step_seq");
  wire::write_decimal_u64(f.through_step_seq, end);
  end += '}';
  put(std::string_view(end));
}

// Renders the 32-byte hash as "sha256:" followed by its hex.
wire::Digest digest_of(const base::Sha256Digest& d) {
  return wire::Digest::minted("sha256:" + base::to_hex(d), "a SHA-256 digest is a legal digest");
}

wire::Digest body_digest(const Fields& f) {
  base::Sha256 h;
  // Streams each piece into the hash so the body is never assembled in memory; the result is
  // SHA-256 of the body without checkpoint_digest.
  body_pieces(f, nullptr, [&](std::string_view piece) { h.update(piece); });
  return digest_of(h.finish());
}

std::string checkpoint_bytes(const Fields& f, const wire::Digest& checkpoint_digest) {
  std::string out;
  // The extra 1024 bytes leave room for the fixed keys, digest strings and step numbers around the
  // two large parts.
  out.reserve(f.state_bytes.size() + f.tail_bytes.size() + 1024);
  body_pieces(f, &checkpoint_digest, [&](std::string_view piece) { out += piece; });
  return out;
}

// The digests are taken from r, not recomputed from the passed bytes.
Fields fields_of(const CheckpointProjection& r, const std::string& state_bytes, const std::string& tail_bytes) {
  return Fields{r.operation_id,      r.genesis_digest, r.base_step_seq, r.base_record_digest,
                r.through_step_seq,  r.covered_transaction_head_digest, state_bytes, tail_bytes,
                r.state_digest,      r.tail_digest};
}

// The digests and bytes that sealing, verification and encoding share.
struct Written {
  Part state;
  Part tail;
};

// A failure to write at the root level becomes malformed; refusals at body depth stay inside the
// parts for body_fits.
Res<Written> write_parts(const LogicalKernelState& state, const std::vector<input::CanonicalInput>& tail) {
  auto s = write_part(state);
  if (!s.ok()) return err(malformed(std::move(s).error()));
  auto t = write_part(tail);
  if (!t.ok()) return err(malformed(std::move(t).error()));
  return Written{std::move(s).value(), std::move(t).value()};
}

// A state refusal is reported before a tail refusal.
Res<void> body_fits(const Written& w) {
  if (w.state.body_refusal) return err(malformed(*w.state.body_refusal));
  if (w.tail.body_refusal) return err(malformed(*w.tail.body_refusal));
  return {};
}

// ---- the record's declaration, for decoding ----

const json::RecordMeta& projection_meta() {
  using R = CheckpointProjection;
  using json::field;
  // Unknown members are refused. Each digest member is read through WrittenDigestCodec and each
  // step number through DecU64. As a function-local static, the declaration is built once, on
  // first use.
  static const json::RecordMeta m = json::record<R>(
      "CheckpointProjection", json::Unknown::Refuse,
      {field<&R::operation_id>("operation_id"), field<&R::genesis_digest, wire::WrittenDigestCodec>("genesis_digest"),
       field<&R::base_step_seq, wire::DecU64>("base_step_seq"), field<&R::base_record_digest, wire::WrittenDigestCodec>("base_record_digest"),
       field<&R::through_step_seq, wire::DecU64>("through_step_seq"),
       field<&R::covered_transaction_head_digest, wire::WrittenDigestCodec>(
           "covered_transaction_head_digest"),
       field<&R::logical_state>("logical_state"), field<&R::tail_inputs>("tail_inputs"),
       field<&R::state_digest, wire::WrittenDigestCodec>("state_digest"),
       field<&R::tail_digest, wire::WrittenDigestCodec>("tail_digest"),
       field<&R::checkpoint_digest, wire::WrittenDigestCodec>("checkpoint_digest")});
  return m;
}

}  // namespace

Res<void> check_durable_message_bodies(const ContextVmState& cv) {
  // Checks every message, every knowledge entry and each knowledge entry's pending body; the first
  // failure stops the scan.
  for (const auto& m : cv.messages) KTRY_VOID(check_structured(m.body));
  for (const auto& k : cv.knowledge) KTRY_VOID(check_structured(k.body));
  for (const auto& k : cv.knowledge)
    if (k.pending) KTRY_VOID(check_structured(k.pending->body));
  return {};
}

// The tail must cover exactly the half-open range (base, through]. Example: base 5 and through 8
// give span 3, so the tail must hold steps 6, 7 and 8 in order, and step 8's record digest must
// equal covered. When through equals base, the tail must be empty and base_digest must equal
// covered.
Res<void> check_tail_coverage(std::string_view op, std::uint64_t base, const wire::Digest& base_digest,
                              std::uint64_t through, const wire::Digest& covered,
                              const std::vector<input::CanonicalInput>& tail) {
  const std::string o(op);
  if (through < base)
    return err(corrupted("checkpoint " + o + " bases at step " + dec(base) + " but covers only through " + dec(through)));
  if (through == base && base_digest.str() != covered.str())
    return err(corrupted("checkpoint " + o + " covers no tail, so its base " + base_digest.str() +
                         " and its covered head " + covered.str() + " name the same record — but they differ"));
  // The subtraction cannot wrap, because through < base was refused above.
  const std::uint64_t span = through - base;
  if (tail.size() != span)
    return err(corrupted("checkpoint " + o + " covers (" + dec(base) + ", " + dec(through) + "] — " + dec(span) +
                         " inputs — but its bounded tail holds " + dec(tail.size())));
  // An empty tail here means through equals base, whose head was already matched against
  // base_digest.
  if (tail.empty()) return {};
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const auto& e = tail[i];
    const std::uint64_t due = base + 1 + i;
    if (e.step_seq != due)
      return err(corrupted("checkpoint " + o + " bounded tail is not the contiguous range (" + dec(base) + ", " +
                           dec(through) + "]: position " + dec(i) + " is step " + dec(e.step_seq) + " where step " +
                           dec(due) + " was due"));
    // Each input must belong to this checkpoint's operation; a foreign input is reported as
    // incompatible rather than corrupted.
    if (e.input.operation_id.str() != o)
      return err(incompatible("checkpoint " + o + " bounded tail carries an input of operation " +
                              e.input.operation_id.str() + " at step " + dec(e.step_seq)));
  }
  const auto& last = tail.back();
  // The last record digest must equal the claimed covered head, which ties the tail to the
  // transaction head.
  if (last.record_digest.str() != covered.str())
    return err(corrupted("checkpoint " + o + " claims covered head " + covered.str() + ", but its bounded tail ends at " +
                         last.record_digest.str() + " on step " + dec(last.step_seq)));
  return {};
}

base::Result<std::string, std::string> canonical_tail_bytes(const std::vector<input::CanonicalInput>& tail) {
  // A refusal is reduced to its message text.
  auto r = json::canonical_bytes(tail);
  if (!r.ok()) return err(std::move(r).error().message);
  return std::move(r).value();
}

namespace {

// Sealing, keeping the written parts for the encoder.
Res<CheckpointProjection> seal(UnsealedCheckpoint u, Written& w) {
  KTRY_VOID(check_durable_message_bodies(u.logical_state.context_vm));
  KTRY_VOID(check_workflow_kinds(u.logical_state.scheduler));
  KTRY_VOID(check_tail_coverage(u.operation_id.str(), u.base_step_seq, u.base_record_digest, u.through_step_seq,
                                u.covered_transaction_head_digest, u.tail_inputs));
  KTRY(w, write_parts(u.logical_state, u.tail_inputs));
  KTRY_VOID(body_fits(w));
  CheckpointProjection r;
  r.operation_id = std::move(u.operation_id);
  r.genesis_digest = std::move(u.genesis_digest);
  r.base_step_seq = u.base_step_seq;
  r.base_record_digest = std::move(u.base_record_digest);
  r.through_step_seq = u.through_step_seq;
  r.covered_transaction_head_digest = std::move(u.covered_transaction_head_digest);
  r.logical_state = std::move(u.logical_state);
  r.tail_inputs = std::move(u.tail_inputs);
  r.state_digest = wire::Digest::of_bytes(w.state.bytes);
  r.tail_digest = wire::Digest::of_bytes(w.tail.bytes);
  r.checkpoint_digest = body_digest(fields_of(r, w.state.bytes, w.tail.bytes));
  return r;
}

Res<CheckpointCandidate> encode_written(const CheckpointProjection& r, const Written& w) {
  // Token shape: operation id, ":checkpoint:", decimal through step, ":" and the checkpoint
  // digest; through step 8 gives "<op>:checkpoint:8:sha256:<hex>". A token refused by the
  // branded-ref rules makes the candidate incompatible.
  std::string token = r.operation_id.str() + ":checkpoint:" + dec(r.through_step_seq) + ":" + r.checkpoint_digest.str();
  if (auto refusal = wire::validate_branded_ref("checkpoint ack token", token)) return err(incompatible(*refusal));
  CheckpointCandidate c;
  c.checkpoint_bytes = checkpoint_bytes(fields_of(r, w.state.bytes, w.tail.bytes), r.checkpoint_digest);
  c.through_step_seq = r.through_step_seq;
  c.covered_head = r.covered_transaction_head_digest.str();
  c.state_digest = r.state_digest.str();
  c.ack_token = std::move(token);
  return c;
}

}  // namespace

Res<CheckpointProjection> compute_checkpoint_projection(UnsealedCheckpoint u) {
  // The written parts are discarded; only the sealed record is returned.
  Written w;
  return seal(std::move(u), w);
}

Res<CheckpointCandidate> encode_checkpoint(const CheckpointProjection& r) {
  // A projection stores no bytes, so the parts are written again from r. The digests stored in r
  // are used as they stand and are not compared here.
  KTRY(Written w, write_parts(r.logical_state, r.tail_inputs));
  KTRY_VOID(body_fits(w));
  return encode_written(r, w);
}

Res<CheckpointCandidate> seal_and_encode_checkpoint(UnsealedCheckpoint u) {
  // The parts are written once and shared between sealing and encoding.
  Written w;
  KTRY(CheckpointProjection r, seal(std::move(u), w));
  return encode_written(r, w);
}

Res<void> verify_checkpoint_projection(const CheckpointProjection& r) {
  KTRY_VOID(check_durable_message_bodies(r.logical_state.context_vm));
  KTRY_VOID(check_tail_coverage(r.operation_id.str(), r.base_step_seq, r.base_record_digest, r.through_step_seq,
                                r.covered_transaction_head_digest, r.tail_inputs));
  const std::string op = r.operation_id.str();
  const std::string through = dec(r.through_step_seq);
  // The state is verified first, then the tail, then the body; any digest mismatch is reported as
  // corrupted.
  auto state = write_part(r.logical_state);
  if (!state.ok()) return err(malformed(std::move(state).error()));
  const wire::Digest state_digest = wire::Digest::of_bytes(state.value().bytes);
  if (state_digest.str() != r.state_digest.str())
    return err(corrupted("checkpoint " + op + " through step " + through + ": the logical state hashes to " +
                         state_digest.str() + ", but the checkpoint claims " + r.state_digest.str()));
  auto tail = write_part(r.tail_inputs);
  if (!tail.ok()) return err(malformed(std::move(tail).error()));
  const wire::Digest tail_digest = wire::Digest::of_bytes(tail.value().bytes);
  if (tail_digest.str() != r.tail_digest.str())
    return err(corrupted("checkpoint " + op + " through step " + through + ": the bounded tail hashes to " +
                         tail_digest.str() + ", but the checkpoint claims " + r.tail_digest.str()));
  // Body-depth refusals are checked only after both part digests match, because write_part still
  // returns root bytes to hash when the body write was refused.
  if (state.value().body_refusal) return err(malformed(*state.value().body_refusal));
  if (tail.value().body_refusal) return err(malformed(*tail.value().body_refusal));
  const wire::Digest body = body_digest(fields_of(r, state.value().bytes, tail.value().bytes));
  if (body.str() != r.checkpoint_digest.str())
    return err(corrupted("checkpoint " + op + " through step " + through + ": the body hashes to " + body.str() +
                         ", but the checkpoint claims " + r.checkpoint_digest.str()));
  return {};
}

Res<CheckpointProjection> CheckpointProjection::decode(std::string_view bytes) {
  // UTF-8 is checked before parsing. A decoded record is returned only after full verification, so
  // a decoded projection's digests always agree with its content.
  if (auto bad = base::validate_utf8(bytes)) return err(malformed("checkpoint bytes are not UTF-8: " + bad->message()));
  auto tree = json::parse_json(bytes);
  if (!tree.ok()) return err(malformed("checkpoint does not decode: " + tree.error().text()));
  CheckpointProjection r;
  json::Src s = json::Src::tree(tree.value().root());
  auto decoded = json::decode_record(s, projection_meta(), &r);
  if (!decoded.ok()) return err(malformed("checkpoint does not decode: " + decoded.error().text()));
  KTRY_VOID(verify_checkpoint_projection(r));
  return r;
}

wire::KernelError checkpoint_error_to_kernel_error(const CheckpointError& e) {
  // Every checkpoint error maps to the checkpoint_rejected kernel error, which is given the whole
  // error.
  return wire::KernelError::checkpoint_rejected(e);
}

}  // namespace kernel::checkpoint
