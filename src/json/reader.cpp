#include "json/reader.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kernel::json {

namespace {

// Bytes that end the fast scan of a string: '"', '\\', control bytes, non-ASCII.
struct StringStops {
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
constexpr StringStops kStops;

// The byte a one-character escape stands for ("\\n" -> '\n'), 0 for every other byte ('u' included).
struct Unescapes {
  char out[256];
  constexpr Unescapes() : out() {
    out[static_cast<unsigned char>('"')] = '"';
    out[static_cast<unsigned char>('\\')] = '\\';
    out[static_cast<unsigned char>('/')] = '/';
    out[static_cast<unsigned char>('b')] = '\b';
    out[static_cast<unsigned char>('f')] = '\f';
    out[static_cast<unsigned char>('n')] = '\n';
    out[static_cast<unsigned char>('r')] = '\r';
    out[static_cast<unsigned char>('t')] = '\t';
  }
};
constexpr Unescapes kUnescape;

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

// The high bit of each byte of `v` (little-endian) that equals `c`. A flag can be
// spurious only above a true one, so the lowest flag is exact.
inline std::uint64_t equal_mask(std::uint64_t v, char c) {
  const std::uint64_t x = v ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & kHigh;
}

// Flags the stops of a string among eight bytes: below 0x20, '"', '\\', or non-ASCII.
inline std::uint64_t stop_mask(std::uint64_t v) {
  return (((v - kOnes * 0x20) & ~v & kHigh) | (v & kHigh)) | equal_mask(v, '"') | equal_mask(v, '\\');
}

// Advances past the bytes of a string that need no attention (all but the stops),
// eight at a time where eight remain.
inline const char* skip_plain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      const std::uint64_t m = stop_mask(v);
      if (m != 0) return p + (std::countr_zero(m) >> 3);
      p += 8;
    }
  }
  while (p < end && !kStops.stop[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 character starting at p (before end), or 0.
inline std::size_t utf8_sequence(const char* p, const char* end) {
  return base::utf8_char_length(reinterpret_cast<const unsigned char*>(p), static_cast<std::size_t>(end - p));
}

// The two sinks of the walker: one builds nodes, the other only checks syntax.
struct NoSink {
  static constexpr bool stores = false;
};
// The part of a reader's stack above `base` that one walk uses; cut back when it ends.
template <class V>
struct Stack {
  V& v;
  std::size_t base;
  ~Stack() { v.resize(base); }
  bool empty() const { return v.size() == base; }
  void push_back(const typename V::value_type& f) { v.push_back(f); }
  void pop_back() { v.pop_back(); }
  decltype(auto) back() { return v.back(); }
};

struct TreeSink {
  static constexpr bool stores = true;
  Form form;
};

// ---------------------------------------------------------------- fast path helpers

// The first byte of [p, e) that ends a plain run of string bytes ('"', '\\', a control
// byte or a non-ASCII byte), or e. Sixteen bytes at a time with SSE2, eight otherwise.
inline const char* find_stop(const char* p, const char* e) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 up are negative, so below ' ' with the control bytes.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                     _mm_cmplt_epi8(v, space));
    const unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (bits != 0) return p + std::countr_zero(bits);
    p += 16;
  }
#endif
  return skip_plain(p, e);
}

