// Scores that the host reports (a child's score, a milestone score, a recall score): a
// finite 64-bit float read from any JSON number, integers included, since the canonical
// writer stores an integral score as a JSON integer.
#pragma once

#include "json/decode.hpp"

namespace kernel::effects {

// Field codec for a `double` (or `std::optional<double>`, null giving none) member.
//   - an integer, unsigned or negative: its nearest double;
//   - a float: accepted when finite, else "observation float must be finite, got {}";
//   - a string: "observation float must be a JSON number, got the string {}" (debug-quoted);
//   - anything else: invalid type, expecting "a finite JSON number".
// The two named refusals are wire-scalar refusals.
struct ObservationFloat {
  static json::Res<void> decode(json::Src& s, double& v);
  static constexpr bool kCanonicalWrite = true;
  static void write(double v, json::Writer& w);
};

// Reads one observation float from any decode source.
json::Res<double> read_observation_float(json::Src& s);

}  // namespace kernel::effects
