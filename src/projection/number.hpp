// Number forms of the kernel's records that the framework's plain integer writer does not
// give.
#pragma once

#include <cstdint>

#include "json/decode.hpp"

namespace kernel::projection {

// A u64 counter of an observation: a JSON integer in the text (the full range) and in
// the canonical value up to 2^53 - 1. Above that the canonical value holds its decimal
// string instead, so a value the kernel accepted from the host or a model never makes
// a step's canonical bytes unwritable. The canonical value is only hashed, never read
// back, so no decoder meets the string form.
struct SafeU64 {
  static json::Res<void> decode(json::Src& s, std::uint64_t& v);
  static constexpr bool kCanonicalWrite = true;  // a string above the exact range
  static void write(std::uint64_t v, json::Writer& w);
};

}  // namespace kernel::projection