// Past JSON whitespace. Most calls meet none, or the one space of ", " and ": ".
inline const char* skip_space(const char* p, const char* e) {
  if (p < e && static_cast<unsigned char>(*p) > ' ') return p;
  if (p < e && *p == ' ') {
    ++p;
    if (p < e && static_cast<unsigned char>(*p) > ' ') return p;
  }
  while (p < e && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

constexpr std::uint64_t kPow10Int[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};

// The number written by eight digit values (0..9, one per byte, the first digit in the
// lowest byte).
inline std::uint64_t eight_digits_value(std::uint64_t v) {
  v = (v * 10) + (v >> 8);  // pairs of digits in every other byte
  return (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
          (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >> 32;
}

// Reads decimal digits at p into w (w = w * 10 + digit, wrapping past 2^64: callers use w
// only when at most nineteen digits were read), up to eight per step while eight bytes
// remain.
inline const char* read_digits(const char* p, const char* e, std::uint64_t& w) {
  if constexpr (std::endian::native == std::endian::little) {
    while (e - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      const std::uint64_t a = v - 0x3030303030303030ull;
      // The high bit of every byte that is not a digit (above 9 once '0' is taken off,
      // or below it); exact up to the lowest such byte, which is all that is used.
      const std::uint64_t stop = (a | (a + 0x7676767676767676ull)) & 0x8080808080808080ull;
      if (stop == 0) {
        w = w * 100000000 + eight_digits_value(a);
        p += 8;
        continue;
      }
      const int n = std::countr_zero(stop) >> 3;
      if (n != 0) {
        // The n digits moved to the top, zero digits in front of them.
        w = w * kPow10Int[n] + eight_digits_value(a << (8 * (8 - n)));
        p += n;
      }
      return p;
    }
  }
  while (p < e && is_digit(*p)) w = w * 10 + static_cast<std::uint64_t>(*p++ - '0');
  return p;
}

// After a value in a container: the cursor on the next value when a comma follows (more
// = true), past the closing byte when it follows (more = false), nullptr otherwise.
inline const char* after_value(const char* p, const char* e, char close, bool& more) {
  p = skip_space(p, e);
  if (p >= e) return nullptr;
  if (*p == ',') {
    more = true;
    p = skip_space(p + 1, e);
    return p < e ? p : nullptr;
  }
  more = false;
  return *p == close ? p + 1 : nullptr;
}

inline std::uint64_t byte_swap(std::uint64_t v) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_bswap64(v);
#else
  std::uint64_t r = 0;
  for (int k = 0; k < 8; ++k) r = (r << 8) | ((v >> (8 * k)) & 0xFF);
  return r;
#endif
}

// The first eight bytes of a key as a big-endian number, zero-padded: keys whose prefixes
// differ are ordered as their prefixes; keys with equal prefixes need a full compare.
// `readable` says whether eight bytes may be read at `s`.
inline std::uint64_t key_prefix(const char* s, std::size_t n, bool readable) {
  if (n == 0) return 0;
  std::uint64_t v = 0;
  if (readable) {
    std::memcpy(&v, s, 8);
    if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
    return n >= 8 ? v : v & (~std::uint64_t{0} << (8 * (8 - n)));
  }
  for (std::size_t k = 0; k < 8; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(s[k]) : 0u);
  return v;
}

inline bool key_bytes_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c < 0 || (c == 0 && a.size() < b.size());
}

// High and low halves of a 64 x 64-bit product.
inline void mul_64(std::uint64_t a, std::uint64_t b, std::uint64_t& hi, std::uint64_t& lo) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  hi = static_cast<std::uint64_t>(p >> 64);
  lo = static_cast<std::uint64_t>(p);
#else
  const std::uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t mid = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
  lo = (mid << 32) | (p00 & 0xFFFFFFFFu);
  hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
#endif
}

// Powers of ten 10^q for q in [kMinPow10, kMaxPow10] as a 128-bit mantissa T with its top
// bit set and a binary exponent e, 10^q ~ T * 2^e. Exact for q >= 0; for q < 0, T is the
// quotient truncated (too small by less than one unit of its last bit).
constexpr int kMinPow10 = -27;  // 5^27 < 2^63: the long division below stays in 64 bits
constexpr int kMaxPow10 = 27;
struct Pow10 {
  std::uint64_t hi;
  std::uint64_t lo;
  int e;
};
struct Pow10Table {
  Pow10 t[kMaxPow10 - kMinPow10 + 1];
  constexpr Pow10Table() : t() {
    for (int q = kMinPow10; q <= kMaxPow10; ++q) {
      std::uint64_t five = 1;
      for (int k = 0; k < (q < 0 ? -q : q); ++k) five *= 5;
      const int bits = 64 - std::countl_zero(five);
      Pow10& x = t[q - kMinPow10];
      if (q >= 0) {
        x.hi = five << (64 - bits);
        x.lo = 0;
        x.e = q + bits - 128;
      } else {
        // floor(2^(127 + bits) / 5^-q), one quotient bit per step.
        std::uint64_t r = 0, qh = 0, ql = 0;
        for (int bit = 127 + bits; bit >= 0; --bit) {
          r = (r << 1) | (bit == 127 + bits ? 1u : 0u);
          qh = (qh << 1) | (ql >> 63);
          ql <<= 1;
          if (r >= five) {
            r -= five;
            ql |= 1;
          }
        }
        x.hi = qh;
        x.lo = ql;
        x.e = q - 127 - bits;
      }
    }
  }
};
constexpr Pow10Table kPow10;

constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The double nearest to w * 10^q (w < 2^64), when it can be had exactly and cheaply: one
// correctly rounded operation on exact operands when w and 10^|q| are both exact doubles,
// else a 128-bit product with the power of ten whose error is bounded, taken only when
// that error cannot change the rounding and the result is a normal double. False
// otherwise (the caller then uses the general conversion).
bool decimal_to_double(std::uint64_t w, int q, double& out) {
#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
  return false;  // double arithmetic may be carried out wider: no single rounding
#endif
  if (w <= (std::uint64_t{1} << 53) && q >= -22 && q <= 22) {
    const double d = static_cast<double>(w);
    out = q < 0 ? d / kExactPow10[-q] : d * kExactPow10[q];
    return true;
  }
  if (w == 0 || q < kMinPow10 || q > kMaxPow10) return false;
  const Pow10& t = kPow10.t[q - kMinPow10];
  const int lz = std::countl_zero(w);
  const std::uint64_t wn = w << lz;
  std::uint64_t h1, l1, h2, l2;
  mul_64(wn, t.hi, h1, l1);
  mul_64(wn, t.lo, h2, l2);
  // The top 128 bits of the 192-bit product; below the exact ones by less than two units
  // of `lo` (the truncated power, the dropped low word).
  const std::uint64_t lo = l1 + h2;
  const std::uint64_t hi = h1 + (lo < l1 ? 1 : 0);
  const int upper = static_cast<int>(hi >> 63);  // the product's top bit is 191 or 190
  const int shift = 9 + upper;
  const std::uint64_t rest = hi & ((std::uint64_t{1} << shift) - 1);
  // Near a tie or a carry the bounded error could decide the rounding: leave it.
  if (rest == 0 || rest == (std::uint64_t{1} << shift) - 1) return false;
  const std::uint64_t m54 = hi >> shift;   // 54 bits: the mantissa and the rounding bit
  std::uint64_t m = (m54 + 1) >> 1;  // not a tie, so the rounding bit alone decides
  int exp2 = shift + 1 + 128 + t.e - lz;
  if (m == (std::uint64_t{1} << 53)) {
    m >>= 1;
    ++exp2;
  }
  const int biased = exp2 + 52 + 1023;
  if (biased <= 0 || biased >= 2047) return false;
  const std::uint64_t bits = (static_cast<std::uint64_t>(biased) << 52) | (m & ((std::uint64_t{1} << 52) - 1));
  std::memcpy(&out, &bits, sizeof out);
  (void)l2;
  return true;
}

}  // namespace

