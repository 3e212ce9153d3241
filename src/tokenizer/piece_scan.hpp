// The pre-tokenizer's scan of ASCII text, inline so that a caller's loop over the pieces
// (the token counter's) runs it without a call per piece. ASCII is decided by byte kind;
// a piece that meets a byte of a multi-byte character (or an invalid byte) is cut again
// from its start by the character scanner, detail::plain_piece_end.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tokenizer/pretokenize.hpp"

namespace kernel::tokenizer::detail {

// What one byte says about the piece it starts or continues, for ASCII; every byte of a
// multi-byte character (and every invalid byte) is `high` and sends the scan to the
// character-by-character path.
enum Kind : std::uint8_t { kLetter, kDigit, kBlank, kNewline, kMark, kQuote, kHigh };

constexpr std::array<Kind, 256> make_kinds() {
  std::array<Kind, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b >= 0x80) t[b] = kHigh;
    else if (b == '\r' || b == '\n') t[b] = kNewline;
    else if (b == '\'') t[b] = kQuote;
    else if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) t[b] = kLetter;
    else if (b >= '0' && b <= '9') t[b] = kDigit;
    else if (b == ' ' || (b >= 0x09 && b <= 0x0D)) t[b] = kBlank;
    else t[b] = kMark;
  }
  return t;
}
inline constexpr std::array<Kind, 256> kKind = make_kinds();

inline std::uint64_t load_word(const unsigned char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The index of the first byte (in memory order) whose high bit is set in `mask`; mask != 0.
inline unsigned first_byte(std::uint64_t mask) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<unsigned>(std::countr_zero(mask)) >> 3;
  } else {
    return static_cast<unsigned>(std::countl_zero(mask)) >> 3;
  }
}

// The high bit of every byte of `w` that is not an ASCII letter.
inline std::uint64_t not_letters(std::uint64_t w) noexcept {
  constexpr std::uint64_t k01 = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x80 * k01;
  const std::uint64_t folded = (w | 0x20 * k01) & 0x7F * k01;  // lower case, high bit cleared
  const std::uint64_t from_a = folded + (0x80 - 'a') * k01;     // high bit: folded >= 'a'
  const std::uint64_t past_z = folded + (0x7F - 'z') * k01;     // high bit: folded > 'z'
  return ~(from_a & ~past_z & ~w) & kHighBits;
}

// The end of the piece that starts at pos and whose run of letters goes on at p.
inline std::size_t letters_from(std::string_view text, std::size_t pos, std::size_t p) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (; p + 8 <= n; p += 8) {
    if (const std::uint64_t stop = not_letters(load_word(s + p))) {
      p += first_byte(stop);
      return s[p] < 0x80 ? p : plain_piece_end(text, pos);
    }
  }
  while (p < n && kKind[s[p]] == kLetter) ++p;
  return p < n && s[p] >= 0x80 ? plain_piece_end(text, pos) : p;
}

// The end of the piece that starts at pos and whose run of other characters goes on at
// p, then of the newlines after it.
inline std::size_t marks_from(std::string_view text, std::size_t pos, std::size_t p) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  while (p < n && (kKind[s[p]] == kMark || kKind[s[p]] == kQuote)) ++p;
  if (p < n && s[p] >= 0x80) return plain_piece_end(text, pos);
  while (p < n && kKind[s[p]] == kNewline) ++p;
  return p;
}

// The piece at pos, whose first byte is ASCII white space: up to the last newline of
// the run; else the whole run when it ends the text; else the run but its last
// character; else the one character.
inline std::size_t blanks_from(std::string_view text, std::size_t pos) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t p = pos;
  std::size_t after_newline = 0;
  for (; p < n; ++p) {
    const Kind k = kKind[s[p]];
    if (k == kNewline) after_newline = p + 1;
    else if (k != kBlank) break;
  }
  if (p < n && s[p] >= 0x80) return plain_piece_end(text, pos);  // may be more white space
  if (after_newline != 0) return after_newline;
  if (p == n) return n;
  return p - 1 > pos ? p - 1 : pos + 1;
}

