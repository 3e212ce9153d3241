#include "json/write.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/hex.hpp"

#if defined(__SSE2__) && defined(__x86_64__) && !defined(KERNEL_JSON_SCALAR)
#include <emmintrin.h>
#define KERNEL_JSON_SSE2 1
#endif

namespace kernel::json {

namespace {

// ---------------------------------------------------------------- bytes and digits

// 0 = written as is; otherwise the escape letter, or 'u' for \u00xx.
struct EscapeTable {
  char esc[256];
  constexpr EscapeTable() : esc() {
    for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
    esc[0x08] = 'b';
    esc[0x09] = 't';
    esc[0x0A] = 'n';
    esc[0x0C] = 'f';
    esc[0x0D] = 'r';
    esc[static_cast<unsigned char>('"')] = '"';
    esc[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;

// "00" .. "99": two digits per division.
struct DigitPairs {
  char d[200];
  constexpr DigitPairs() : d() {
    for (int i = 0; i < 100; ++i) {
      d[2 * i] = static_cast<char>('0' + i / 10);
      d[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kPairs;

constexpr std::uint64_t kPow10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

// Decimal digits of v (1 for 0).
inline int decimal_length(std::uint64_t v) {
  v |= 1;  // the same length, and 0 has one digit
  const int t = (std::bit_width(v) * 1233) >> 12;  // the length, or one less
  return t + (v >= kPow10[t]);
}

// The eight decimal digits of v < 10^8 (leading zeros included) as the bytes of a word,
// the first digit in the lowest byte: the halves, quarters and digits are split in
// parallel lanes by multiplications with reciprocals (exact below these bounds).
inline std::uint64_t eight_digits(std::uint32_t v) {
  std::uint64_t x = (v / 10000) | (std::uint64_t{v % 10000} << 32);
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
  x = hundreds | ((x - hundreds * 100) << 16);
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;
  x = tens | ((x - tens * 10) << 8);
  return x + 0x3030303030303030ull;
}

// Writes the n <= 8 digits of v < 10^n at p, storing a whole word (eight bytes of room).
inline char* put_short(char* p, std::uint32_t v, int n) {
  if constexpr (std::endian::native == std::endian::little) {
    const std::uint64_t w = eight_digits(v) >> (8 * (8 - n));
    std::memcpy(p, &w, 8);
  } else {
    for (int i = n - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  }
  return p + n;
}

inline char* put_eight(char* p, std::uint32_t v) { return put_short(p, v, 8); }

// Writes v at p (at most 20 digits, with eight bytes of room past them); returns the end.
inline char* put_u64(char* p, std::uint64_t v) {
  constexpr std::uint64_t k8 = 100000000;
  if (v < k8) return put_short(p, static_cast<std::uint32_t>(v), decimal_length(v));
  const std::uint64_t high = v / k8;
  const auto low = static_cast<std::uint32_t>(v - high * k8);
  if (high < k8) {
    p = put_short(p, static_cast<std::uint32_t>(high), decimal_length(high));
  } else {
    const std::uint64_t top = high / k8;
    p = put_short(p, static_cast<std::uint32_t>(top), decimal_length(top));
    p = put_eight(p, static_cast<std::uint32_t>(high - top * k8));
  }
  return put_eight(p, low);
}

inline char* put_i64(char* p, std::int64_t v) {
  if (v < 0) {
    *p++ = '-';
    return put_u64(p, 0 - static_cast<std::uint64_t>(v));
  }
  return put_u64(p, static_cast<std::uint64_t>(v));
}

// Writes exactly w digits of v < 10^w (leading zeros included), 1 <= w <= 24, with
// eight bytes of room past them; returns the end.
[[gnu::always_inline]] inline char* put_width(char* p, std::uint64_t v, int w) {
  constexpr std::uint64_t k8 = 100000000;
  if (w <= 8) return put_short(p, static_cast<std::uint32_t>(v), w);
  const std::uint64_t high = v / k8;
  const auto low = static_cast<std::uint32_t>(v - high * k8);
  if (w <= 16) {
    p = put_short(p, static_cast<std::uint32_t>(high), w - 8);
  } else {
    const std::uint64_t top = high / k8;
    p = put_short(p, static_cast<std::uint32_t>(top), w - 16);
    p = put_eight(p, static_cast<std::uint32_t>(high - top * k8));
  }
  return put_eight(p, low);
}

// The shortest round-trip decimal of a finite, nonzero |x|: `digits` (n of them, the last
// nonzero) and the decimal exponent of the first digit.
struct Decimal {
  std::uint64_t digits;
  int n;
  int exp;
};

// The general way: the library's shortest scientific text, read back.
Decimal library_decimal(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  Decimal out{0, 0, 0};
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') {
      out.digits = out.digits * 10 + static_cast<std::uint64_t>(*p - '0');
      ++out.n;
    }
  }
  // exponent
  ++p;
  bool neg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  out.exp = neg ? -e : e;
  return out;
}

__extension__ typedef unsigned __int128 U128;

// The common case x = c * 2^-s with a full 53-bit c (not a power of two) and s in
// [1, kMaxShift], i.e. 2^-17 <= x < 2^52, worked out exactly in 128-bit integers.
//
// With K the least power with 10^K > 2^s, one step 2^-s spans between 1 and 10 units
// of 10^-K. The values that read back as x are those within half a step of it (ends
// included when c is even, though no candidate falls on one). Counted in units, they
// hold at least one of s0 = floor(x * 10^K) and s0 + 1, and at most one multiple of 10.
// The shortest text is that multiple of ten when it is inside; otherwise whichever of
// s0 and s0 + 1 is inside, the nearer one when both are (the even one on a tie).
constexpr int kMaxShift = 69;

struct ShiftTable {
  std::uint8_t k[kMaxShift + 1];
  U128 pow10[kMaxShift / 3 + 2];
  constexpr ShiftTable() : k(), pow10() {
    U128 p = 1;
    for (int i = 0; i < kMaxShift / 3 + 2; ++i, p *= 10) pow10[i] = p;
    for (int s = 1; s <= kMaxShift; ++s) {
      int kk = 0;
      while (pow10[kk] <= (U128{1} << s)) ++kk;
      k[s] = static_cast<std::uint8_t>(kk);
    }
  }
};
constexpr ShiftTable kShift;
static_assert(kShift.k[kMaxShift] == 21 && kShift.pow10[21] < (U128{1} << 70));

// The shortest decimal of x in the common case as d units of 10^-K (d has 16 or 17
// digits, trailing zeros included); false outside the common case.
[[gnu::always_inline]] inline bool exact_units(double x, std::uint64_t& d, int& K) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  const int shift = 1075 - biased;  // x = c * 2^-shift
  if (shift < 1 || shift > kMaxShift || frac == 0) return false;
  const std::uint64_t c = frac | (std::uint64_t{1} << 52);
  K = kShift.k[shift];
  const U128 P = kShift.pow10[K];
  // x * 10^K * 2^shift; one 64-bit multiplication while 10^K fits a word (shift <= 62).
  const U128 cp = K <= 19 ? U128{c} * static_cast<std::uint64_t>(P) : U128{c} * P;
  const std::uint64_t s0 = static_cast<std::uint64_t>(cp >> shift);
  // Candidate d (in units of 10^-K) reads back as x when (2c - 1) * P < d * 2^(shift+1)
  // < (2c + 1) * P. An end (2c +- 1) * 2^-(shift+1) has shift + 1 binary places, more
  // than K, so no candidate falls on one: the candidates inside are [first, last].
  const std::uint64_t first = static_cast<std::uint64_t>(((cp << 1) - P) >> (shift + 1)) + 1;
  const std::uint64_t last = static_cast<std::uint64_t>(((cp << 1) + P) >> (shift + 1));
  const std::uint64_t ten_below = s0 - s0 % 10;
  if (ten_below >= first) {
    d = ten_below;
  } else if (ten_below + 10 <= last) {
    d = ten_below + 10;
  } else if (s0 < first) {
    d = s0 + 1;
  } else if (s0 + 1 > last) {
    d = s0;
  } else {
    // Both inside: the nearer by the bits of x * 10^K below the unit, the even on a tie.
    const U128 rest = cp & ((U128{1} << shift) - 1), half = U128{1} << (shift - 1);
    d = rest < half || (rest == half && (s0 & 1) == 0) ? s0 : s0 + 1;
  }
  return true;
}

// d (below 10^17: s0 < 10 * 2^53, and a multiple of ten above s0 is at most its next)
// has 16 digits or 17.
inline int units_length(std::uint64_t d) { return 16 + (d >= kPow10[16]); }

// Strips the trailing zeros of d > 0 and answers their count: eight, four, two and one at
// a time, so short decimals (a few digits in 17) cost a handful of steps.
inline int strip_zeros(std::uint64_t& d) {
  if (d % 10 != 0) return 0;  // most digits of measured values end in a nonzero digit
  int zeros = 0;
  while (d % 100000000 == 0) {
    d /= 100000000;
    zeros += 8;
  }
  if (d % 10000 == 0) {
    d /= 10000;
    zeros += 4;
  }
  if (d % 100 == 0) {
    d /= 100;
    zeros += 2;
  }
  if (d % 10 == 0) {
    d /= 10;
    zeros += 1;
  }
  return zeros;
}

bool exact_decimal(double x, Decimal& out) {
  std::uint64_t d = 0;
  int K = 0;
  if (!exact_units(x, d, K)) return false;
  const int n = units_length(d);
  out.exp = n - 1 - K;
  out.n = n - strip_zeros(d);
  out.digits = d;
  return true;
}

Decimal shortest_decimal(double x) {
  Decimal out{0, 0, 0};
  if (exact_decimal(x, out)) return out;
  return library_decimal(x);
}

// Division of digits (below 2^63) by 10^j, 1 <= j <= 19, as a multiplication: with
// k = 64 + floor(log2 10^j) and M = ceil(2^k / 10^j) < 2^64, d * M / 2^k exceeds d / 10^j
// by less than d / 2^k < 10^-j, too little to reach the next integer.
struct Reciprocals {
  std::uint64_t m[20];
  std::uint8_t shift[20];
  constexpr Reciprocals() : m(), shift() {
    for (int j = 1; j < 20; ++j) {
      const std::uint64_t p = kPow10[j];
      const int l = std::bit_width(p) - 1;
      const U128 k = U128{1} << (64 + l);
      m[j] = static_cast<std::uint64_t>((k + p - 1) / p);
      shift[j] = static_cast<std::uint8_t>(l);
    }
  }
};
constexpr Reciprocals kRecip;

inline std::uint64_t div_pow10(std::uint64_t d, int j) {
  return static_cast<std::uint64_t>((U128{d} * kRecip.m[j]) >> 64) >> kRecip.shift[j];
}

// ---------------------------------------------------------------- float layouts
//
// Every layout writes through a raw cursor, straight from the digits, with eight bytes
// of room past the text.

inline char* put_zeros(char* p, int count) {
  if (count <= 0) return p;
  std::memset(p, '0', static_cast<std::size_t>(count));
  return p + count;
}

// The integer part of a positional text, w digits: one or two from the table of pairs.
inline char* put_whole(char* p, std::uint64_t whole, int w) {
  if (w == 1) {
    *p = static_cast<char>('0' + whole);
    return p + 1;
  }
  if (w == 2) {
    std::memcpy(p, kPairs.d + 2 * whole, 2);
    return p + 2;
  }
  return put_width(p, whole, w);
}

// Digits laid out without an exponent: 0.000ddd, dd.ddd, or ddd000 (with ".0" when
// `point_zero`).
char* put_positional(char* p, const Decimal& g, bool point_zero) {
  const int n = g.n, e = g.exp;
  if (e < 0) {
    std::memcpy(p, "0.", 2);
    p = put_zeros(p + 2, -e - 1);
    return put_width(p, g.digits, n);
  }
  if (e < n - 1) {
    const std::uint64_t whole = div_pow10(g.digits, n - e - 1);
    p = put_whole(p, whole, e + 1);
    *p++ = '.';
    return put_width(p, g.digits - whole * kPow10[n - e - 1], n - e - 1);
  }
  p = put_zeros(put_width(p, g.digits, n), e - n + 1);
  if (point_zero) {
    std::memcpy(p, ".0", 2);
    p += 2;
  }
  return p;
}

// The float form of a finite nonzero |x| in the common case laid out without an
// exponent, straight from its units: the fraction is written K digits wide (the zeros
// after "0." come out as leading zeros) and its trailing zeros are cut off. Answers
// nullptr outside the common case or below 10^-5.
char* put_exact_positional(char* p, double x) {
  std::uint64_t d = 0;
  int K = 0;
  if (!exact_units(x, d, K)) return nullptr;
  const int e = units_length(d) - 1 - K;  // the exponent of the first digit, at most 15
  if (e < -5) return nullptr;
  std::uint64_t stripped = d;
  const int zeros = strip_zeros(stripped);
  if (e < 0) {
    std::memcpy(p, "0.", 2);
    return put_width(p + 2, d, K) - zeros;
  }
  const std::uint64_t whole = div_pow10(d, K);
  p = put_whole(p, whole, e + 1);
  if (zeros >= K) {
    std::memcpy(p, ".0", 2);
    return p + 2;
  }
  *p++ = '.';
  return put_width(p, d - whole * kPow10[K], K) - zeros;
}

// The float form of a finite x: the layout by the exponent of the first digit. At most
// 25 bytes.
char* put_float_form(char* p, double x) {
  if (std::signbit(x)) *p++ = '-';
  if (x == 0) {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  if (char* end = put_exact_positional(p, x)) return end;
  const Decimal g = shortest_decimal(x);
  if (g.exp >= -5 && g.exp <= 15) return put_positional(p, g, true);
  if (g.n > 1) {
    const std::uint64_t first = div_pow10(g.digits, g.n - 1);
    p[0] = static_cast<char>('0' + first);
    p[1] = '.';
    p = put_width(p + 2, g.digits - first * kPow10[g.n - 1], g.n - 1);
  } else {
    *p++ = static_cast<char>('0' + g.digits);
  }
  *p++ = 'e';
  *p++ = g.exp < 0 ? '-' : '+';
  return put_u64(p, static_cast<std::uint64_t>(g.exp < 0 ? -g.exp : g.exp));
}

// Never an exponent; integral values without ".0". A finite x: at most 345 bytes.
char* put_plain(char* p, double x) {
  if (std::signbit(x)) *p++ = '-';
  if (x == 0) {
    *p = '0';
    return p + 1;
  }
  return put_positional(p, shortest_decimal(x), false);
}

// The canonical text of a finite double at p (at most 25 bytes); returns the end. The
// integral test reads the bits: 2^0 <= |x| < 2^53 is integral when the mantissa has no
// bits below the units; below 1 only zero is.
char* put_canonical_double(char* p, double x) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
  const int biased = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased >= 1023 && biased <= 1075) {
    const int shift = 1075 - biased;
    const std::uint64_t c = frac | (std::uint64_t{1} << 52);
    if ((c & ((std::uint64_t{1} << shift) - 1)) == 0) {
      if (bits >> 63) *p++ = '-';
      return put_u64(p, c >> shift);
    }
  } else if (biased == 0 && frac == 0) {
    *p = '0';
    return p + 1;
  }
  return put_float_form(p, x);
}

// ---------------------------------------------------------------- strings

constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// A high bit for every byte of v that needs escaping (a byte below 0x20, a quote or a
// backslash); the lowest flag is exact, a flag may be spurious only above a true one.
inline std::uint64_t escape_flags(std::uint64_t v) {
  const std::uint64_t quote = v ^ (kOnes * '"'), slash = v ^ (kOnes * '\\');
  return (((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHighs;
}

// The end of the run of bytes written as they are: eight bytes at a time, then byte by
// byte.
const char* plain_run_end(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if (escape_flags(v)) break;
    p += 8;
  }
  while (p < end && kEscape.esc[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

// Fewer than eight bytes of a text (1 <= n <= 7) gathered into one word, by loads that
// stay inside the text; the bytes above n are zero.
inline std::uint64_t gather_tail(const char* p, std::size_t n) {
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | (std::uint64_t{hi} << (8 * (n - 4)));
  }
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (std::uint64_t{u[n >> 1]} << (8 * (n >> 1))) | (std::uint64_t{u[n - 1]} << (8 * (n - 1)));
}

#ifdef KERNEL_JSON_SSE2
// One bit per byte of x that needs escaping (below 0x20, a quote or a backslash).
inline unsigned escape_mask(__m128i x) {
  const __m128i quote = _mm_cmpeq_epi8(x, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
}
#endif

// The rest of a string literal from p, the first byte that may need escaping, on: runs
// and escapes in turn, then the closing quote.
[[gnu::noinline]] char* put_escaping(const char* p, const char* end, char* o) {
  while (p < end) {
#ifdef KERNEL_JSON_SSE2
    while (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      const unsigned hit = escape_mask(x);
      if (hit == 0) {
        o += 16;
        p += 16;
        continue;
      }
      const int k = std::countr_zero(hit);
      o += k;
      p += k;
      goto escape;
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        std::memcpy(o, &v, 8);
        const std::uint64_t hit = escape_flags(v);
        if (hit == 0) {
          o += 8;
          p += 8;
          continue;
        }
        const int k = std::countr_zero(hit) >> 3;
        o += k;
        p += k;
        goto escape;
      }
      if (const auto n = static_cast<std::size_t>(end - p); n > 0) {
        const std::uint64_t v = gather_tail(p, n);
        std::memcpy(o, &v, 8);
        const std::uint64_t hit = escape_flags(v) & (~std::uint64_t{0} >> (64 - 8 * n));
        const std::size_t k = hit == 0 ? n : static_cast<std::size_t>(std::countr_zero(hit) >> 3);
        o += k;
        p += k;
      }
    } else {
      while (p < end && kEscape.esc[static_cast<unsigned char>(*p)] == 0) *o++ = *p++;
    }
    if (p >= end) break;
  escape:
    const auto c = static_cast<unsigned char>(*p++);
    const char e = kEscape.esc[c];
    *o++ = '\\';
    if (e == 'u') {
      std::memcpy(o, "u00", 3);
      o = base::put_hex_byte(c, o + 3);
    } else {
      *o++ = e;
    }
  }
  *o++ = '"';
  return o;
}

// Writes the string literal of `text` at o, which has room for 6 * size + 10 bytes (the
// worst case, every byte as \u00xx, plus a word of slack); returns the end.
//
// Texts without escapes, the usual case, stay on this short inline path: the bytes are
// checked and copied 16 (or 8) at a time, the last block overlapping the one before
// rather than going byte by byte, and a short text is gathered by loads that stay inside
// it. A block that holds a byte to escape hands the rest over to put_escaping.
[[gnu::always_inline]] inline char* put_string(std::string_view text, char* o) {
  *o++ = '"';
  const char* p = text.data();
  const std::size_t n = text.size();
  const char* end = p + n;
#ifdef KERNEL_JSON_SSE2
  if (n >= 16) {
    const char* last = end - 16;
    for (; p < last; p += 16, o += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), x);
      if (escape_mask(x) != 0) return put_escaping(p, end, o);
    }
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(last));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o - (p - last)), x);
    if (escape_mask(x) != 0) return put_escaping(p, end, o);
    o += end - p;
  } else if (n >= 8) {
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(end - 8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + n - 8), hi);
    if (escape_mask(_mm_unpacklo_epi64(lo, hi)) != 0) return put_escaping(p, end, o);
    o += n;
  } else if (n >= 4) {
    // Two four-byte pieces, overlapping when n < 8, copied and checked together.
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, end - 4, 4);
    std::memcpy(o, &lo, 4);
    std::memcpy(o + n - 4, &hi, 4);
    const auto x = _mm_cvtsi64_si128(static_cast<long long>(lo | (std::uint64_t{hi} << 32)));
    if ((escape_mask(x) & 0xFF) != 0) return put_escaping(p, end, o);
    o += n;
  } else if (n > 0) {
    // One to three bytes: the first, the middle and the last.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const unsigned b0 = u[0], b1 = u[n >> 1], b2 = u[n - 1];
    o[0] = static_cast<char>(b0);
    o[n >> 1] = static_cast<char>(b1);
    o[n - 1] = static_cast<char>(b2);
    if ((escape_mask(_mm_cvtsi32_si128(static_cast<int>(b0 | (b1 << 8) | (b2 << 16)))) & 0x7) != 0)
      return put_escaping(p, end, o);
    o += n;
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      std::memcpy(o, &v, 8);
      if (escape_flags(v) != 0) return put_escaping(p, end, o);
      o += 8;
      p += 8;
    }
    if (const auto k = static_cast<std::size_t>(end - p); k > 0) {
      const std::uint64_t v = gather_tail(p, k);
      std::memcpy(o, &v, 8);
      if ((escape_flags(v) & (~std::uint64_t{0} >> (64 - 8 * k))) != 0) return put_escaping(p, end, o);
      o += k;
    }
  } else {
    return put_escaping(p, end, o);
  }
#endif
  *o++ = '"';
  return o;
}

inline std::size_t string_room(std::size_t size) { return 6 * size + 10; }

// ---------------------------------------------------------------- the output buffer

// Raw memory written through a cursor: no zero fill on growth, and reused from one write
// to the next on the same thread, so a write costs its bytes and one copy into the
// caller's string. The writers hold the cursor in a local and make sure of room once per
// node rather than once per byte.
class Buffer {
 public:
  char* begin() const { return begin_; }
  char* end() const { return end_; }
  // The cursor p, moved into a larger buffer when fewer than n bytes are free after it.
  char* room(char* p, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p) >= n) [[likely]]
      return p;
    return grow(p, n);
  }
  char* grow(char* p, std::size_t n);
  // Frees a buffer grown very large by one document.
  void trim() {
    if (static_cast<std::size_t>(end_ - begin_) > kKeep) {
      std::free(begin_);
      begin_ = end_ = nullptr;
    }
  }
  ~Buffer() { std::free(begin_); }

