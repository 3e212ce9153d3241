#include "json/debug.hpp"

#include <cstdint>

#include "base/hex.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace kernel::json {
namespace {

// Writes \kind{h} with h in lowercase hex, no leading zeros.
void put_hex_escape(std::string& out, char kind, std::uint32_t v) {
  out += '\\';
  out += kind;
  out += '{';
  base::append_hex_u32(v, out);
  out += '}';
}

// Bytes that the ASCII fast path copies unchanged: printable, neither quote nor backslash.
constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

}  // namespace

void debug_quote(std::string_view s, std::string& out) {
  // Reserves room for the common case of no escapes. Each escape grows the output further.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    // The run reached the end, so nothing is left to escape.
    if (i == n) break;

    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default: put_hex_escape(out, 'u', b); break;  // other C0 controls and DEL
      }
      ++i;
      continue;
    }
    // If the sequence does not decode, only its first byte is escaped and scanning resumes one
    // byte later. A truncated "a\xe4\xb8" therefore becomes a\x{e4}\x{b8}.
    const base::Utf8Char d = base::decode_utf8(s, i);
    if (d.status != base::Utf8Char::Ok) {
      put_hex_escape(out, 'x', b);
      ++i;
      continue;
    }
    if (base::is_grapheme_extend(d.cp) || !base::is_printable(d.cp)) {
      put_hex_escape(out, 'u', d.cp);
    } else {
      out.append(s.data() + i, d.length);
    }
    i += d.length;
  }
  out += '"';
}

std::string debug_quoted(std::string_view utf8) {
  std::string out;
  debug_quote(utf8, out);
  return out;
}

}  // namespace kernel::json