// The end of the piece at pos (pos < text.size()): the cut of piece_end.
inline std::size_t ascii_piece_end(std::string_view text, std::size_t pos) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned b0 = s[pos];
  switch (kKind[b0]) {
    case kLetter:
      return letters_from(text, pos, pos + 1);
    case kDigit: {  // one to three numbers
      std::size_t p = pos + 1;
      while (p < n && p < pos + 3 && kKind[s[p]] == kDigit) ++p;
      if (p < n && p < pos + 3 && s[p] >= 0x80) return plain_piece_end(text, pos);
      return p;
    }
    case kNewline:
      return blanks_from(text, pos);
    case kHigh:
      return plain_piece_end(text, pos);
    case kQuote:
      if (pos + 1 < n) {  // 's 't 'm 'd 're 've 'll in any letter case
        const unsigned l1 = s[pos + 1] | 0x20u;
        if (l1 == 's' || l1 == 't' || l1 == 'm' || l1 == 'd') return pos + 2;
        if (s[pos + 1] >= 0x80) return plain_piece_end(text, pos);
        const unsigned second = l1 == 'r' || l1 == 'v' ? 'e' : l1 == 'l' ? 'l' : 0;
        if (second != 0 && pos + 2 < n && (s[pos + 2] | 0x20u) == second) return pos + 3;
      }
      [[fallthrough]];
    case kMark:
    case kBlank: {
      if (pos + 1 == n) return n;
      const unsigned b1 = s[pos + 1];
      const Kind k1 = kKind[b1];
      if (k1 == kLetter) return letters_from(text, pos, pos + 2);  // one mark or blank, then letters
      if (k1 == kHigh) return plain_piece_end(text, pos);
      if (kKind[b0] != kBlank) return marks_from(text, pos, pos + 1);
      if (b0 == ' ' && (k1 == kMark || k1 == kQuote)) return marks_from(text, pos, pos + 2);
      return blanks_from(text, pos);
    }
  }
  return plain_piece_end(text, pos);
}


// The byte classes of 64 bytes: letters, digits, ' ', the other blanks, newlines, quotes
// and bytes of multi-byte characters; marks are the rest.
struct ByteClasses {
  std::uint64_t letter, digit, space, blank, newline, quote, high;
};

// The byte classes one byte at a time: where SSE2 is missing, and for tests.
inline ByteClasses byte_classes_bytewise(const unsigned char* p) noexcept {
  ByteClasses c{};
  for (unsigned i = 0; i < 64; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    switch (kKind[p[i]]) {
      case kLetter: c.letter |= bit; break;
      case kDigit: c.digit |= bit; break;
      case kBlank: (p[i] == ' ' ? c.space : c.blank) |= bit; break;
      case kNewline: c.newline |= bit; break;
      case kQuote: c.quote |= bit; break;
      case kHigh: c.high |= bit; break;
      case kMark: break;
    }
  }
  return c;
}

[[gnu::always_inline]] inline ByteClasses byte_classes(const unsigned char* p) noexcept {
#if defined(__SSE2__)
  ByteClasses c{};
  const auto bits = [](__m128i x) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(x)));
  };
  // A byte in [lo, lo + count) moved to the bottom of the signed range compares below
  // -128 + count.
  const auto in_range = [](__m128i v, char lo, int count) {
    const __m128i moved = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(-128 - lo)));
    return _mm_cmplt_epi8(moved, _mm_set1_epi8(static_cast<char>(-128 + count)));
  };
  for (unsigned i = 0; i < 4; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const unsigned at = 16 * i;
    const std::uint64_t high = bits(v);
    c.high |= high << at;
    c.letter |= (bits(in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26)) & ~high) << at;
    c.digit |= bits(in_range(v, '0', 10)) << at;
    c.space |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))) << at;
    c.blank |= bits(in_range(v, '\t', 5)) << at;  // \t \n \v \f \r
    c.newline |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')))) << at;
    c.quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\''))) << at;
  }
  c.blank &= ~c.newline;
  return c;