 private:
  static constexpr std::size_t kKeep = std::size_t{4} << 20;
  char* begin_ = nullptr;
  char* end_ = nullptr;
};

[[gnu::noinline]] char* Buffer::grow(char* p, std::size_t n) {
  const std::size_t used = static_cast<std::size_t>(p - begin_);
  const std::size_t size = std::max({2 * static_cast<std::size_t>(end_ - begin_), used + n, std::size_t{4096}});
  char* b = static_cast<char*>(std::realloc(begin_, size));
  if (b == nullptr) throw std::bad_alloc();
  begin_ = b;
  end_ = b + size;
  return b + used;
}

thread_local Buffer t_buffer;

// Room every node has at its start: enough for any number, literal or bracket.
constexpr std::size_t kNodeRoom = 64;

// ---------------------------------------------------------------- refusals

using CanonRes = base::Result<void, CanonicalRefusal>;

CanonRes refuse_depth() {
  std::string m = "value nests deeper than ";
  append_u64(kMaxCanonicalDepth, m);
  return base::err(CanonicalRefusal{std::move(m)});
}

CanonRes refuse_integer(std::string_view digits) {
  std::string m = "integer ";
  m += digits;
  m += " exceeds the cross-language exact-integer range (\u00b1";
  append_u64(kMaxSafeInteger, m);
  m += "); logical u64 travels as a decimal string";
  return base::err(CanonicalRefusal{std::move(m)});
}

}  // namespace

