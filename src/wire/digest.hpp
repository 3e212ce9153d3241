// "sha256:" digests: minted over bytes, read back by the branded rule alone.
#pragma once

#include <string>
#include <string_view>

#include "wire/branded.hpp"

namespace kernel::wire {

struct DigestLabel {
  static constexpr BrandLabel brand{"digest", IntegerStyle::Bare};
};

// A digest reference. Minted ones are "sha256:" and 64 lowercase hex digits; read ones
// are any branded text, compared byte for byte.
class Digest : public Branded<DigestLabel> {
 public:
  Digest() = default;
  Digest(Branded<DigestLabel> b) : Branded<DigestLabel>(std::move(b)) {}  // NOLINT

  static Digest of_bytes(std::string_view bytes);
  static json::Res<Digest> from_json(json::Reader& r);
  static json::Res<Digest> from_value(const json::Node& n);
  // An optional digest in JSON text: the literal null is none, anything else a digest.
  static json::Res<std::optional<Digest>> optional_from_json(json::Reader& r);
};

// The same text as `Digest::of_bytes`, as a plain string.
std::string sha256_digest_string(std::string_view bytes);

}  // namespace kernel::wire

namespace kernel::json {

template <>
struct Codec<wire::Digest> {
  static Res<void> decode(Src& s, wire::Digest& v) {
    wire::Branded<wire::DigestLabel> b;
    KTRY_VOID(Codec<wire::Branded<wire::DigestLabel>>::decode(s, b));
    v = wire::Digest(std::move(b));
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // a string
  static void write(const wire::Digest& v, Writer& w) { write_json_string(v.str(), w.out); }
};

}  // namespace kernel::json