Pos Reader::pos_at(std::size_t p) const {
  Pos pos;
  std::size_t line_start = 0;
  std::uint32_t line = 1;
  const char* b = begin_;
  std::size_t limit = std::min<std::size_t>(p, static_cast<std::size_t>(end_ - begin_));
  if (limit == 0) {
    pos.column = p;
    return pos;
  }
  for (const char* q = static_cast<const char*>(std::memchr(b, '\n', limit)); q != nullptr;
       q = static_cast<const char*>(std::memchr(q + 1, '\n', limit - static_cast<std::size_t>(q + 1 - b)))) {
    ++line;
    line_start = static_cast<std::size_t>(q - b) + 1;
    if (line_start >= limit) break;
  }
  pos.line = line;
  pos.column = p - line_start;
  return pos;
}

Error Reader::err_at(Syntax s, const char* offending) const {
  return Error::syntax(s, pos_at(static_cast<std::size_t>(offending - begin_) + 1));
}
Error Reader::err_eof(Syntax s) const { return Error::syntax(s, pos_at(static_cast<std::size_t>(end_ - begin_))); }
Error Reader::err_here(Syntax s) const { return Error::syntax(s, pos_at(offset())); }

Res<std::string_view> Reader::parse_string() {
  ++cur_;  // opening quote
  const char* start = cur_;
  // Fast path: no escapes, ASCII or valid UTF-8.
  for (;;) {
    cur_ = skip_plain(cur_, end_);
    if (cur_ >= end_) return fail(err_eof(Syntax::EofString));
    unsigned char c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      std::string_view v(start, static_cast<std::size_t>(cur_ - start));
      ++cur_;
      return v;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(cur_, end_);
      if (n == 0) return fail(err_at(Syntax::InvalidCodePoint, cur_));
      cur_ += n;
      continue;
    }
    if (c < 0x20) return fail(err_at(Syntax::ControlInString, cur_));
    return unescape_from(start);  // backslash
  }
}

