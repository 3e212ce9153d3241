// Number forms of the kernel's records that the framework's plain integer writer does not
// give.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/decode.hpp"
#include "types/loop.hpp"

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

// A count of an observation (a list position, a number of nodes or sub-agents): the
// integers of a u64 whose refusals name "usize"; written as `SafeU64` is.
struct SafeCount {
  static json::Res<void> decode(json::Src& s, std::uint64_t& v);
  static constexpr bool kCanonicalWrite = true;
  static void write(std::uint64_t v, json::Writer& w) { SafeU64::write(v, w); }
};

// A pace decision with its "delay_ms" in the caller's number form: members in declaration
// order ("action", "delay_ms", "reason", "coerced_from"), or in byte order when the
// writer produces canonical bytes directly; absent members left out.
template <class Delay>
void write_pace_decision(const types::PaceDecision& v, json::Writer& w, Delay&& delay) {
  ++w.depth;  // the members
  if (w.sorted) json::too_deep(w);
  w.out += "{\"action\":";
  json::write(v.action, w);
  if (w.sorted && v.coerced_from) {
    w.out += ",\"coerced_from\":";
    json::write_json_string(*v.coerced_from, w.out);
  }
  if (v.delay_ms) {
    w.out += ",\"delay_ms\":";
    delay(*v.delay_ms, w);
  }
  w.out += ",\"reason\":";
  json::write_json_string(v.reason, w.out);
  if (!w.sorted && v.coerced_from) {
    w.out += ",\"coerced_from\":";
    json::write_json_string(*v.coerced_from, w.out);
  }
  w.out += '}';
  --w.depth;
}

}  // namespace kernel::projection
