/*
 * Reads a host-reported score as a finite double. read_observation_float takes one scalar from a
 * decode source and widens unsigned or signed integers to double. It keeps floats only when
 * finite. It turns a string or a non-finite float into a wire-scalar refusal located at the
 * source, and anything else into invalid type. ObservationFloat wraps the reader as a field codec
 * and writes with the plain json::write.
 */
#include "effects/observation_float.hpp"

#include <cmath>

#include "json/debug.hpp"
#include "wire/branded.hpp"

namespace kernel::effects {

json::Res<double> read_observation_float(json::Src& s) {
  KTRY(json::Found f, s.take());
  using K = json::Found::K;
  switch (f.k) {
    // Large integers round, e.g. 18446744073709551615 reads as 1.8446744073709552e+19.
    case K::Uint: return static_cast<double>(f.u);
    case K::Int: return static_cast<double>(f.i);
    case K::Float: {
      if (std::isfinite(f.f)) return f.f;
      std::string m = "observation float must be finite, got ";
      json::write_double(f.f, json::FloatText::Plain, m);
      return json::fail(s.locate(wire::wire_scalar_rejected(m)));
    }
    case K::Str:
      return json::fail(s.locate(
          wire::wire_scalar_rejected("observation float must be a JSON number, got the string " + json::debug_quoted(f.s))));
    default: return json::fail(s.locate(json::Error::invalid_type(f, "a finite JSON number")));
  }
}

json::Res<void> ObservationFloat::decode(json::Src& s, double& v) {
  KTRY(v, read_observation_float(s));
  return {};
}

void ObservationFloat::write(double v, json::Writer& w) { json::write(v, w); }

}  // namespace kernel::effects