Res<std::string_view> Reader::unescape_from(const char* start) {
  // Slow path. Unescaping never lengthens a text, so the rest of the input bounds the
  // result: it is built in the reader's scratch buffer (grown once to that bound, plus
  // eight bytes of slack), plain bytes copied eight at a time while they are scanned,
  // then copied into the arena. The cursor lives in a local while bytes are written.
  const char* p = cur_;
  const char* const e = end_;
  const std::size_t bound = static_cast<std::size_t>(e - start) + 8;
  if (scratch_cap_ < bound) {
    scratch_cap_ = std::max(bound, 2 * scratch_cap_);
    scratch_ = std::make_unique_for_overwrite<char[]>(scratch_cap_);
  }
  char* const buf = scratch_.get();
  char* o = buf;
  std::memcpy(o, start, static_cast<std::size_t>(p - start));
  o += p - start;
  for (;;) {
    bool at_stop = false;
    if constexpr (std::endian::native == std::endian::little) {
      while (e - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        std::memcpy(o, &v, 8);
        std::uint64_t m = stop_mask(v);
        if (m == 0) {
          p += 8;
          o += 8;
          continue;
        }
        // The stops of this word. A one-character escape whose two bytes are both in the
        // word is taken from the word itself; the bytes after it are stored again one
        // place lower and the flags of the rest of the word recomputed (a flag may be
        // spurious only above a true one, so only the lowest is used). Anything else
        // leaves the word at its stop.
        int done = 0;  // bytes of the word consumed
        for (;;) {
          const int k = std::countr_zero(m) >> 3;
          o += k - done;
          if (k < 7 && static_cast<unsigned char>(v >> (8 * k)) == '\\') {
            const char r = kUnescape.out[static_cast<unsigned char>(v >> (8 * k + 8))];
            if (r != 0) {
              *o++ = r;
              done = k + 2;
              if (done == 8) break;
              const std::uint64_t rest = v >> (8 * done);
              std::memcpy(o, &rest, 8);
              m = (stop_mask(rest) & (~std::uint64_t{0} >> (8 * done))) << (8 * done);
              if (m == 0) break;
              continue;
            }
          }
          p += k;
          at_stop = true;
          break;
        }
        if (at_stop) break;
        o += 8 - done;
        p += 8;
      }
    }
    if (!at_stop) {
      while (p < e && !kStops.stop[static_cast<unsigned char>(*p)]) *o++ = *p++;
      if (p >= e) {
        cur_ = p;
        return fail(err_eof(Syntax::EofString));
      }
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      ++p;
      if (p >= e) {
        cur_ = p;
        return fail(err_eof(Syntax::EofString));
      }
      const char r = kUnescape.out[static_cast<unsigned char>(*p)];
      if (r != 0) {
        *o++ = r;
        ++p;
        continue;
      }
      if (*p != 'u') {
        cur_ = p;
        return fail(err_at(Syntax::InvalidEscape, p));
      }
    } else if (c == '"') {
      cur_ = p + 1;
      return arena_.copy(std::string_view(buf, static_cast<std::size_t>(o - buf)));
    } else if (c >= 0x80) {
      std::size_t k = utf8_sequence(p, e);
      if (k == 0) {
        cur_ = p;
        return fail(err_at(Syntax::InvalidCodePoint, p));
      }
      std::memcpy(o, p, k);
      o += k;
      p += k;
      continue;
    } else {
      cur_ = p;
      return fail(err_at(Syntax::ControlInString, p));
    }
    cur_ = p + 1;
    auto hex4 = [&](std::uint32_t& out) -> Res<void> {
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        if (cur_ >= end_) return fail(err_eof(Syntax::EofString));
        int h = hex_value(*cur_);
        if (h < 0) return fail(err_at(Syntax::InvalidEscape, cur_));
        v = v * 16 + static_cast<std::uint32_t>(h);
        ++cur_;
      }
      out = v;
      return {};
    };
    std::uint32_t cp = 0;
    KTRY_VOID(hex4(cp));
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(err_here(Syntax::LoneLeadingSurrogate));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (cur_ >= end_) return fail(err_eof(Syntax::EofString));
      if (*cur_ != '\\') return fail(err_at(Syntax::UnexpectedEndOfHexEscape, cur_));
      ++cur_;
      if (cur_ >= end_) return fail(err_eof(Syntax::EofString));
      if (*cur_ != 'u') return fail(err_at(Syntax::UnexpectedEndOfHexEscape, cur_));
      ++cur_;
      std::uint32_t lo = 0;
      KTRY_VOID(hex4(lo));
      if (lo < 0xDC00 || lo > 0xDFFF) return fail(err_here(Syntax::LoneLeadingSurrogate));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
    }
    o += base::put_utf8(cp, o);
    p = cur_;
  }
}