CanonicalRefusal canonical_depth_refusal() { return refuse_depth().error(); }
CanonicalRefusal canonical_integer_refusal(std::string_view digits) { return refuse_integer(digits).error(); }

void append_u64(std::uint64_t v, std::string& out) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(put_u64(buf, v) - buf));
}

void append_i64(std::int64_t v, std::string& out) {
  char buf[24];
  out.append(buf, static_cast<std::size_t>(put_i64(buf, v) - buf));
}

// The same escaping as the tree writers, appended straight to the string: short texts
// through a buffer on the stack, long ones run by run.
void write_json_string(std::string_view text, std::string& out) {
  if (text.size() <= 64) {
    char buf[string_room(64)];
    out.append(buf, static_cast<std::size_t>(put_string(text, buf) - buf));
    return;
  }
  out += '"';
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* run = p;
    p = plain_run_end(p, end);
    out.append(run, static_cast<std::size_t>(p - run));
    if (p >= end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    char e = kEscape.esc[c];
    if (e == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', base::hex_digit(c >> 4), base::hex_digit(c)};
      out.append(u, 6);
    } else {
      const char two[2] = {'\\', e};
      out.append(two, 2);
    }
  }
  out += '"';
}

void write_double(double x, FloatText format, std::string& out) {
  char buf[48];
  char* end = buf;
  switch (format) {
    case FloatText::Canonical: end = put_canonical_double(buf, x); break;
    case FloatText::Json:
      if (!std::isfinite(x)) {
        out += "null";
        return;
      }
      end = put_float_form(buf, x);
      break;
    case FloatText::Message:
    case FloatText::Plain:
      // Sentences may name a non-finite number; JSON never holds one.
      if (std::isnan(x)) {
        out += "NaN";
        return;
      }
      if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
      }
      if (format == FloatText::Plain) {
        char plain[360];
        out.append(plain, static_cast<std::size_t>(put_plain(plain, x) - plain));
        return;
      }
      end = put_float_form(buf, x);
      break;
  }
  out.append(buf, static_cast<std::size_t>(end - buf));
}

