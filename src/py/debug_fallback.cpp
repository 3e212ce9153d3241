// Temporary stand-in for the JSON room's debug form of strings; compiled only while
// json/debug.hpp does not exist. Delete this file once it does.
#if !__has_include("json/debug.hpp")

#include <cstdint>

#include "py/debug_text.hpp"

namespace kernel::json {
namespace {

// Inclusive code point interval; the tables below are scanned by in() with both ends counted.
struct Range {
  std::uint32_t lo, hi;
};

// Characters that extend the grapheme before them (the common blocks).
constexpr Range kExtend[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x0900, 0x0902}, {0x093C, 0x093C}, {0x0941, 0x0948},
    {0x094D, 0x094D}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200C, 0x200C}, {0x20D0, 0x20FF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0x1F3FB, 0x1F3FF}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};
// Characters not printable: format characters, separators other than space, private
// use, noncharacters and unassigned planes.
constexpr Range kUnprintable[] = {
    {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
    {0x180E, 0x180E}, {0x200B, 0x200B}, {0x200D, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x2FFFE, 0x2FFFF}, {0x323B0, 0xDFFFF}, {0xE0000, 0xE001F}, {0xE0080, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// Linear scan over n ranges with inclusive bounds: true at the first range that holds c, false
// when none does or n is zero.
bool in(const Range* r, std::size_t n, std::uint32_t c) {
  for (std::size_t i = 0; i < n; ++i)
    if (c >= r[i].lo && c <= r[i].hi) return true;
  return false;
}

bool needs_escape(std::uint32_t c) {
  // C0 controls below 0x20 and the DEL and C1 block from 0x7F to 0x9F are always escaped; the two
  // tables then add grapheme extenders and unprintable characters.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return in(kExtend, std::size(kExtend), c) || in(kUnprintable, std::size(kUnprintable), c);
}

}  // namespace

void debug_quote(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the input takes only the bytes that remain, so the loop
    // never reads past s.
    if (i + len > s.size()) len = s.size() - i;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. Each further byte then adds its low six bits.
    std::uint32_t c = len == 1 ? b : (b & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_escape(c)) {
          out += "\\u{";
          // Starts at the top nibble of 32 bits and skips zero nibbles, but stops skipping at
          // shift 0 so a value still prints at least one digit; 0x7F gives 7f and 0x1 gives 1.
          int shift = 28;
          while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
          for (; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
          out.push_back('}');
        } else {
          // Copies the input bytes rather than re-encoding c, so unescaped text keeps its exact
          // byte sequence.
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
}

// Convenience form that returns the quoted text in a new string.
std::string debug_quoted(std::string_view s) {
  std::string out;
  debug_quote(s, out);
  return out;
}

}  // namespace kernel::json

#endif
