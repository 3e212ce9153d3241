/*
 * Parses and writes the strict wire scalars: u64 values as canonical decimal strings, ratios as
 * integer parts per million, and free-form JSON checked for depth, width and finite numbers. Each
 * JSON decoder takes one value from the source and builds a refusal message specific to what it
 * found. It then positions that message through wire_scalar_rejected and locate. All three
 * BoundedJson constructors share check_payload_bounds.
 */
#include "wire/numeric.hpp"

#include <cmath>

#include "json/debug.hpp"
#include "json/write.hpp"

namespace kernel::wire {

base::Result<DecimalU64, WireScalarError> DecimalU64::parse(std::string_view text) {
  if (text.empty()) return base::err(WireScalarError{"u64 decimal string is empty"});
  // Any non-digit, a sign or whitespace included, is refused before the leading-zero check, so
  // "-0" gets the non-canonical message.
  for (char c : text)
    if (c < '0' || c > '9') return base::err(WireScalarError{"u64 must be a canonical decimal string, got " + json::debug_quoted(text)});
  // A lone "0" is allowed, while "00" or "07" is refused.
  if (text.size() > 1 && text[0] == '0')
    return base::err(WireScalarError{"u64 decimal string must not have leading zeros, got " + json::debug_quoted(text)});
  std::uint64_t v = 0;
  for (char c : text) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests that v*10+d fits before computing it. With the u64 maximum 18446744073709551615, a
    // last step from v=1844674407370955161 passes for d=5, where the bound (max−5)/10 equals v.
    // The same step is refused for d=6, whose bound is one less.
    if (v > (~std::uint64_t{0} - d) / 10)
      return base::err(WireScalarError{"u64 decimal string " + json::debug_quoted(text) + " is out of range"});
    v = v * 10 + d;
  }
  return DecimalU64{v};
}

json::Res<std::uint64_t> read_decimal_u64(json::Src& s) {
  KTRY(json::Found f, s.take());
  using K = json::Found::K;
  auto refuse = [&](std::string m) { return json::fail(s.locate(wire_scalar_rejected(m))); };
  // Each refusal names the JSON kind found, and numbers are echoed in their own form, so a bare 5
  // is refused even though it would fit.
  switch (f.k) {
    case K::Str: {
      auto r = DecimalU64::parse(f.s);
      if (!r.ok()) return refuse(r.error().message);
      return r->value;
    }
    case K::Null: return refuse("u64 must be a decimal string, got null");
    case K::Bool: return refuse(std::string("u64 must be a decimal string, got the boolean ") + (f.b ? "true" : "false"));
    case K::Uint:
    case K::Int:
    case K::Float: {
      std::string m = "u64 must be a decimal string, got the JSON number ";
      if (f.k == K::Uint)
        json::append_u64(f.u, m);
      else if (f.k == K::Int)
        json::append_i64(f.i, m);
      else
        json::write_double(f.f, json::FloatText::Plain, m);
      return refuse(m);
    }
    default: return json::fail(s.locate(json::Error::invalid_type(f, "a canonical decimal string encoding a u64")));
  }
}

void write_decimal_u64(std::uint64_t v, std::string& out) {
  out += '"';
  json::append_u64(v, out);
  out += '"';
}

base::Result<Ppm, WireScalarError> Ppm::from_u64(std::uint64_t n) {
  // Values up to 1,000,000 are accepted. For example, 1000001 gives "ratio 1000001 ppm exceeds 1.0
  // (1000000 ppm)", while anything above 4294967295 is only called out of range.
  if (n <= kOne) return Ppm{static_cast<std::uint32_t>(n)};
  std::string m;
  if (n <= 0xFFFFFFFFull) {
    m = "ratio ";
    json::append_u64(n, m);
    m += " ppm exceeds 1.0 (1000000 ppm)";
  } else {
    json::append_u64(n, m);
    m += " ppm is out of range";
  }
  return base::err(WireScalarError{std::move(m)});
}

base::Result<Ppm, WireScalarError> Ppm::from_i64(std::int64_t n) {
  // Non-negative values go through from_u64, so both signs share its bounds and messages.
  if (n >= 0) return from_u64(static_cast<std::uint64_t>(n));
  std::string m = "ppm must not be negative, got ";
  json::append_i64(n, m);
  return base::err(WireScalarError{std::move(m)});
}