namespace {

// ---------------------------------------------------------------- tree writers

// One writer for both layouts: canonical (keys in byte order, range and depth checks)
// or compact (as held). Each step takes the cursor and answers the new one, or nullptr
// after a canonical refusal, which is left in `refusal` (values go up the recursion as
// plain pointers, the refusal text is built once).
template <bool kCanonical>
class TreeWriter {
 public:
  TreeWriter(Buffer& buf, CanonRes& refusal) : buf_(buf), refusal_(refusal) {}

  // The depth limit is checked by containers: one at the limit refuses at its first
  // element, which would be the first thing written below the limit. Scalars within a
  // container are never deeper than the limit plus one, so only the root is checked here.
  char* root(const Node& v, char* p, std::uint64_t depth) {
    if constexpr (kCanonical) {
      if (depth > kMaxCanonicalDepth) return refuse(refuse_depth());
    }
    char* lim = buf_.end();
    return value(v, p, lim, depth);
  }

 private:
  // The walk keeps the cursor p and its own copy `lim` of the buffer's end in locals
  // (a store through char* could be any object's, so members would be read again after
  // every byte written), refreshing `lim` when the buffer grows or a call returns.
  [[gnu::always_inline]] char* room(char* p, char*& lim, std::size_t n) {
    if (static_cast<std::size_t>(lim - p) >= n) [[likely]]
      return p;
    p = buf_.grow(p, n);
    lim = buf_.end();
    return p;
  }

