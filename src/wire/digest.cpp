#include "wire/digest.hpp"

#include "base/sha256.hpp"

namespace kernel::wire {

std::string sha256_digest_string(std::string_view bytes) {
  std::string out;
  out.reserve(7 + 64);
  out += "sha256:";
  base::append_hex(base::sha256(bytes), out);
  return out;
}

Digest Digest::of_bytes(std::string_view bytes) {
  return Digest(Branded<DigestLabel>::minted(sha256_digest_string(bytes),
                                             "an algorithm-prefixed hex digest is always a legal branded ref"));
}

json::Res<Digest> Digest::from_json(json::Reader& r) { return json::read_json<Digest>(r); }
json::Res<Digest> Digest::from_value(const json::Node& n) { return json::from_value<Digest>(n); }

json::Res<std::optional<Digest>> Digest::optional_from_json(json::Reader& r) {
  return json::read_json<std::optional<Digest>>(r);
}

}  // namespace kernel::wire