#else
  return byte_classes_bytewise(p);
#endif
}

// The lowest set bit of x as a mask (0 for 0).
inline std::uint64_t lowest_bit(std::uint64_t x) noexcept { return x & (~x + 1); }

// Where the pieces of ASCII text start, found for 64 bytes at once from masks of byte
// classes (bit i for byte i) instead of byte by byte: a piece's cut then costs a bit
// search. p is where a piece starts, and 64 bytes from p are in the text. Bit i is set
// when a piece starts at p[i]; the bits are exact below a limit, and
// clear from it: the first byte whose piece the masks cannot tell (a byte of a
// multi-byte character; a quote, which may start a contraction; blanks between
// newlines), and byte 63 at the latest, as the cut before the last blank of a run
// depends on the byte after it.
[[gnu::always_inline]] inline std::uint64_t block_starts(const unsigned char* p) noexcept {
  const ByteClasses c = byte_classes(p);
  const std::uint64_t blank = c.space | c.blank;           // white space but newlines
  const std::uint64_t white = blank | c.newline;
  const std::uint64_t mark = ~(c.letter | c.digit | white | c.quote | c.high);
  const std::uint64_t after_space = c.space << 1, after_mark = mark << 1;
  // Letters start a piece unless one mark or blank that starts a piece stands before
  // them: a blank always does; a mark when it starts its run and no space stands
  // before it (" (" is a piece of its own, as is a run of two marks).
  const std::uint64_t letter_runs = c.letter & ~(c.letter << 1);
  const std::uint64_t prefixed = after_space | (c.blank << 1) | (after_mark & ~(mark << 2) & ~(c.space << 2));
  const std::uint64_t letters = letter_runs & ~prefixed;
  // Runs of marks start a piece unless a space stands before them.
  const std::uint64_t marks = mark & ~after_mark & ~after_space;
  // Digits in threes from the start of their run.
  std::uint64_t digits = c.digit & ~(c.digit << 1);
  for (std::uint64_t more; (more = digits | (c.digit & (digits << 3) & (c.digit << 1) & (c.digit << 2))) != digits;) digits = more;
  // White space: a run starts a piece, but for the newlines that end a run of marks;
  // a piece ends after the run's last newline, and before the last blank of a run of
  // blanks that more text follows.
  const std::uint64_t first_newlines = (after_mark & c.newline);
  const std::uint64_t mark_newlines = ((c.newline + first_newlines) ^ c.newline) & c.newline;
  const std::uint64_t runs = white & ~(white << 1) & ~mark_newlines;
  const std::uint64_t after_newline = (c.newline << 1) & blank;
  const std::uint64_t before_text = blank & (blank << 1) & ~(white >> 1);
  // A byte of a multi-byte character may be white space: the cut before the last blank
  // of a run before it is left to the scan. So is the cut after a newline when a run of
  // blanks after it goes on with a newline (it belongs to the piece before it) or with
  // such a byte: a carry into each run ends on the byte after it. A run that goes on
  // past the block is not known either.
  const std::uint64_t carried = blank + after_newline;
  std::uint64_t unknown = c.high | c.quote | ((c.high >> 1) & blank);
  if ((carried & ~blank & (c.newline | c.high)) != 0) unknown |= lowest_bit(after_newline);
  if (carried < blank) unknown |= std::uint64_t{1} << (63 - std::countl_zero(after_newline));
  const std::uint64_t starts = letters | marks | digits | runs | after_newline | before_text | 1;
  return starts & (lowest_bit(unknown | (std::uint64_t{1} << 63)) - 1);
}

}  // namespace kernel::tokenizer::detail