  // Any node, with room for kNodeRoom bytes at p. Scalars are written in line; only
  // containers cost a call.
  [[gnu::always_inline]] char* value(const Node& v, char* p, char*& lim, std::uint64_t depth) {
    if (v.kind >= Kind::Seq) {
      p = container(v, p, depth);
      lim = buf_.end();
      return p;
    }
    switch (v.kind) {
      case Kind::Null: std::memcpy(p, "null", 4); return p + 4;
      case Kind::Bool:
        if (v.b) {
          std::memcpy(p, "true", 4);
          return p + 4;
        }
        std::memcpy(p, "false", 5);
        return p + 5;
      case Kind::Uint:
        if constexpr (kCanonical) {
          if (v.u > kMaxSafeInteger) [[unlikely]]
            return refuse_number(v);
        }
        return put_u64(p, v.u);
      case Kind::Int:
        if constexpr (kCanonical) {
          if (v.i < -static_cast<std::int64_t>(kMaxSafeInteger)) [[unlikely]]
            return refuse_number(v);
        }
        return put_i64(p, v.i);
      case Kind::Float:
        if (!std::isfinite(v.f)) [[unlikely]] {
          if constexpr (kCanonical) return refuse_number(v);
          std::memcpy(p, "null", 4);
          return p + 4;
        }
        if constexpr (kCanonical) {
          return put_canonical_double(p, v.f);
        } else {
          return put_float_form(p, v.f);
        }
      default: return put_string(v.str(), room(p, lim, string_room(v.len)));
    }
  }