WireScalarError Ppm::float_error(double x) {
  std::string m = "policy ratios are fixed-point parts-per-million integers, got the float ";
  json::write_double(x, json::FloatText::Plain, m);
  return WireScalarError{std::move(m)};
}

WireScalarError Ppm::string_error(std::string_view text) {
  return WireScalarError{"ppm must be a JSON integer, got the string " + json::debug_quoted(text)};
}

std::optional<std::string> check_payload_bounds(const json::Node& v, std::uint32_t level) {
  // Depth is checked before kind, so with the root at level 1 a value of any kind at level 65 is
  // refused. This check also bounds the recursion.
  if (level > kPayloadMaxDepth) {
    std::string m = "payload nests deeper than ";
    json::append_u64(kPayloadMaxDepth, m);
    return m;
  }
  switch (v.kind) {
    case json::Kind::Float:
      if (!std::isfinite(v.f)) return std::string("payload contains a non-finite number");
      return std::nullopt;
    case json::Kind::Seq:
    case json::Kind::Map: {
      // The entry count is checked before any child, so an oversized container is reported ahead
      // of any violation inside it.
      if (v.len > kPayloadMaxEntries) {
        std::string m = "payload container has ";
        json::append_u64(v.len, m);
        m += " entries; the bound is ";
        json::append_u64(kPayloadMaxEntries, m);
        return m;
      }
      if (v.kind == json::Kind::Seq) {
        for (const json::Node& item : v.seq())
          if (auto r = check_payload_bounds(item, level + 1)) return r;
      } else {
        for (const json::Member& m : v.map())
          if (auto r = check_payload_bounds(m.value, level + 1)) return r;
      }
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

base::Result<BoundedJson, WireScalarError> BoundedJson::make(const json::Node& value) {
  json::Json copy = json::Json::copy_of(value);
  if (auto r = check_payload_bounds(copy.root(), 1)) return base::err(WireScalarError{std::move(*r)});
  return BoundedJson(std::move(copy));
}

base::Result<BoundedJson, WireScalarError> BoundedJson::adopt(json::Json value) {
  if (auto r = check_payload_bounds(value.root(), 1)) return base::err(WireScalarError{std::move(*r)});
  return BoundedJson(std::move(value));
}

BoundedJson BoundedJson::minted(json::Json value, std::string_view invariant) {
  // No error is returned here; a violation goes to base::invariant_failed with the caller's
  // invariant text prepended.
  if (auto r = check_payload_bounds(value.root(), 1))
    base::invariant_failed(std::string(invariant) + ": " + WireScalarError{*r}.debug());
  return BoundedJson(std::move(value));
}

}  // namespace kernel::wire

namespace kernel::json {

Res<void> Codec<wire::Ppm>::decode(Src& s, wire::Ppm& v) {
  KTRY(Found f, s.take());
  // Seeded with a value only so the result exists before the switch assigns it.
  base::Result<wire::Ppm, wire::WireScalarError> r = wire::Ppm{};
  switch (f.k) {
    case Found::K::Uint: r = wire::Ppm::from_u64(f.u); break;
    case Found::K::Int: r = wire::Ppm::from_i64(f.i); break;
    case Found::K::Float: r = base::err(wire::Ppm::float_error(f.f)); break;
    case Found::K::Str: r = base::err(wire::Ppm::string_error(f.s)); break;
    case Found::K::Null: r = base::err(wire::WireScalarError{"ppm must be a JSON integer, got null"}); break;
    // Booleans and any other kinds land here and get the generic invalid-type message.
    default: return fail(s.locate(Error::invalid_type(f, "an integer number of parts-per-million in [0, 1000000]")));
  }
  if (!r.ok()) return fail(s.locate(wire::wire_scalar_rejected(r.error().message)));
  v = *r;
  return {};
}

Res<void> Codec<wire::BoundedJson>::decode(Src& s, wire::BoundedJson& v) {
  Json tree;
  // The whole value is first read as an opaque tree, then its bounds are checked on that owned
  // tree without a copy.
  KTRY_VOID(decode_opaque(s, tree));
  auto r = wire::BoundedJson::adopt(std::move(tree));
  if (!r.ok()) return fail(s.locate(wire::wire_scalar_rejected(r.error().message)));
  v = std::move(r).value();
  return {};
}

}  // namespace kernel::json
