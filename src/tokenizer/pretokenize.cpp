#include "tokenizer/pretokenize.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "tokenizer/piece_scan.hpp"
#include "tokenizer/unicode_classes.hpp"

namespace kernel::tokenizer {
namespace {

struct Char {
  char32_t cp;      // kInvalid for a byte that starts no valid UTF-8 sequence
  std::uint32_t len;  // bytes taken, at least 1
};

constexpr char32_t kInvalid = 0xFFFFFFFF;

constexpr std::array<CharClass, 128> make_ascii_classes() {
  std::array<CharClass, 128> t{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) t[c] = CharClass::letter;
    else if (c >= '0' && c <= '9') t[c] = CharClass::number;
    else if ((c >= 0x09 && c <= 0x0D) || c == ' ') t[c] = CharClass::space;
    else t[c] = CharClass::other;
  }
  return t;
}
constexpr std::array<CharClass, 128> kAscii = make_ascii_classes();

// Decodes the character at `pos` (pos < text.size()). Overlong forms, surrogates,
// values past U+10FFFF and truncated sequences give kInvalid with length 1.
inline Char decode(std::string_view text, std::size_t pos) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned b0 = s[pos];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(pos + 1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (s[pos + 1] & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(pos + 1) && cont(pos + 2)) {
      const char32_t cp = ((b0 & 0x0F) << 12) | ((s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(pos + 1) && cont(pos + 2) && cont(pos + 3)) {
      const char32_t cp = ((b0 & 0x07) << 18) | ((s[pos + 1] & 0x3F) << 12) | ((s[pos + 2] & 0x3F) << 6) |
                          (s[pos + 3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  return {kInvalid, 1};
}

inline CharClass class_of(char32_t cp) noexcept {
  if (cp < 0x80) return kAscii[cp];
  return cp == kInvalid ? CharClass::other : char_class(cp);
}

inline bool is_newline(char32_t cp) noexcept { return cp == '\r' || cp == '\n'; }

// End of the run of characters of class `cls` that starts at pos.
inline std::size_t run_end(std::string_view text, std::size_t pos, CharClass cls) noexcept {
  const std::size_t n = text.size();
  while (pos < n) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      if (kAscii[b] != cls) break;
      ++pos;
      continue;
    }
    // Three-byte characters (most CJK text) decoded in place: E1-EC and EE-EF leads with
    // two continuation bytes are always valid; E0 and ED take the full check below.
    if (b - 0xE1u <= 0xEFu - 0xE1u && b != 0xED && pos + 2 < n) {
      const unsigned b1 = static_cast<unsigned char>(text[pos + 1]);
      const unsigned b2 = static_cast<unsigned char>(text[pos + 2]);
      if (((b1 ^ 0x80u) | (b2 ^ 0x80u)) < 0x40u) {
        if (char_class(((b & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu)) != cls) break;
        pos += 3;
        continue;
      }
    }
    const Char c = decode(text, pos);
    if (class_of(c.cp) != cls) break;
    pos += c.len;
  }
  return pos;
}

// The length of a contraction ('s 't 're 've 'm 'll 'd in any letter case) at pos, or 0.
// Case-insensitive matching also takes U+017F LATIN SMALL LETTER LONG S for s.
std::size_t contraction(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  if (pos + 1 >= n || text[pos] != '\'') return 0;
  const Char c1 = decode(text, pos + 1);
  auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  const char32_t l1 = lower(c1.cp);
  if (l1 == 's' || l1 == 't' || l1 == 'm' || l1 == 'd' || c1.cp == 0x17F) return 1 + c1.len;
  char32_t second = 0;
  if (l1 == 'r' || l1 == 'v') second = 'e';
  else if (l1 == 'l') second = 'l';
  else return 0;
  if (pos + 2 >= n) return 0;
  return lower(static_cast<unsigned char>(text[pos + 2])) == second ? 3 : 0;
}

}  // namespace

namespace detail {

std::size_t plain_piece_end(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  // 's 't 're 've 'm 'll 'd
  if (text[pos] == '\'') {
    if (const std::size_t len = contraction(text, pos)) return pos + len;
  }
  const Char c0 = decode(text, pos);
  const CharClass k0 = class_of(c0.cp);
  // An optional non-letter, non-number, non-newline character, then letters.
  if (k0 == CharClass::letter) return run_end(text, pos + c0.len, CharClass::letter);
  if (k0 != CharClass::number && !is_newline(c0.cp) && pos + c0.len < n) {
    const Char c1 = decode(text, pos + c0.len);
    if (class_of(c1.cp) == CharClass::letter) return run_end(text, pos + c0.len + c1.len, CharClass::letter);
  }
  // One to three numbers.
  if (k0 == CharClass::number) {
    std::size_t end = pos + c0.len;
    for (int i = 1; i < 3 && end < n; ++i) {
      const Char c = decode(text, end);
      if (class_of(c.cp) != CharClass::number) break;
      end += c.len;
    }
    return end;
  }
  // An optional space, a run of other characters, then any newlines.
  std::size_t others = n;
  if (k0 == CharClass::other) {
    others = pos;
  } else if (c0.cp == ' ' && pos + 1 < n && class_of(decode(text, pos + 1).cp) == CharClass::other) {
    others = pos + 1;
  }
  if (others != n) {
    std::size_t end = run_end(text, others, CharClass::other);
    while (end < n && (text[end] == '\r' || text[end] == '\n')) ++end;
    return end;
  }
  // White space: up to the last newline of the run; else the whole run when it
  // ends the text; else the run but its last character; else the one character.
  std::size_t end = pos + c0.len;
  std::size_t last_start = pos;  // start of the run's last character
  std::size_t after_newline = is_newline(c0.cp) ? end : 0;
  while (end < n) {
    const Char c = decode(text, end);
    if (class_of(c.cp) != CharClass::space) break;
    last_start = end;
    end += c.len;
    if (is_newline(c.cp)) after_newline = end;
  }
  if (after_newline != 0) return after_newline;
  if (end == n) return end;
  if (last_start != pos) return last_start;
  return pos + c0.len;
}

}  // namespace detail

std::size_t piece_end(std::string_view text, std::size_t pos) noexcept { return detail::ascii_piece_end(text, pos); }

std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = piece_end(text, pos);
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

}  // namespace kernel::tokenizer
