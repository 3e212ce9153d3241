#include "json/write.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace kernel::json {

namespace {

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
    esc['"'] = '"';
    esc['\\'] = '\\';
  }
};
constexpr EscapeTable kEscape;

// The end of the run of bytes written as they are: eight bytes at a time while none of
// them is below 0x20, a quote or a backslash, then byte by byte.
const char* plain_run_end(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t quote = v ^ (kOnes * '"'), slash = v ^ (kOnes * '\\');
    // Each term has a high bit set exactly when some byte is below 0x20, or zero.
    const std::uint64_t hit = ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
    if (hit & kHighs) break;
    p += 8;
  }
  while (p < end && kEscape.esc[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

// Shortest round-trip digits of a finite, nonzero |x|: digits without point, and the
// decimal exponent of the first digit.
struct Digits {
  char d[32];
  int n = 0;
  int exp = 0;
};

Digits shortest_digits(double x) {
  Digits out;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') out.d[out.n++] = *p;
  // exponent
  ++p;
  bool neg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  out.exp = neg ? -e : e;
  return out;
}

// A fixed scratch area for number texts (the float form needs at most 25 bytes).
struct Scratch {
  char d[40];
  std::size_t n = 0;
  void append(const char* p, std::size_t k) {
    std::memcpy(d + n, p, k);
    n += k;
  }
  void append(std::size_t k, char c) {
    std::memset(d + n, c, k);
    n += k;
  }
  Scratch& operator+=(char c) {
    d[n++] = c;
    return *this;
  }
  Scratch& operator+=(const char* s) {
    append(s, std::strlen(s));
    return *this;
  }
};

void append_small_u64(std::uint64_t v, Scratch& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}
void append_small_u64(std::uint64_t v, std::string& out) { append_u64(v, out); }

template <class S>
void append_zeros(int count, S& out) {
  if (count > 0) out.append(static_cast<std::size_t>(count), '0');
}

// Digits laid out without an exponent: 0.000ddd, dd.ddd, or ddd000 (with ".0" when
// `point_zero`).
template <class S>
void positional(const Digits& g, S& out, bool point_zero) {
  int n = g.n, e = g.exp;
  if (e < 0) {
    out += "0.";
    append_zeros(-e - 1, out);
    out.append(g.d, static_cast<std::size_t>(n));
  } else if (e < n - 1) {
    out.append(g.d, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(g.d + e + 1, static_cast<std::size_t>(n - e - 1));
  } else {
    out.append(g.d, static_cast<std::size_t>(n));
    append_zeros(e - n + 1, out);
    if (point_zero) out += ".0";
  }
}

// The float form: the layout by the exponent of the first digit.
template <class S>
void float_form(double x, S& out) {
  if (std::signbit(x)) out += '-';
  if (x == 0) {
    out += "0.0";
    return;
  }
  Digits g = shortest_digits(x);
  if (g.exp >= -5 && g.exp <= 15) {
    positional(g, out, true);
    return;
  }
  out += g.d[0];
  if (g.n > 1) {
    out += '.';
    out.append(g.d + 1, static_cast<std::size_t>(g.n - 1));
  }
  out += 'e';
  out += g.exp < 0 ? '-' : '+';
  append_small_u64(static_cast<std::uint64_t>(g.exp < 0 ? -g.exp : g.exp), out);
}

// Never an exponent; integral values without ".0".
void plain_form(double x, std::string& out) {
  if (std::signbit(x)) out += '-';
  if (x == 0) {
    out += '0';
    return;
  }
  positional(shortest_digits(x), out, false);
}

bool integral_safe(double x) { return std::trunc(x) == x && std::fabs(x) <= static_cast<double>(kMaxSafeInteger); }

using CanonRes = base::Result<void, CanonicalRefusal>;

// Appends into a std::string through a raw pointer: one capacity check per token
// instead of one per byte.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), base_(s.size()) {
    s_.resize(base_ + 256);
    p_ = s_.data() + base_;
    end_ = s_.data() + s_.size();
  }
  ~Out() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void reserve(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
  }
  void put(char c) {
    reserve(1);
    *p_++ = c;
  }
  void put(std::string_view v) {
    reserve(v.size());
    std::memcpy(p_, v.data(), v.size());
    p_ += v.size();
  }
  // Unchecked, after reserve().
  void raw(char c) { *p_++ = c; }
  // Stores eight bytes at the cursor without moving it (room reserved).
  void raw_word(std::uint64_t v) { std::memcpy(p_, &v, 8); }
  void advance(std::size_t n) { p_ += n; }
  void raw(const char* d, std::size_t n) {
    std::memcpy(p_, d, n);
    p_ += n;
  }
 private:
  void grow(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(p_ - s_.data());
    s_.resize(std::max(s_.size() * 2, used + n + 256));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  std::string& s_;
  std::size_t base_;
  char* p_;
  char* end_;
};

// Plain runs are scanned and copied together, eight bytes at a time: each word is stored
// whole and the cursor advances past its plain bytes only, so the bytes after a stop are
// written again by what follows. Needs eight bytes of room past the worst case.
void put_string(std::string_view text, Out& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  // Worst case: every byte becomes \u00xx.
  out.reserve(text.size() * 6 + 2 + 8);
  out.raw('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    if constexpr (std::endian::native == std::endian::little) {
      while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        out.raw_word(v);
        const std::uint64_t quote = v ^ (kOnes * '"'), slash = v ^ (kOnes * '\\');
        const std::uint64_t hit =
            (((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHighs;
        if (hit == 0) {
          out.advance(8);
          p += 8;
          continue;
        }
        // The lowest flag is exact (a flag may be spurious only above a true one).
        const int k = std::countr_zero(hit) >> 3;
        out.advance(static_cast<std::size_t>(k));
        p += k;
        break;
      }
    }
    if constexpr (std::endian::native == std::endian::little) {
      // Fewer than eight bytes left: gathered into one word by loads that stay inside
      // the text, then handled as above.
      if (const auto n = static_cast<std::size_t>(end - p); n > 0 && n < 8) {
        std::uint64_t v;
        if (n >= 4) {
          std::uint32_t lo, hi;
          std::memcpy(&lo, p, 4);
          std::memcpy(&hi, p + n - 4, 4);
          v = lo | (std::uint64_t{hi} << (8 * (n - 4)));
        } else {
          const auto* u = reinterpret_cast<const unsigned char*>(p);
          v = u[0] | (n > 1 ? std::uint64_t{u[1]} << 8 : 0) | (n > 2 ? std::uint64_t{u[2]} << 16 : 0);
        }
        out.raw_word(v);
        const std::uint64_t quote = v ^ (kOnes * '"'), slash = v ^ (kOnes * '\\');
        const std::uint64_t hit = (((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) &
                                  kHighs & (~std::uint64_t{0} >> (64 - 8 * n));
        const std::size_t k = hit == 0 ? n : static_cast<std::size_t>(std::countr_zero(hit) >> 3);
        out.advance(k);
        p += k;
      }
    } else {
      while (p < end && kEscape.esc[static_cast<unsigned char>(*p)] == 0) out.raw(*p++);
    }
    if (p >= end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    char e = kEscape.esc[c];
    out.raw('\\');
    if (e == 'u') {
      out.raw("u00", 3);
      out.raw(kHex[c >> 4]);
      out.raw(kHex[c & 15]);
    } else {
      out.raw(e);
    }
  }
  out.raw('"');
}

void put_u64(std::uint64_t v, Out& out) {
  out.reserve(24);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.raw(buf, static_cast<std::size_t>(r.ptr - buf));
}

void put_i64(std::int64_t v, Out& out) {
  out.reserve(24);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.raw(buf, static_cast<std::size_t>(r.ptr - buf));
}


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
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void append_i64(std::int64_t v, std::string& out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// The same escaping as put_string, appended straight to the string: no scratch room per
// call, so many short strings and a few long ones cost what their bytes cost.
void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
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
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char two[2] = {'\\', e};
      out.append(two, 2);
    }
  }
  out += '"';
}

void write_double(double x, FloatText format, std::string& out) {
  switch (format) {
    case FloatText::Canonical:
      if (integral_safe(x)) {
        if (x == 0) {
          out += '0';
        } else if (x < 0) {
          append_i64(static_cast<std::int64_t>(x), out);
        } else {
          append_u64(static_cast<std::uint64_t>(x), out);
        }
        return;
      }
      float_form(x, out);
      return;
    case FloatText::Json:
      if (!std::isfinite(x)) {
        out += "null";
        return;
      }
      float_form(x, out);
      return;
    case FloatText::Message:
    case FloatText::Plain:
      // Sentences may name a non-finite number; JSON never holds one.
      if (std::isnan(x)) {
        out += "NaN";
      } else if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
      } else if (format == FloatText::Message) {
        float_form(x, out);
      } else {
        plain_form(x, out);
      }
      return;
  }
}

namespace {

// The walk answers false on a refusal, which it leaves in `refusal`; values go up the
// recursion as plain booleans, the refusal text is built once.
bool canonical(const Node& v, std::uint64_t depth, Out& out, CanonRes& refusal) {
  if (depth > kMaxCanonicalDepth) {
    refusal = refuse_depth();
    return false;
  }
  switch (v.kind) {
    case Kind::Null: out.put("null"); return true;
    case Kind::Bool: out.put(v.b ? std::string_view("true") : std::string_view("false")); return true;
    case Kind::Uint:
      if (v.u > kMaxSafeInteger) {
        std::string d;
        append_u64(v.u, d);
        refusal = refuse_integer(d);
        return false;
      }
      put_u64(v.u, out);
      return true;
    case Kind::Int:
      if (v.i < -static_cast<std::int64_t>(kMaxSafeInteger)) {
        std::string d;
        append_i64(v.i, d);
        refusal = refuse_integer(d);
        return false;
      }
      put_i64(v.i, out);
      return true;
    case Kind::Float: {
      if (!std::isfinite(v.f)) {
        std::string m = "number ";
        write_double(v.f, FloatText::Message, m);
        m += " is not finite";
        refusal = base::err(CanonicalRefusal{std::move(m)});
        return false;
      }
      if (integral_safe(v.f)) {
        if (v.f == 0)
          out.put('0');
        else if (v.f < 0)
          put_i64(static_cast<std::int64_t>(v.f), out);
        else
          put_u64(static_cast<std::uint64_t>(v.f), out);
        return true;
      }
      out.reserve(sizeof(Scratch::d));
      Scratch sc;
      float_form(v.f, sc);
      out.raw(sc.d, sc.n);
      return true;
    }
    case Kind::Str: put_string(v.str(), out); return true;
    case Kind::Seq: {
      out.put('[');
      for (std::size_t i = 0; i < v.len; ++i) {
        if (i) out.put(',');
        if (!canonical(v.items[i], depth + 1, out, refusal)) return false;
      }
      out.put(']');
      return true;
    }
    case Kind::Map: {
      out.put('{');
      if (v.sorted) {
        for (std::size_t i = 0; i < v.len; ++i) {
          if (i) out.put(',');
          put_string(v.members[i].key, out);
          out.put(':');
          if (!canonical(v.members[i].value, depth + 1, out, refusal)) return false;
        }
      } else {
        // Order references to the members; the last of a repeated key wins.
        std::vector<const Member*> order;
        order.reserve(v.len);
        for (std::size_t i = 0; i < v.len; ++i) order.push_back(&v.members[i]);
        std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
        bool first = true;
        for (std::size_t i = 0; i < order.size(); ++i) {
          if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
          if (!first) out.put(',');
          first = false;
          put_string(order[i]->key, out);
          out.put(':');
          if (!canonical(order[i]->value, depth + 1, out, refusal)) return false;
        }
      }
      out.put('}');
      return true;
    }
  }
  return true;
}

}  // namespace

CanonRes write_canonical_json(const Node& v, std::uint64_t depth, std::string& out) {
  Out o(out);
  CanonRes refusal;
  canonical(v, depth, o, refusal);
  return refusal;
}

base::Result<std::string, CanonicalRefusal> canonical_json(const Node& value) {
  std::string out;
  KTRY_VOID(write_canonical_json(value, 1, out));
  return out;
}

void write_compact(const Node& v, std::string& out) {
  switch (v.kind) {
    case Kind::Null: out += "null"; return;
    case Kind::Bool: out += v.b ? "true" : "false"; return;
    case Kind::Uint: append_u64(v.u, out); return;
    case Kind::Int: append_i64(v.i, out); return;
    case Kind::Float: write_double(v.f, FloatText::Json, out); return;
    case Kind::Str: write_json_string(v.str(), out); return;
    case Kind::Seq:
      out += '[';
      for (std::size_t i = 0; i < v.len; ++i) {
        if (i) out += ',';
        write_compact(v.items[i], out);
      }
      out += ']';
      return;
    case Kind::Map:
      out += '{';
      for (std::size_t i = 0; i < v.len; ++i) {
        if (i) out += ',';
        write_json_string(v.members[i].key, out);
        out += ':';
        write_compact(v.members[i].value, out);
      }
      out += '}';
      return;
  }
}

}  // namespace kernel::json