  [[gnu::noinline]] char* container(const Node& v, char* p, std::uint64_t depth) {
    if constexpr (kCanonical) {
      if (depth >= kMaxCanonicalDepth && (depth > kMaxCanonicalDepth || v.len > 0)) [[unlikely]]
        return refuse(refuse_depth());
    }
    if (v.kind == Kind::Seq) return seq(v, p, depth);
    if constexpr (kCanonical) {
      if (!v.sorted && !ascending(v)) return unordered_map(v, p, depth);
    }
    return map(v, p, depth);
  }

  // Trees are allocated children first, so a walk meets its arrays out of address order:
  // the arrays of the containers a few elements ahead are asked for early, to arrive
  // while the elements before them are written.
  static constexpr std::size_t kAhead = 4;
  static void fetch_children(const Node& n) {
    if (n.kind < Kind::Seq) return;
    // The first four cache lines of the array: small objects and arrays whole.
    const auto* a = reinterpret_cast<const char*>(n.items);
    const std::size_t bytes = n.len * (n.kind == Kind::Seq ? sizeof(Node) : sizeof(Member));
    __builtin_prefetch(a);
    if (bytes > 64) __builtin_prefetch(a + 64);
    if (bytes > 128) __builtin_prefetch(a + 128);
    if (bytes > 192) __builtin_prefetch(a + 192);
  }

