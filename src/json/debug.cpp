#include "json/debug.hpp"

#include <cstdint>

#include "json/unicode_tables.hpp"

namespace kernel::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes `prefix{h}` with h in lowercase hex, no leading zeros.
void put_hex_escape(std::string& out, char kind, std::uint32_t v) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[v & 0xf];
    v >>= 4;
  } while (v != 0);
  out += '\\';
  out += kind;
  out += '{';
  while (n > 0) out += digits[--n];
  out += '}';
}

// Bytes that the ASCII fast path copies unchanged: printable, neither quote nor backslash.
constexpr bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

struct Decoded {
  char32_t cp;
  unsigned len;  // 0: the bytes at the position do not start a valid sequence
};

// Decodes one multi-byte sequence starting at s[i] (s[i] >= 0x80), bounds-checked.
Decoded decode_multibyte(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = at(i);
  unsigned len;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xbf;  // range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    return {0, 0};
  }
  if (s.size() - i < len) return {0, 0};
  for (unsigned k = 1; k < len; ++k) {
    const unsigned char b = at(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return {0, 0};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, len};
}

}  // namespace

void debug_quote(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && plain_ascii(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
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
    const Decoded d = decode_multibyte(s, i);
    if (d.len == 0) {
      put_hex_escape(out, 'x', b);
      ++i;
      continue;
    }
    if (is_grapheme_extend(d.cp) || !is_printable(d.cp)) {
      put_hex_escape(out, 'u', d.cp);
    } else {
      out.append(s.data() + i, d.len);
    }
    i += d.len;
  }
  out += '"';
}

std::string debug_quoted(std::string_view utf8) {
  std::string out;
  debug_quote(utf8, out);
  return out;
}

}  // namespace kernel::json