Res<Node> Reader::parse_number() {
  const char* start = cur_;
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
  }
  if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
  const char* digits = cur_;
  if (*cur_ == '0') {
    ++cur_;
    if (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9') return fail(err_at(Syntax::InvalidNumber, cur_));
  } else if (*cur_ >= '1' && *cur_ <= '9') {
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9') ++cur_;
  } else {
    return fail(err_at(Syntax::InvalidNumber, cur_));
  }
  const char* int_end = cur_;
  bool is_float = false;
  if (cur_ < end_ && *cur_ == '.') {
    is_float = true;
    ++cur_;
    if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
    if (*cur_ < '0' || *cur_ > '9') return fail(err_at(Syntax::InvalidNumber, cur_));
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9') ++cur_;
  }
  if (cur_ < end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    is_float = true;
    ++cur_;
    if (cur_ < end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
    if (*cur_ < '0' || *cur_ > '9') return fail(err_at(Syntax::InvalidNumber, cur_));
    while (cur_ < end_ && *cur_ >= '0' && *cur_ <= '9') ++cur_;
  }
  if (!is_float) {
    // Integer literal: exact when it fits, the nearest double otherwise.
    std::size_t nd = static_cast<std::size_t>(int_end - digits);
    if (nd <= 20) {
      // Nineteen digits always fit; only the twentieth needs the overflow check.
      std::uint64_t v = 0;
      bool overflow = false;
      const char* p = digits;
      for (const char* stop = nd > 19 ? digits + 19 : int_end; p < stop; ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
      if (p < int_end) {
        const auto d = static_cast<std::uint64_t>(*p - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          v = v * 10 + d;
        }
      }
      if (!overflow) {
        if (!negative) return Node::uint(v);
        if (v == 0) return Node::real(-0.0);
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          Node n;
          n.kind = Kind::Int;
          n.i = v == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                    ? std::numeric_limits<std::int64_t>::min()
                    : -static_cast<std::int64_t>(v);
          return n;
        }
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(start, cur_, d);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow; only overflow is refused.
    // The decimal exponent of the leading nonzero digit tells which.
    long long int_digits = static_cast<long long>(int_end - digits);
    long long lead = 0;
    const char* q = digits;
    for (; q < int_end && *q == '0'; ++q) {
    }
    if (q < int_end) {
      lead = int_digits - 1 - static_cast<long long>(q - digits);
    } else {
      long long j = 0;
      q = int_end < cur_ && *int_end == '.' ? int_end + 1 : int_end;
      for (; q < cur_ && *q == '0'; ++q) ++j;
      lead = -(j + 1);
    }
    long long exp10 = 0;
    const char* e = int_end;
    while (e < cur_ && *e != 'e' && *e != 'E') ++e;
    if (e < cur_) {
      ++e;
      bool eneg = *e == '-';
      if (*e == '+' || *e == '-') ++e;
      for (; e < cur_; ++e)
        if (exp10 < 1000000000) exp10 = exp10 * 10 + (*e - '0');
      if (eneg) exp10 = -exp10;
    }
    if (lead + exp10 < 0) return Node::real(negative ? -0.0 : 0.0);
    return fail(err_here(Syntax::NumberOutOfRange));
  }
  if (r.ec != std::errc() || r.ptr != cur_) return fail(err_here(Syntax::InvalidNumber));
  if (!std::isfinite(d)) return fail(err_here(Syntax::NumberOutOfRange));
  return Node::real(d);
}

Res<void> Reader::parse_literal(std::string_view word) {
  for (char w : word) {
    if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
    if (*cur_ != w) return fail(err_at(Syntax::ExpectedIdent, cur_));
    ++cur_;
  }
  return {};
}

Res<Found> Reader::scalar() {
  skip_ws();
  if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
  switch (*cur_) {
    case '"': {
      KTRY(auto s, parse_string());
      return Found::str(s);
    }
    case 'n':
      ++cur_;
      KTRY_VOID(parse_literal("ull"));
      return Found::null();
    case 't':
      ++cur_;
      KTRY_VOID(parse_literal("rue"));
      return Found::boolean(true);
    case 'f':
      ++cur_;
      KTRY_VOID(parse_literal("alse"));
      return Found::boolean(false);
    case '[': return Found::seq();
    case '{': return Found::map();
    default:
      if (*cur_ == '-' || (*cur_ >= '0' && *cur_ <= '9')) {
        KTRY(Node n, parse_number());
        if (n.kind == Kind::Uint) return Found::uint(n.u);
        if (n.kind == Kind::Int) return Found::sint(n.i);
        return Found::real(n.f);
      }
      return fail(err_at(Syntax::ExpectedValue, cur_));
  }
}

Res<std::string_view> Reader::string() {
  skip_ws();
  if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
  if (*cur_ != '"') return fail(err_at(Syntax::ExpectedValue, cur_));
  return parse_string();
}

Res<void> Reader::null_literal() {
  skip_ws();
  if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
  if (*cur_ != 'n') return fail(err_at(Syntax::ExpectedValue, cur_));
  ++cur_;
  return parse_literal("ull");
}

Res<void> Reader::open() {
  skip_ws();
  if (depth_ >= kMaxNesting) return fail(err_at(Syntax::RecursionLimit, cur_));
  ++depth_;
  ++cur_;
  return {};
}

Res<bool> Reader::next_element(bool first) {
  skip_ws();
  if (cur_ >= end_) return fail(err_eof(Syntax::EofList));
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    return false;
  }
  if (first) return true;
  if (*cur_ != ',') return fail(err_at(Syntax::ExpectedCommaOrBracket, cur_));
  ++cur_;
  skip_ws();
  if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
  if (*cur_ == ']') return fail(err_at(Syntax::TrailingComma, cur_));
  return true;
}

Res<bool> Reader::next_key(bool first, std::string_view& key) {
  skip_ws();
  if (cur_ >= end_) return fail(err_eof(Syntax::EofObject));
  if (*cur_ == '}') {
    ++cur_;
    --depth_;
    return false;
  }
  if (!first) {
    if (*cur_ != ',') return fail(err_at(Syntax::ExpectedCommaOrBrace, cur_));
    ++cur_;
    skip_ws();
    if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
    if (*cur_ == '}') return fail(err_at(Syntax::TrailingComma, cur_));
  }
  if (*cur_ != '"') return fail(err_at(Syntax::KeyMustBeString, cur_));
  KTRY(key, parse_string());
  return true;
}

Res<void> Reader::colon() {
  skip_ws();
  if (cur_ >= end_) return fail(err_eof(Syntax::EofObject));
  if (*cur_ != ':') return fail(err_at(Syntax::ExpectedColon, cur_));
  ++cur_;
  return {};
}

Res<void> Reader::end_record_array() {
  skip_ws();
  if (cur_ >= end_) return fail(err_eof(Syntax::EofList));
  if (*cur_ == ']') {
    ++cur_;
    --depth_;
    return {};
  }
  if (*cur_ == ',') {
    const char* comma = cur_;
    const char* p = cur_ + 1;
    while (p < end_ && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    if (p < end_ && *p == ']') return fail(err_at(Syntax::TrailingComma, p));
    return fail(err_at(Syntax::TrailingCharacters, comma));
  }
  return fail(err_at(Syntax::ExpectedCommaOrBracket, cur_));
}

Res<void> Reader::finish() {
  skip_ws();
  if (cur_ < end_) return fail(err_at(Syntax::TrailingCharacters, cur_));
  return {};
}

// ---------------------------------------------------------------- fast path of `read`
//
// Every function returns the cursor past what it read, or nullptr when the text is
// refused there; the refusal itself (text and position) is left to `walk`, which reads
// the value again. Anything unusual but valid (escapes, long or extreme numbers) goes
// through the general routines above, so both paths accept the same texts.

template <class T>
void Reader::Pile<T>::grow() {
  const std::size_t cap2 = cap == 0 ? 64 : 2 * cap;
  T* bigger = static_cast<T*>(::operator new(cap2 * sizeof(T)));
  if (size != 0) std::memcpy(static_cast<void*>(bigger), data.get(), size * sizeof(T));
  data.reset(bigger);
  cap = cap2;
}

#if defined(__GNUC__) || defined(__clang__)
#define KERNEL_JSON_INLINE inline __attribute__((always_inline))
#else
#define KERNEL_JSON_INLINE inline
#endif

// Plain strings end on the quick path here; the rest (non-ASCII bytes, escapes,
// refusals) goes out of line.
KERNEL_JSON_INLINE const char* Reader::fast_string(const char* p, std::string_view& out) {
  const char* const start = p + 1;  // past the opening quote
  p = find_stop(start, end_);
  if (p < end_ && *p == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p - start));
    return p + 1;
  }
  return fast_string_rest(start, p, out);
}

const char* Reader::fast_string_rest(const char* start, const char* p, std::string_view& out) {
  for (;;) {
    if (p >= end_) return nullptr;
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out = std::string_view(start, static_cast<std::size_t>(p - start));
      return p + 1;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(p, end_);
      if (n == 0) return nullptr;
      p = find_stop(p + n, end_);
      continue;
    }
    if (c != '\\') return nullptr;  // a control byte
    cur_ = p;
    auto r = unescape_from(start);
    if (!r.ok()) return nullptr;
    out = *r;
    return cur_;
  }
}

