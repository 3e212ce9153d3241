/*
 * Applies the branded-text rule and reads branded values from a decode source.
 * `validate_branded_ref` returns the first refusal sentence, or none, and `read_branded` takes one
 * token: a string goes through that rule, while null, integers and other kinds each get their own
 * located refusal. The debug helpers quote text with the JSON debug quoting.
 */
#include "wire/branded.hpp"

#include "json/debug.hpp"
#include "json/write.hpp"

namespace kernel::wire {

std::string WireScalarError::debug() const {
  std::string out = "WireScalarError { message: ";
  json::debug_quote(message, out);
  out += " }";
  return out;
}

// The checks run in order: empty, then length, then control bytes, and the first failure is
// returned. For a 300-byte text the refusal reads "{label} is 300 bytes; the bound is 256".
std::optional<std::string> validate_branded_ref(std::string_view label, std::string_view text) {
  if (text.empty()) return std::string(label) + " must not be empty";
  if (text.size() > kBrandedMaxBytes) {
    std::string m(label);
    m += " is ";
    json::append_u64(text.size(), m);
    m += " bytes; the bound is ";
    json::append_u64(kBrandedMaxBytes, m);
    return m;
  }
  // C0 controls and DEL are single bytes; C1 controls are U+0080-U+009F, encoded C2 80-C2 9F.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // The scan goes byte by byte; a 0xC2 byte is refused only when the next byte is 0x80 to 0x9F.
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F || (c == 0xC2 && i + 1 < text.size() && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F))
      return std::string(label) + " must not contain control characters";
  }
  return std::nullopt;
}

json::Error wire_scalar_rejected(std::string_view message) { return json::Error::wire_scalar(message); }

json::Res<std::string> read_branded(json::Src& s, const BrandLabel& label) {
  KTRY(json::Found f, s.take());
  using K = json::Found::K;
  switch (f.k) {
    case K::Str: {
      // The refusal is located at the source position of the taken string.
      if (auto refusal = validate_branded_ref(label.label, f.s)) return json::fail(s.locate(wire_scalar_rejected(*refusal)));
      return std::string(f.s);
    }
    case K::Null:
      return json::fail(s.locate(wire_scalar_rejected(std::string(label.label) + " must be a branded string, got null")));
    case K::Uint:
    case K::Int: {
      std::string m(label.label);
      m += " must be a branded string, got ";
      // With Described the text ends in "the number " and the token's own description; with Bare
      // only the digits follow, e.g. "got 7".
      if (label.integers == IntegerStyle::Described) {
        m += "the number ";
        m += f.describe();
      } else if (f.k == K::Uint) {
        json::append_u64(f.u, m);
      } else {
        json::append_i64(f.i, m);
      }
      return json::fail(s.locate(wire_scalar_rejected(m)));
    }
    // Any other kind of value is a type error, not a wire-scalar refusal, and names the expected
    // "a non-empty {label} string".
    default: {
      std::string expected = "a non-empty ";
      expected += label.label;
      expected += " string";
      return json::fail(s.locate(json::Error::invalid_type(f, expected)));
    }
  }
}

std::string debug_node_id(const NodeId& id) {
  std::string out = "NodeId(";
  json::debug_quote(id.str(), out);
  out += ')';
  return out;
}

}  // namespace kernel::wire
