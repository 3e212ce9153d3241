/*
 * Mints "sha256:" digests by hashing bytes and hex-encoding the hash, and checks text against that
 * strict written form. It also routes Digest's JSON entry points to the generic readers. The
 * written-digest codec first decodes with the Digest codec and only then narrows the result to the
 * written form.
 */
#include "wire/digest.hpp"

#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "wire/written_digest.hpp"

namespace kernel::wire {

std::string sha256_digest_string(std::string_view bytes) {
  std::string out;
  // 7 prefix characters plus 64 hex digits for the 32-byte hash, so the appends never reallocate.
  out.reserve(7 + 64);
  out += "sha256:";
  base::append_hex(base::sha256(bytes), out);
  return out;
}

Digest Digest::of_bytes(std::string_view bytes) {
  return Digest(Branded<DigestLabel>::minted(sha256_digest_string(bytes),
                                             "an algorithm-prefixed hex digest is always a legal branded ref"));
}

bool is_written_digest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  for (char c : text.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

json::Res<void> WrittenDigestCodec::decode(json::Src& s, Digest& v) {
  Digest d;
  // The branded rule runs first, so its refusals come out unchanged, and `v` is assigned only
  // after both checks pass.
  KTRY_VOID(json::Codec<Digest>::decode(s, d));
  if (!is_written_digest(d.str()))
    return json::fail(s.locate(json::Error::custom("invalid digest: " + d.str() +
                                                   "; expected \"sha256:\" and 64 lower-case hex digits")));
  v = std::move(d);
  return {};
}

json::Res<Digest> Digest::from_json(json::Reader& r) { return json::read_json<Digest>(r); }
json::Res<Digest> Digest::from_value(const json::Node& n) { return json::from_value<Digest>(n); }

json::Res<std::optional<Digest>> Digest::optional_from_json(json::Reader& r) {
  return json::read_json<std::optional<Digest>>(r);
}

}  // namespace kernel::wire