const char* Reader::fast_number(const char* p, Node& out) {
  const char* const start = p;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* const digits = p;
  std::uint64_t w = 0;
  if (p < end_ && *p == '0') {
    ++p;
  } else {
    p = read_digits(p, end_, w);
  }
  const std::size_t int_digits = static_cast<std::size_t>(p - digits);
  const bool more = p < end_ && (*p == '.' || *p == 'e' || *p == 'E');
  if (!more && int_digits != 0 && int_digits <= 19 && (p >= end_ || !is_digit(*p))) {
    // An integer of at most nineteen digits: exact in 64 bits.
    if (!negative) {
      out = Node::uint(w);
      return p;
    }
    if (w == 0) {
      out = Node::real(-0.0);
      return p;
    }
    if (w <= std::uint64_t{1} << 63) {
      out.kind = Kind::Int;
      out.i = w == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(w);
      return p;
    }
  } else if (more && int_digits != 0) {
    std::size_t frac_digits = 0;
    bool ok = true;
    if (*p == '.') {
      const char* f = ++p;
      p = read_digits(p, end_, w);
      frac_digits = static_cast<std::size_t>(p - f);
      ok = frac_digits != 0;
    }
    int exp10 = 0;
    if (ok && p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool eneg = p < end_ && *p == '-';
      if (p < end_ && (*p == '-' || *p == '+')) ++p;
      const char* f = p;
      while (p < end_ && is_digit(*p)) {
        if (exp10 < 100000) exp10 = exp10 * 10 + (*p - '0');
        ++p;
      }
      ok = p != f;
      if (eneg) exp10 = -exp10;
    }
    double d;
    if (ok && int_digits + frac_digits <= 19 && decimal_to_double(w, exp10 - static_cast<int>(frac_digits), d)) {
      out = Node::real(negative ? -d : d);
      return p;
    }
  }
  // Everything else (refusals included) the general parser settles.
  cur_ = start;
  auto r = parse_number();
  if (!r.ok()) return nullptr;
  out = *r;
  return cur_;
}

// A value whose first byte is at p (whitespace skipped); containers go to their own
// functions, so the recursion is one call per level.
KERNEL_JSON_INLINE const char* Reader::fast_value(const char* p, Node& out, std::uint32_t room, bool tree) {
  switch (*p) {
    case '"': {
      std::string_view s;
      p = fast_string(p, s);
      out = Node::str(s);
      return p;
    }
    case 't':
      if (end_ - p < 4 || std::memcmp(p, "true", 4) != 0) return nullptr;
      out = Node::boolean(true);
      return p + 4;
    case 'f':
      if (end_ - p < 5 || std::memcmp(p, "false", 5) != 0) return nullptr;
      out = Node::boolean(false);
      return p + 5;
    case 'n':
      if (end_ - p < 4 || std::memcmp(p, "null", 4) != 0) return nullptr;
      out = Node::null();
      return p + 4;
    case '[': return room == 0 ? nullptr : fast_array(p, out, room, tree);
    case '{': return room == 0 ? nullptr : fast_object(p, out, room, tree);
    default:
      if (*p == '-' || is_digit(*p)) return fast_number(p, out);
      return nullptr;
  }
}

