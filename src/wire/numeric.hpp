// Strict numeric and bounded wire scalars.
//
// DecimalU64: a u64 as a JSON string of canonical decimal digits (canonical JSON refuses
// integers beyond ±(2^53 − 1)). Ppm: a ratio as a JSON integer of parts per million,
// 0 to 1,000,000. BoundedJson: free-form JSON of at most 64 levels (root = 1), at most
// 1,024 entries per container, finite numbers only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/decode.hpp"
#include "wire/branded.hpp"

namespace kernel::wire {

struct DecimalU64 {
  std::uint64_t value = 0;

  static base::Result<DecimalU64, WireScalarError> parse(std::string_view text);
  static json::Res<DecimalU64> from_json(json::Reader& r) { return json::read_json<DecimalU64>(r); }
  static json::Res<DecimalU64> from_value(const json::Node& n) { return json::from_value<DecimalU64>(n); }
  friend auto operator<=>(const DecimalU64&, const DecimalU64&) = default;
};

// Reads a DecimalU64 from any decode source.
json::Res<std::uint64_t> read_decimal_u64(json::Src& s);
// Appends the JSON string of a u64 ("0" for zero).
void write_decimal_u64(std::uint64_t v, std::string& out);

// Field codec for a plain u64 member that travels as a decimal string.
struct DecU64 {
  static json::Res<void> decode(json::Src& s, std::uint64_t& v) {
    KTRY(v, read_decimal_u64(s));
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // a string
  static void write(std::uint64_t v, json::Writer& w) { write_decimal_u64(v, w.out); }
};

struct Ppm {
  static constexpr std::uint32_t kOne = 1000000;
  std::uint32_t value = 0;

  static base::Result<Ppm, WireScalarError> from_u64(std::uint64_t n);
  static base::Result<Ppm, WireScalarError> from_i64(std::int64_t n);
  static WireScalarError float_error(double x);
  static WireScalarError string_error(std::string_view text);
  static json::Res<Ppm> from_content(const json::Node& n) { return json::from_content<Ppm>(n); }
  double ratio() const { return static_cast<double>(value) / 1000000.0; }
  friend auto operator<=>(const Ppm&, const Ppm&) = default;
};

inline constexpr std::uint32_t kPayloadMaxDepth = 64;
inline constexpr std::size_t kPayloadMaxEntries = 1024;

// The first violation of the payload bounds, depth first in the tree's order; `level`
// is 1 for the root.
std::optional<std::string> check_payload_bounds(const json::Node& value, std::uint32_t level = 1);

class BoundedJson {
 public:
  BoundedJson() = default;  // null
  // Copies the value (numbers keep their kind) and checks the bounds.
  static base::Result<BoundedJson, WireScalarError> make(const json::Node& value);
  // Takes an owned tree as it is (no copy) and checks the bounds.
  static base::Result<BoundedJson, WireScalarError> adopt(json::Json value);
  // For JSON the kernel builds itself: a violation is a broken invariant.
  static BoundedJson minted(json::Json value, std::string_view invariant);
  static json::Res<BoundedJson> from_value(const json::Node& n) { return json::from_value<BoundedJson>(n); }

  const json::Json& json() const { return value_; }
  bool is_null() const { return value_.root().kind == json::Kind::Null; }
  const json::Node& root() const { return value_.root(); }
  friend bool operator==(const BoundedJson&, const BoundedJson&) = default;

 private:
  explicit BoundedJson(json::Json v) : value_(std::move(v)) {}
  json::Json value_;
};

}  // namespace kernel::wire

namespace kernel::json {

template <>
struct Codec<wire::DecimalU64> {
  static Res<void> decode(Src& s, wire::DecimalU64& v) {
    KTRY(v.value, wire::read_decimal_u64(s));
    return {};
  }
  static constexpr bool kCanonicalWrite = true;  // a string
  static void write(const wire::DecimalU64& v, Writer& w) { wire::write_decimal_u64(v.value, w.out); }
};

template <>
struct Codec<wire::Ppm> {
  static Res<void> decode(Src& s, wire::Ppm& v);
  static constexpr bool kCanonicalWrite = true;  // at most 1,000,000
  static void write(const wire::Ppm& v, Writer& w) { append_u64(v.value, w.out); }
};

template <>
struct Codec<wire::BoundedJson> {
  static Res<void> decode(Src& s, wire::BoundedJson& v);
  static constexpr bool kCanonicalWrite = true;
  static void write(const wire::BoundedJson& v, Writer& w) { write_opaque(v.root(), w); }
};

}  // namespace kernel::json
