// JSON text writers: string escaping, number texts, and canonical JSON.
//
// Canonical JSON is the one byte form the system hashes: keys in byte order, no
// whitespace, nesting at most 128 levels (root = 1), integers within ±(2^53 − 1), integral
// floats of that magnitude written as integers, non-finite numbers refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/saturating.hpp"
#include "json/value.hpp"

namespace kernel::json {

inline constexpr std::uint64_t kMaxCanonicalDepth = 128;
inline constexpr std::uint64_t kMaxSafeInteger = base::kMaxSafeInteger;  // 2^53 - 1

// Appends one JSON string literal. Escapes '"', '\\', \b \t \n \f \r and other bytes
// below 0x20 as \u00xx (lowercase); every other byte, non-ASCII included, as is.
void write_json_string(std::string_view text, std::string& out);

void append_u64(std::uint64_t v, std::string& out);
void append_i64(std::int64_t v, std::string& out);

// Four layouts of the shortest round-trip digits of a double.
enum class FloatText : std::uint8_t {
  Canonical,  // integral and |x| <= 2^53-1: the integer; else the float form
  Json,       // the float form: integral values keep ".0"; non-finite written as null
  Message,    // as Json, for "floating point `{}`" in error texts
  Plain,      // never an exponent; integral values without ".0"
};
void write_double(double x, FloatText format, std::string& out);

// The canonical encoder's refusal (wrapped by the wire layer as a not-canonical chain error).
struct CanonicalRefusal {
  std::string message;
  bool operator==(const CanonicalRefusal&) const = default;
};

// The canonical encoder's refusals, for writers that produce canonical bytes directly.
CanonicalRefusal canonical_depth_refusal();
CanonicalRefusal canonical_integer_refusal(std::string_view digits);

// Appends the canonical text of a tree. Maps not in tree form are ordered (last wins) on
// the fly. After a refusal `out` is left as it was.
base::Result<void, CanonicalRefusal> write_canonical_json(const Node& value, std::uint64_t depth, std::string& out);
base::Result<std::string, CanonicalRefusal> canonical_json(const Node& value);

// Compact JSON of a tree as held: no whitespace, members in held order, floats in the
// Json layout, no range or depth checks.
void write_compact(const Node& value, std::string& out);

}  // namespace kernel::json