const char* Reader::fast_array(const char* p, Node& out, std::uint32_t room, bool tree) {
  p = skip_space(p + 1, end_);
  if (p >= end_) return nullptr;
  if (*p == ']') {
    out = Node::seq({});
    return p + 1;
  }
  const std::size_t base = fast_items_.size;
  for (bool more = true; more;) {
    Node v;
    p = fast_value(p, v, room - 1, tree);
    if (p == nullptr) return nullptr;
    fast_items_.push(v);
    p = after_value(p, end_, ']', more);
    if (p == nullptr) return nullptr;
  }
  const std::size_t n = fast_items_.size - base;
  Node* items = arena_.alloc_array<Node>(n);
  const Node* from = fast_items_.data.get() + base;
  for (std::size_t k = 0; k < n; ++k) items[k] = from[k];
  fast_items_.size = base;
  out = Node::seq({items, n});
  return p;
}

const char* Reader::fast_object(const char* p, Node& out, std::uint32_t room, bool tree) {
  p = skip_space(p + 1, end_);
  if (p >= end_) return nullptr;
  if (*p == '}') {
    out = Node::map({}, tree);
    return p + 1;
  }
  const std::size_t base = fast_members_.size;
  for (bool more = true; more;) {
    if (*p != '"') return nullptr;
    // The member is built in its slot; the slot is found again after the value, whose
    // own members may have moved the pile.
    const std::size_t at = fast_members_.size;
    Keyed& k = fast_members_.add();
    const char* const quote = p;
    p = fast_string(p, k.m.key);
    if (p == nullptr) return nullptr;
    if (tree) {
      // Eight bytes can be read where the key lies in the text (it had no escapes) with
      // eight bytes to spare.
      const char* s = k.m.key.data();
      k.prefix = key_prefix(s, k.m.key.size(), s == quote + 1 && end_ - s >= 8);
    }
    p = skip_space(p, end_);
    if (p >= end_ || *p != ':') return nullptr;
    p = skip_space(p + 1, end_);
    if (p >= end_) return nullptr;
    Node v;
    p = fast_value(p, v, room - 1, tree);
    if (p == nullptr) return nullptr;
    fast_members_.data.get()[at].m.value = v;
    p = after_value(p, end_, '}', more);
    if (p == nullptr) return nullptr;
  }
  Keyed* const ks = fast_members_.data.get() + base;
  std::size_t n = fast_members_.size - base;
  fast_members_.size = base;
  Member* ms = arena_.alloc_array<Member>(n);
  if (!tree) {
    for (std::size_t k = 0; k < n; ++k) ms[k] = ks[k].m;
    out = Node::map({ms, n}, false);
    return p;
  }
  const auto less = [](const Keyed& a, const Keyed& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : key_bytes_less(a.m.key, b.m.key);
  };
  std::size_t i = 1;
  while (i < n && less(ks[i - 1], ks[i])) ++i;
  if (i == n) {  // already in order, so no key repeats
    for (std::size_t k = 0; k < n; ++k) ms[k] = ks[k].m;
    out = Node::map({ms, n}, true);
    return p;
  }
  if (n > 32) {
    for (std::size_t k = 0; k < n; ++k) ms[k] = ks[k].m;
    n = sort_unique_members(ms, n);
    out = Node::map({ms, n}, true);
    return p;
  }
  // A stable insertion sort from the first member out of order; then the last of each
  // run of equal keys is kept.
  for (; i < n; ++i) {
    if (!less(ks[i], ks[i - 1])) continue;
    const Keyed x = ks[i];
    std::size_t j = i;
    for (; j > 0 && less(x, ks[j - 1]); --j) ks[j] = ks[j - 1];
    ks[j] = x;
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (k + 1 < n && ks[k].prefix == ks[k + 1].prefix && ks[k].m.key == ks[k + 1].m.key) continue;
    ms[kept++] = ks[k].m;
  }
  out = Node::map({ms, kept}, true);
  return p;
}

