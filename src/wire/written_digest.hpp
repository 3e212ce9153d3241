// The digests only the kernel writes, read back in exactly the form it writes them.
#pragma once

#include <string_view>

#include "wire/digest.hpp"

namespace kernel::wire {

// True when `text` is a digest as the kernel writes one: "sha256:" and 64 lower-case hex
// digits, 71 bytes.
bool is_written_digest(std::string_view text);

// A digest only the kernel writes (the ones a checkpoint carries), read in exactly that
// form: any other text is refused, so a damaged one cannot restore and later compare
// unequal to the digest the kernel computes.
struct WrittenDigestCodec {
  static json::Res<void> decode(json::Src& s, Digest& v);
  static constexpr bool kCanonicalWrite = true;  // a string
  static void write(const Digest& v, json::Writer& w) { json::write_json_string(v.str(), w.out); }
};

}  // namespace kernel::wire