  char* seq(const Node& v, char* p, std::uint64_t depth) {
    const Node* items = v.items;
    const std::size_t len = v.len;
    char* lim = buf_.end();
    *p++ = '[';
    for (std::size_t i = 0; i < std::min(len, kAhead); ++i) fetch_children(items[i]);
    for (std::size_t i = 0; i < len; ++i) {
      if (i + kAhead < len) fetch_children(items[i + kAhead]);
      p = room(p, lim, kNodeRoom + 1);
      if (i) *p++ = ',';
      p = value(items[i], p, lim, depth + 1);
      if (p == nullptr) return nullptr;
    }
    p = room(p, lim, kNodeRoom);
    *p++ = ']';
    return p;
  }

  [[gnu::always_inline]] char* member(const Member& m, bool first, char* p, char*& lim, std::uint64_t depth) {
    const std::string_view key = m.key;
    p = room(p, lim, string_room(key.size()) + 2 + kNodeRoom);
    if (!first) *p++ = ',';
    p = put_string(key, p);
    *p++ = ':';
    return value(m.value, p, lim, depth + 1);
  }

  // Members as held: a tree-form map, or any map in the compact layout.
  char* map(const Node& v, char* p, std::uint64_t depth) {
    const Member* members = v.members;
    const std::size_t len = v.len;
    char* lim = buf_.end();
    *p++ = '{';
    // Objects are mostly small: the arrays of all their containers at once.
    for (std::size_t i = 0; i < std::min(len, kAhead * 2); ++i) fetch_children(members[i].value);
    for (std::size_t i = 0; i < len; ++i) {
      if (i + kAhead * 2 < len) fetch_children(members[i + kAhead * 2].value);
      p = member(members[i], i == 0, p, lim, depth);
      if (p == nullptr) return nullptr;
    }
    p = room(p, lim, kNodeRoom);
    *p++ = '}';
    return p;
  }