// One state machine for reading and for skipping. The stack of open containers is
// explicit, so nesting costs heap, never call stack.
template <class Sink>
Res<Node> Reader::walk(Sink& sink, bool limited) {
  // The open containers live on the reader's own stacks (kept between calls, so a walk
  // allocates nothing once they have grown); this walk uses the part above `base`. A
  // skipped value keeps one bit per level, since its nesting is not limited.
  Stack<std::vector<Frame>> stack{frames_, frames_.size()};
  Stack<std::vector<bool>> skip_stack{skips_, skips_.size()};  // used when not storing
  Node value;
  bool first = true;
  enum class Next { Value, Element, Member, Got };
  Next next = Next::Value;

  for (;;) {
    switch (next) {
      case Next::Value: {
        skip_ws();
        if (cur_ >= end_) return fail(err_eof(Syntax::EofValue));
        char c = *cur_;
        if (c == '[' || c == '{') {
          if (limited && depth_ >= kMaxNesting) return fail(err_at(Syntax::RecursionLimit, cur_));
          ++depth_;
          ++cur_;
          bool is_map = c == '{';
          if constexpr (Sink::stores) {
            stack.push_back({is_map, is_map ? members_.size() : items_.size(), {}});
          } else {
            skip_stack.push_back(is_map);
          }
          first = true;
          next = is_map ? Next::Member : Next::Element;
          continue;
        }
        if (c == '"') {
          KTRY(auto s, parse_string());
          value = Node::str(s);
        } else if (c == 'n') {
          ++cur_;
          KTRY_VOID(parse_literal("ull"));
          value = Node::null();
        } else if (c == 't') {
          ++cur_;
          KTRY_VOID(parse_literal("rue"));
          value = Node::boolean(true);
        } else if (c == 'f') {
          ++cur_;
          KTRY_VOID(parse_literal("alse"));
          value = Node::boolean(false);
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          KTRY(value, parse_number());
        } else {
          return fail(err_at(Syntax::ExpectedValue, cur_));
        }
        next = Next::Got;
        continue;
      }
      case Next::Got: {
        bool empty;
        bool in_map = false;
        if constexpr (Sink::stores) {
          empty = stack.empty();
          if (!empty) {
            in_map = stack.back().is_map;
            if (in_map)
              members_.push_back(Member{stack.back().key, value});
            else
              items_.push_back(value);
          }
        } else {
          empty = skip_stack.empty();
          if (!empty) in_map = skip_stack.back();
        }
        if (empty) return value;
        first = false;
        next = in_map ? Next::Member : Next::Element;
        continue;
      }
      case Next::Element: {
        KTRY(bool more, next_element(first));
        if (more) {
          next = Next::Value;
          continue;
        }
        if constexpr (Sink::stores) {
          std::size_t start = stack.back().start;
          std::size_t n = items_.size() - start;
          Node* items = arena_.alloc_array<Node>(n);
          for (std::size_t k = 0; k < n; ++k) new (&items[k]) Node(items_[start + k]);
          items_.resize(start);
          stack.pop_back();
          value = Node::seq({items, n});
        } else {
          skip_stack.pop_back();
        }
        next = Next::Got;
        continue;
      }
      case Next::Member: {
        std::string_view key;
        KTRY(bool more, next_key(first, key));
        if (more) {
          KTRY_VOID(colon());
          if constexpr (Sink::stores) stack.back().key = key;
          next = Next::Value;
          continue;
        }
        if constexpr (Sink::stores) {
          std::size_t start = stack.back().start;
          std::size_t n = members_.size() - start;
          Member* ms = arena_.alloc_array<Member>(n);
          for (std::size_t k = 0; k < n; ++k) new (&ms[k]) Member(members_[start + k]);
          members_.resize(start);
          stack.pop_back();
          if (sink.form == Form::Tree) {
            std::size_t count = sort_unique_members(ms, n);
            value = Node::map({ms, count}, true);
          } else {
            value = Node::map({ms, n}, false);
          }
        } else {
          skip_stack.pop_back();
        }
        next = Next::Got;
        continue;
      }
    }
  }
}

Res<void> Reader::skip_value() {
  NoSink sink;
  std::uint32_t saved = depth_;
  auto r = walk(sink, limit_skipped_);
  depth_ = saved;
  if (!r.ok()) return fail(std::move(r).error());
  return {};
}

Res<Node> Reader::read(Form form) {
  const std::uint32_t room = depth_ < kMaxNesting ? kMaxNesting - depth_ : 0;
  const char* const start = cur_;
  Node fast;
  const char* p = skip_space(cur_, end_);
  if (p < end_ && (p = fast_value(p, fast, room, form == Form::Tree)) != nullptr) {
    cur_ = p;
    return fast;
  }
  // Refused: read again by the walk, which tells why and where.
  fast_items_.size = 0;
  fast_members_.size = 0;
  cur_ = start;
  TreeSink sink{form};
  std::uint32_t saved = depth_;
  auto r = walk(sink, /*limited=*/true);
  depth_ = saved;
  if (!r.ok()) {
    items_.clear();
    members_.clear();
  }
  return r;
}

Res<Node> parse(std::string_view text, Arena& arena, Form form) {
  Reader r(text, arena);
  KTRY(Node n, r.read(form));
  KTRY_VOID(r.finish());
  return n;
}

Res<Json> parse_json(std::string_view text) {
  auto arena = std::make_shared<Arena>();
  std::string_view copy = arena->copy(text);
  KTRY(Node n, parse(copy, *arena));
  return Json(std::move(arena), n);
}

}  // namespace kernel::json
