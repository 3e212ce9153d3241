#include "wire/digest.hpp"

#include "base/sha256.hpp"

namespace kernel::wire {
namespace {
struct MintedDigest;
}  // namespace
}  // namespace kernel::wire

// A digest minted here is "sha256:" and 64 lowercase hex digits by construction, always a
// legal branded ref, so it is put in place without running the rule over it again (the
// codec template is the branded type's one friend).
template <>
struct kernel::json::Codec<kernel::wire::MintedDigest> {
  static wire::Digest digest(std::string text) { return wire::Digest(wire::Branded<wire::DigestLabel>(std::move(text))); }
};

namespace kernel::wire {

std::string sha256_digest_string(std::string_view bytes) {
  std::string out;
  out.reserve(7 + 64);
  out += "sha256:";
  base::append_hex(base::sha256(bytes), out);
  return out;
}

Digest Digest::of_bytes(std::string_view bytes) { return json::Codec<MintedDigest>::digest(sha256_digest_string(bytes)); }

json::Res<Digest> Digest::from_json(json::Reader& r) { return json::read_json<Digest>(r); }
json::Res<Digest> Digest::from_value(const json::Node& n) { return json::from_value<Digest>(n); }

json::Res<std::optional<Digest>> Digest::optional_from_json(json::Reader& r) {
  return json::read_json<std::optional<Digest>>(r);
}

}  // namespace kernel::wire