  // Keys strictly ascending in byte order: already canonical as held.
  static bool ascending(const Node& v) {
    for (std::size_t i = 1; i < v.len; ++i)
      if (!(v.members[i - 1].key < v.members[i].key)) return false;
    return true;
  }

  // Members out of order or repeated: written through references ordered by key, the
  // last of a repeated key winning. Small objects are ordered on the stack by insertion
  // (stable), larger ones in a vector.
  char* unordered_map(const Node& v, char* p, std::uint64_t depth) {
    constexpr std::size_t kSmall = 32;
    const Member* small[kSmall] = {};
    std::vector<const Member*> large;
    const Member** order = small;
    if (v.len > kSmall) {
      large.resize(v.len);
      order = large.data();
    }
    const auto less = [](const Member* a, const Member* b) { return a->key < b->key; };
    for (std::size_t i = 0; i < v.len; ++i) order[i] = &v.members[i];
    if (v.len > kSmall) {
      std::stable_sort(order, order + v.len, less);
    } else {
      for (std::size_t i = 1; i < v.len; ++i) {
        const Member* m = order[i];
        std::size_t j = i;
        for (; j > 0 && less(m, order[j - 1]); --j) order[j] = order[j - 1];
        order[j] = m;
      }
    }
    char* lim = buf_.end();
    *p++ = '{';
    bool first = true;
    for (std::size_t i = 0; i < v.len; ++i) {
      if (i + 1 < v.len && order[i + 1]->key == order[i]->key) continue;
      p = member(*order[i], first, p, lim, depth);
      if (p == nullptr) return nullptr;
      first = false;
    }
    p = room(p, lim, kNodeRoom);
    *p++ = '}';
    return p;
  }

  [[gnu::noinline]] char* refuse_number(const Node& v) {
    if (v.kind == Kind::Float) {
      std::string m = "number ";
      write_double(v.f, FloatText::Message, m);
      m += " is not finite";
      return refuse(base::err(CanonicalRefusal{std::move(m)}));
    }
    std::string d;
    if (v.kind == Kind::Uint)
      append_u64(v.u, d);
    else
      append_i64(v.i, d);
    return refuse(refuse_integer(d));
  }

  [[gnu::noinline]] char* refuse(CanonRes r) {
    refusal_ = std::move(r);
    return nullptr;
  }

  Buffer& buf_;
  CanonRes& refusal_;
};

// Writes a tree into the thread's buffer and appends the text to `out` (nothing after a
// refusal).
template <bool kCanonical>
CanonRes write_tree(const Node& v, std::uint64_t depth, std::string& out) {
  Buffer& buf = t_buffer;
  CanonRes refusal;
  TreeWriter<kCanonical> w(buf, refusal);
  char* start = buf.room(buf.begin(), kNodeRoom);
  char* end = w.root(v, start, depth);
  if (end != nullptr) out.append(buf.begin(), static_cast<std::size_t>(end - buf.begin()));
  buf.trim();
  return refusal;
}

}  // namespace

CanonRes write_canonical_json(const Node& v, std::uint64_t depth, std::string& out) {
  return write_tree<true>(v, depth, out);
}

base::Result<std::string, CanonicalRefusal> canonical_json(const Node& value) {
  std::string out;
  KTRY_VOID(write_canonical_json(value, 1, out));
  return out;
}

void write_compact(const Node& v, std::string& out) { (void)write_tree<false>(v, 1, out); }

}  // namespace kernel::json
