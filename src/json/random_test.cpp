// Randomized comparison of the reader and the writers with plain implementations kept
// here: a recursive-descent reader that decodes byte by byte, a per-byte string escaper
// and a canonical writer whose float digits come from printf. The fast paths (word-wide
// string scans, in-word unescaping, bulk copies, buffer sizing) must give the same
// answers on valid documents, on mutated ones and on random bytes.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/write.hpp"

namespace kernel::json {
namespace {

// ---------------------------------------------------------------- plain model

struct Ref {
  // kind selects which of the fields below holds the value; the others keep their defaults, so
  // same() reads only the field for that kind.
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  // Elements of a sequence, in text order.
  std::vector<Ref> items;
  // Members of a map: in text order with duplicates for the content form, deduplicated and
  // byte-sorted by finish_map for the tree form.
  std::vector<std::pair<std::string, Ref>> members;
};

// Decodes one document byte by byte into a Ref; tree selects the tree form for maps. Each method
// advances p_ past what it accepted and returns false at the first refusal, which may leave the
// Ref partly filled.
class PlainReader {
 public:
  PlainReader(std::string_view t, bool tree) : t_(t), tree_(tree) {}

  // The whole text as one value, or nullopt when the text is not JSON (or nests deeper
  // than 127 levels, or holds a number too large for a double).
  std::optional<Ref> document() {
    Ref v;
    // Depth starts at 0, so the outermost container counts as level 1.
    if (!value(v, 0)) return std::nullopt;
    ws();
    // Any byte left after the value and its trailing whitespace makes the whole text invalid.
    if (p_ != t_.size()) return std::nullopt;
    return v;
  }

 private:
  bool at(char c) const { return p_ < t_.size() && t_[p_] == c; }
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  // substr clamps at the end of text, so a cut-off word such as "tru" compares unequal instead of
  // reading past the end.
  bool word(const char* w) {
    const std::size_t n = std::strlen(w);
    if (t_.substr(p_, n) != w) return false;
    p_ += n;
    return true;
  }
  bool value(Ref& out, int depth) {
    ws();
    if (p_ >= t_.size()) return false;
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      // The k-th nested container checks k against 127: 127 '[' in a row are read, and the 128th
      // is refused.
      if (depth + 1 > 127) return false;
      ++p_;
      return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
    }
    if (c == '"') {
      out.kind = Kind::Str;
      return string(out.s);
    }
    // The comma expression sets the fields only after the word matched, and then yields true.
    if (c == 't') return word("true") && (out.kind = Kind::Bool, out.b = true, true);
    if (c == 'f') return word("false") && (out.kind = Kind::Bool, out.b = false, true);
    if (c == 'n') return word("null") && (out.kind = Kind::Null, true);
    return number(out);
  }
  bool array(Ref& out, int depth) {
    out.kind = Kind::Seq;
    ws();
    // An empty array returns at once. Otherwise each element is read before looking for ',' or
    // ']', so "[1,]" fails in value() on the ']'.
    if (at(']')) return ++p_, true;
    for (;;) {
      // The element is created in place first, so nested values are built straight into the
      // vector.
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      ws();
      if (at(']')) return ++p_, true;
      if (!at(',')) return false;
      ++p_;
    }
  }
  bool object(Ref& out, int depth) {
    out.kind = Kind::Map;
    ws();
    if (at('}')) return ++p_, finish_map(out), true;
    for (;;) {
      ws();
      std::string key;
      // Keys must be strings; at('"') guards string(), which skips the opening byte without
      // checking it.
      if (!at('"') || !string(key)) return false;
      ws();
      if (!at(':')) return false;
      ++p_;
      Ref v;
      if (!value(v, depth)) return false;
      out.members.emplace_back(std::move(key), std::move(v));
      ws();
      if (at('}')) return ++p_, finish_map(out), true;
      if (!at(',')) return false;
      ++p_;
    }
  }
  // Tree form: keys once, the last one met wins, in byte order.
  void finish_map(Ref& m) const {
    // In the content form, members stay as read, duplicates included.
    if (!tree_) return;
    std::vector<std::pair<std::string, Ref>> kept;
    // A member is kept only if no later member has the same key, so {"a":1,"a":2} keeps just the
    // 2.
    for (std::size_t i = 0; i < m.members.size(); ++i) {
      bool later = false;
      for (std::size_t j = i + 1; j < m.members.size(); ++j) later = later || m.members[j].first == m.members[i].first;
      if (!later) kept.push_back(m.members[i]);
    }
    // Orders by memcmp on the common prefix, then shorter first: "a" < "ab" < "b". memcmp compares
    // bytes as unsigned, so bytes above 0x7F sort after ASCII.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return std::memcmp(a.first.data(), b.first.data(), std::min(a.first.size(), b.first.size())) < 0 ||
             (std::memcmp(a.first.data(), b.first.data(), std::min(a.first.size(), b.first.size())) == 0 &&
              a.first.size() < b.first.size());
    });
    m.members = std::move(kept);
  }
  // Encodes a code point the caller has checked: up to 0x7F in one byte, up to 0x7FF in two, up to
  // 0xFFFF in three, above that in four; 0x100 gives C4 80.
  static void put_utf8(std::uint32_t cp, std::string& o) {
    if (cp < 0x80) {
      o += static_cast<char>(cp);
    } else if (cp < 0x800) {
      o += static_cast<char>(0xC0 | (cp >> 6));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      o += static_cast<char>(0xE0 | (cp >> 12));
      o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      o += static_cast<char>(0xF0 | (cp >> 18));
      o += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      o += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four hex digits of either case, most significant first; fails at end of text or
  // on a non-hex byte, which is still consumed.
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ >= t_.size()) return false;
      const char c = t_[p_++];
      int h = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (h < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }
  // Decodes one UTF-8 character the long way and checks it is the shortest form of a
  // scalar value.
  bool utf8(std::string& o) {
    // The lead byte decides the length. ASCII and continuation bytes (80–BF) give n = 0 and fail,
    // as do bytes F8 and above or a sequence running past the end.
    const auto b0 = static_cast<unsigned char>(t_[p_]);
    int n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || b0 >= 0xF8 || p_ + n > t_.size()) return false;
    // Keeps the lead byte's payload bits: the mask 0xFF >> (n+1) is 0x1F for two bytes, 0x0F for
    // three and 0x07 for four.
    std::uint32_t cp = b0 & (0xFF >> (n + 1));
    for (int k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(t_[p_ + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point each length may encode; C0 80 decodes to 0, which is below 0x80, so
    // it is refused as overlong. Surrogates and values past 0x10FFFF are refused as well.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Valid sequences are copied as they stand, not re-encoded.
    o.append(t_.substr(p_, n));
    p_ += n;
    return true;
  }
  bool string(std::string& o) {
    ++p_;
    for (;;) {
      if (p_ >= t_.size()) return false;
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') return ++p_, true;
      // Raw bytes below 0x20 must appear escaped inside JSON strings.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8(o)) return false;
        continue;
      }
      if (c != '\\') {
        o += static_cast<char>(c);
        ++p_;
        continue;
      }
      if (++p_ >= t_.size()) return false;
      const char e = t_[p_++];
      switch (e) {
        case '"': o += '"'; break;
        case '\\': o += '\\'; break;
        case '/': o += '/'; break;
        case 'b': o += '\b'; break;
        case 'f': o += '\f'; break;
        case 'n': o += '\n'; break;
        case 'r': o += '\r'; break;
        case 't': o += '\t'; break;
        case 'u': {
          std::uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (!word("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            // Joins the pair into one code point: D801 DC37 gives 0x10000 + (0x1 << 10) + 0x37 =
            // 0x10437.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(cp, o);
          break;
        }
        default: return false;
      }
    }
  }
  // Checks the JSON number grammar first, then picks the kind: an exact Uint or Int when there is
  // no fraction or exponent and the value fits, and a Float otherwise.
  bool number(Ref& out) {
    const std::size_t start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    auto digit = [&] { return p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9'; };
    if (!digit()) return false;
    // A leading zero ends the integer part; in "01" the second digit is left unread, so whatever
    // reads next refuses it.
    if (t_[p_] == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    // Marks where the integer digits stop, so they can be sliced out for the exact path.
    const std::size_t int_end = p_;
    bool is_float = false;
    if (at('.')) {
      is_float = true;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    const std::string text(t_.substr(start, p_ - start));
    if (!is_float) {
      // Exact when the magnitude fits 64 bits (negative: down to -2^63).
      const std::string digits = text.substr(negative ? 1 : 0, int_end - start - (negative ? 1 : 0));
      // 128-bit arithmetic lets a 20-digit value be tested against 2^64 − 1 without wrapping; more
      // than 20 digits cannot fit. "18446744073709551616" has 20 digits but exceeds the maximum,
      // so it becomes a Float.
      unsigned __int128 v = 0;
      bool fits = digits.size() <= 20;
      for (char d : digits) {
        if (!fits) break;
        v = v * 10 + static_cast<unsigned>(d - '0');
        fits = v <= std::numeric_limits<std::uint64_t>::max();
      }
      if (fits && !negative) {
        out.kind = Kind::Uint;
        out.u = static_cast<std::uint64_t>(v);
        return true;
      }
      // Negative values need 1 ≤ v ≤ 2^63: "-9223372036854775808" is an Int,
      // "-9223372036854775809" falls through to Float, and "-0" (v = 0) becomes the Float -0.0.
      if (fits && negative && v > 0 && v <= (static_cast<unsigned __int128>(1) << 63)) {
        out.kind = Kind::Int;
        out.i = static_cast<std::int64_t>(-static_cast<__int128>(v));
        return true;
      }
    }
    errno = 0;
    const double d = std::strtod(text.c_str(), nullptr);
    // Only overflow to infinity is refused; underflowing texts keep whatever strtod returns.
    if (std::isinf(d)) return false;
    out.kind = Kind::Float;
    out.f = d;
    return true;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  bool tree_;
};

void plain_escape(std::string_view s, std::string& o) {
  static const char* hex = "0123456789abcdef";
  o += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\b': o += "\\b"; break;
      case '\t': o += "\\t"; break;
      case '\n': o += "\\n"; break;
      case '\f': o += "\\f"; break;
      case '\r': o += "\\r"; break;
      default:
        if (c < 0x20) {
          o += "\\u00";
          o += hex[c >> 4];
          o += hex[c & 15];
        } else {
          o += ch;
        }
    }
  }
  o += '"';
}

// The shortest %.Ne text that reads back as x (x finite, nonzero): its digits and the
// exponent of the first one.
void plain_digits(double x, std::string& digits, int& exp) {
  char buf[64];
  // Tries 1 to 17 significant digits and stops at the first that reads back exactly. 17 digits
  // always round-trip a double, so buf holds a usable text even without a break. For 0.1,
  // precision 0 prints "1e-01", which already reads back.
  for (int prec = 0; prec < 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec, std::fabs(x));
    if (std::strtod(buf, nullptr) == std::fabs(x)) break;
  }
  digits.clear();
  const char* p = buf;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  // The text after 'e' is the signed exponent: "1.5e+02" gives digits "15" and exp 2. Trailing
  // zeros of the digits are then dropped.
  exp = std::atoi(p + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

// Fixed layout for exponents −5 to 15, scientific otherwise. 1.5 gives "1.5"; 0.001 (digits "1", e
// = −3) gives "0." + "00" + "1"; 100 (e = 2, n = 1) gives "100.0"; 1e16 gives "1e+16"; 1.5e-7
// gives "1.5e-7".
std::string plain_float(double x) {
  std::string o = std::signbit(x) ? "-" : "";
  // Zero keeps its sign: -0.0 gives "-0.0".
  if (x == 0) return o + "0.0";
  std::string d;
  int e;
  plain_digits(x, d, e);
  const int n = static_cast<int>(d.size());
  if (e >= -5 && e <= 15) {
    if (e < 0) return o + "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + d;
    if (e < n - 1) return o + d.substr(0, static_cast<std::size_t>(e + 1)) + "." + d.substr(static_cast<std::size_t>(e + 1));
    return o + d + std::string(static_cast<std::size_t>(e - n + 1), '0') + ".0";
  }
  o += d[0];
  if (n > 1) o += "." + d.substr(1);
  return o + "e" + (e < 0 ? "-" : "+") + std::to_string(e < 0 ? -e : e);
}

// This is 2^53 − 1, the largest integer up to which doubles hold every integer exactly; the
// canonical model refuses integers beyond it in either sign.
constexpr double kSafe = 9007199254740991.0;

// Canonical text of a model value; nullopt where the writer must refuse.
std::optional<std::string> plain_canonical(const Ref& v, int depth) {
  // The top level is depth 1, so up to 128 nested levels are written, and more are refused.
  if (depth > 128) return std::nullopt;
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.b ? "true" : "false";
    case Kind::Uint:
      if (v.u > 9007199254740991ull) return std::nullopt;
      return std::to_string(v.u);
    case Kind::Int:
      if (v.i < -9007199254740991ll) return std::nullopt;
      return std::to_string(v.i);
    case Kind::Float:
      if (!std::isfinite(v.f)) return std::nullopt;
      // Integral floats within the safe range print without a fraction, so 3.0 gives "3". The v.f
      // == 0 test turns -0.0 into "0".
      if (std::trunc(v.f) == v.f && std::fabs(v.f) <= kSafe) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", v.f == 0 ? 0.0 : v.f);
        return std::string(buf);
      }
      return plain_float(v.f);
    case Kind::Str: {
      std::string o;
      plain_escape(v.s, o);
      return o;
    }
    case Kind::Seq: {
      std::string o = "[";
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        auto t = plain_canonical(v.items[k], depth + 1);
        if (!t) return std::nullopt;
        o += (k ? "," : "") + *t;
      }
      return o + "]";
    }
    case Kind::Map: {
      std::string o = "{";
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        // The value is produced before the key is escaped, so a refused value ends the map without
        // writing more. Members go out in held order; callers hand in tree-form models, which are
        // already sorted.
        auto t = plain_canonical(v.members[k].second, depth + 1);
        if (!t) return std::nullopt;
        if (k) o += ',';
        plain_escape(v.members[k].first, o);
        o += ':' + *t;
      }
      return o + "}";
    }
  }
  return std::nullopt;
}

// Compact text as held: floats always in the float form, non-finite as null.
std::string plain_compact(const Ref& v) {
  switch (v.kind) {
    // Unlike the canonical form, integral floats keep the float layout (3.0 gives "3.0"), and
    // integers are written at any size.
    case Kind::Float: return std::isfinite(v.f) ? plain_float(v.f) : "null";
    case Kind::Seq: {
      std::string o = "[";
      for (std::size_t k = 0; k < v.items.size(); ++k) o += (k ? "," : "") + plain_compact(v.items[k]);
      return o + "]";
    }
    case Kind::Map: {
      std::string o = "{";
      for (std::size_t k = 0; k < v.members.size(); ++k) {
        if (k) o += ',';
        plain_escape(v.members[k].first, o);
        o += ':' + plain_compact(v.members[k].second);
      }
      return o + "}";
    }
    case Kind::Uint: return std::to_string(v.u);
    case Kind::Int: return std::to_string(v.i);
    // Only Null, Bool and Str reach here, and plain_canonical never refuses those kinds, so the
    // dereference always has a value.
    default: return *plain_canonical(v, 1);  // null, booleans, strings
  }
}

// A node equals the model: same kinds, same bytes, same members in held order.
::testing::AssertionResult same(const Node& n, const Ref& r) {
  if (n.kind != r.kind) return ::testing::AssertionFailure() << "kind " << int(n.kind) << " vs " << int(r.kind);
  switch (r.kind) {
    case Kind::Null: return ::testing::AssertionSuccess();
    case Kind::Bool: return n.b == r.b ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "bool";
    case Kind::Uint: return n.u == r.u ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << n.u << " vs " << r.u;
    case Kind::Int: return n.i == r.i ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << n.i << " vs " << r.i;
    case Kind::Float:
      // Bitwise comparison, so -0.0 differs from 0.0.
      if (std::memcmp(&n.f, &r.f, sizeof(double)) == 0) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << plain_float(n.f) << " vs " << plain_float(r.f);
    case Kind::Str:
      return n.str() == r.s ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "string " << r.s;
    case Kind::Seq:
      // len is compared as the element count here and as the member count for maps below.
      if (n.len != r.items.size()) return ::testing::AssertionFailure() << "length";
      for (std::size_t k = 0; k < n.len; ++k) {
        auto a = same(n.items[k], r.items[k]);
        if (!a) return a;
      }
      return ::testing::AssertionSuccess();
    case Kind::Map:
      if (n.len != r.members.size()) return ::testing::AssertionFailure() << "member count";
      for (std::size_t k = 0; k < n.len; ++k) {
        if (n.members[k].key != r.members[k].first) return ::testing::AssertionFailure() << "key " << r.members[k].first;
        auto a = same(n.members[k].value, r.members[k].second);
        if (!a) return a;
      }
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure();
}

// ---------------------------------------------------------------- generators

class Gen {
 public:
  // Every random choice comes from this one generator, so the same seed and the same order of
  // calls reproduce a test's inputs exactly.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Uniform over 0 to n − 1; n must be at least 1.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  void space(std::string& o) {
    static const char ws[] = {' ', '\n', '\r', '\t'};
    // Four times in five this adds nothing; otherwise it adds zero to three whitespace bytes.
    if (chance(80)) return;
    for (std::size_t k = below(4); k-- > 0;) o += ws[below(4)];
  }
  // String contents: runs of plain ASCII (long ones cross words), escapes of every kind,
  // raw multi-byte characters.
  void string_body(std::string& o) {
    // Usually up to five parts, but one time in six up to 39, so long strings occur.
    const std::size_t parts = below(6) == 0 ? below(40) : below(6);
    for (std::size_t k = 0; k < parts; ++k) {
      switch (below(9)) {
        case 0:
        case 1: {
          const std::size_t n = below(3) == 0 ? below(70) : below(9);
          for (std::size_t j = 0; j < n; ++j) {
            const char c = static_cast<char>(' ' + below(95));
            // Quote and backslash are replaced by 'q', so these runs never need escaping.
            o += c == '"' || c == '\\' ? 'q' : c;
          }
          break;
        }
        case 2: {
          static const char* one[] = {"\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t"};
          o += one[below(8)];
          break;
        }
        case 3: {
          char buf[8];
          // A quarter of these escapes are control characters and the rest lie below the surrogate
          // range, so this case never makes a lone surrogate.
          const unsigned cp = below(4) == 0 ? static_cast<unsigned>(below(0x20)) : static_cast<unsigned>(below(0xD800));
          std::snprintf(buf, sizeof buf, below(2) ? "\\u%04x" : "\\u%04X", cp);
          o += buf;
          break;
        }
        case 4: {
          char buf[16];
          // A leading surrogate always followed by a trailing one, so the pair is always valid.
          std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + static_cast<unsigned>(below(0x400)),
                        0xDC00 + static_cast<unsigned>(below(0x400)));
          o += buf;
          break;
        }
        case 5: o += "\xC3\xA9"; break;
        case 6: o += below(2) ? "\xE5\xAD\x97" : "\xEF\xBF\xBF"; break;
        case 7: o += below(2) ? "\xF0\x9F\x98\x80" : "\xF4\x8F\xBF\xBF"; break;
        default: o += static_cast<char>('a' + below(26));
      }
    }
  }
  void key(std::string& o) {
    o += '"';
    // Single letters a to f make duplicate keys and shared prefixes likely, which exercises
    // last-wins and the sort order of the tree form.
    if (chance(70)) o += static_cast<char>('a' + below(6));  // repeats and shared prefixes
    if (chance(30)) string_body(o);
    o += '"';
  }
  void number(std::string& o) {
    // Boundary texts around the safe-integer, 64-bit and double limits, including some the model
    // refuses, such as "1e309" and "-1e400".
    static const char* fixed[] = {"0", "-0", "9007199254740991", "9007199254740992", "-9007199254740991",
                                  "-9007199254740992", "18446744073709551615", "18446744073709551616",
                                  "-9223372036854775808", "-9223372036854775809", "1e308", "1.7976931348623157e308",
                                  "1e309", "-1e400", "4.9e-324", "2.5e-324", "1e-310", "2.2250738585072014e-308",
                                  "1e-400", "-1e-400", "0.1", "1E+2", "1e-5", "1e-7", "123456789012345678901234",
                                  "0.30000000000000004", "1e16", "1e15", "100000000000000000000.5"};
    if (chance(30)) {
      o += fixed[below(std::size(fixed))];
      return;
    }
    if (chance(30)) o += '-';
    // Usually one to four integer digits, otherwise up to 22, so some exceed 64 bits; a part with
    // more than one digit never starts with 0.
    const std::size_t int_digits = 1 + below(below(2) ? 4 : 22);
    o += static_cast<char>(int_digits == 1 ? '0' + below(10) : '1' + below(9));
    for (std::size_t k = 1; k < int_digits; ++k) o += static_cast<char>('0' + below(10));
    if (chance(40)) {
      o += '.';
      for (std::size_t k = 1 + below(18); k-- > 0;) o += static_cast<char>('0' + below(10));
    }
    if (chance(25)) {
      o += "eE"[below(2)];
      if (chance(60)) o += "+-"[below(2)];
      o += std::to_string(below(below(4) == 0 ? 400 : 30));
    }
  }
  void value(std::string& o, int depth, int max_depth) {
    space(o);
    // At max_depth only scalars (picks 4 to 7) are chosen, which bounds the nesting.
    const std::size_t pick = depth >= max_depth ? 4 + below(4) : below(8);
    switch (pick) {
      case 0:
      case 1: {
        o += '[';
        const std::size_t n = below(5);
        space(o);
        for (std::size_t k = 0; k < n; ++k) {
          if (k) o += ',';
          // Commas go only between elements, so the structure always follows the grammar; refusals
          // can still come from number ranges.
          value(o, depth + 1, max_depth);
        }
        space(o);
        o += ']';
        break;
      }
      case 2:
      case 3: {
        o += '{';
        const std::size_t n = below(6);
        space(o);
        for (std::size_t k = 0; k < n; ++k) {
          if (k) o += ',';
          space(o);
          key(o);
          space(o);
          o += ':';
          value(o, depth + 1, max_depth);
        }
        space(o);
        o += '}';
        break;
      }
      case 4: o += '"'; string_body(o); o += '"'; break;
      case 5: number(o); break;
      case 6: o += below(2) ? "true" : "false"; break;
      default: o += "null";
    }
    space(o);
  }
  // A chain of containers around one value, for the nesting limits of both reader and writer.
  std::string deep(std::size_t levels) {
    std::string o;
    // Each level opens either an array or an object with the key k.
    for (std::size_t k = 0; k < levels; ++k) o += below(2) ? "[" : "{\"k\":";
    std::string inner;
    value(inner, 0, 1);
    o += inner;
    for (std::size_t k = levels; k-- > 0;) o += o[k] == '[' ? "]" : "}";
    return o;
  }
  void mutate(std::string& s) {
    static const char alphabet[] = "[]{}\",:\\-+.eE0123456789 \ntruefalsn";
    for (std::size_t m = 1 + below(3); m-- > 0;) {
      const std::size_t at = s.empty() ? 0 : below(s.size());
      // sizeof alphabet − 1 leaves out the terminating NUL. Seven times in ten the byte has
      // meaning in JSON; otherwise it may be any byte.
      const char c = chance(70) ? alphabet[below(sizeof alphabet - 1)] : static_cast<char>(below(256));
      switch (below(4)) {
        case 0: if (!s.empty()) s[at] = c; break;
        case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 2: if (!s.empty()) s.erase(at, 1); break;
        default: s.resize(at);
      }
    }
  }
  std::string bytes(std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Runs one text through the reader (both forms) and the writers, against the model.
void check_text(const std::string& text) {
  SCOPED_TRACE(::testing::Message() << "text: " << text);
  for (const bool tree : {true, false}) {
    Arena arena;
    // The model is read in the matching form, so map members compare in the same order.
    auto got = parse(text, arena, tree ? Form::Tree : Form::Content);
    const auto want = PlainReader(text, tree).document();
    // Acceptance must agree exactly; on a mismatch the reader's refusal text is shown.
    ASSERT_EQ(got.ok(), want.has_value()) << (got.ok() ? "accepted" : got.error().text());
    if (!got.ok()) {
      // Every refusal is positioned within the text.
      ASSERT_TRUE(got.error().located()) << got.error().text();
      // The bound allows a column one past the text length.
      ASSERT_LE(got.error().pos()->column, text.size() + 1);
      continue;
    }
    ASSERT_TRUE(same(*got, *want));
    std::string compact;
    write_compact(*got, compact);
    ASSERT_EQ(compact, plain_compact(*want));
    auto canon = canonical_json(*got);
    Ref sorted = *want;
    // The canonical writer sorts map keys itself, so the content-form model is replaced by the
    // tree-form model before comparing.
    if (!tree) sorted = *PlainReader(text, true).document();  // the writer orders maps itself
    const auto plain = plain_canonical(sorted, 1);
    ASSERT_EQ(canon.ok(), plain.has_value()) << (canon.ok() ? *canon : canon.error().message);
    if (canon.ok()) {
      ASSERT_EQ(*canon, *plain);
    }
    // Appending to text already in the buffer keeps it.
    std::string appended = "prefix";
    // Must append after existing contents and succeed or fail exactly as canonical_json does.
    const bool again = write_canonical_json(*got, 1, appended).ok();
    ASSERT_EQ(again, canon.ok());
    if (again) {
      ASSERT_EQ(appended, "prefix" + *canon);
    }
  }
}

TEST(JsonRandom, ValidDocumentsReadAndWriteAsThePlainModel) {
  Gen g(20261214);
  // 4000 documents that follow the grammar, nested at most one to six levels.
  for (int k = 0; k < 4000; ++k) {
    std::string text;
    g.value(text, 0, 1 + static_cast<int>(g.below(6)));
    check_text(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(JsonRandom, MutatedDocumentsAndRandomBytesAreJudgedAsThePlainModel) {
  Gen g(7);
  for (int k = 0; k < 6000; ++k) {
    std::string text;
    // One text in five is random bytes, up to 47 of them; the rest are generated documents with
    // one to three edits.
    if (k % 5 == 0) {
      text = g.bytes(g.below(48));
    } else {
      g.value(text, 0, 1 + static_cast<int>(g.below(4)));
      g.mutate(text);
    }
    check_text(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(JsonRandom, NestingLimitsOfReaderAndWriter) {
  Gen g(3);
  // Levels around both model limits: 127 in PlainReader and 128 in plain_canonical.
  for (const std::size_t levels : {1u, 2u, 126u, 127u, 128u, 129u, 300u}) {
    for (int k = 0; k < 20; ++k) check_text(g.deep(levels));
  }
}

// Documents far larger than the writers' first buffer: many random values in one array,
// and one long string with escapes spread through it.
TEST(JsonRandom, LongDocumentsAsThePlainModel) {
  Gen g(5);
  std::string text = "[";
  // Grows an array of about 300000 bytes from values that both read and write canonically.
  while (text.size() < 300000) {
    std::string one;
    g.value(one, 0, 3);
    Arena arena;
    auto read = parse(one, arena);
    // The generator also makes values to refuse; the document keeps only written ones.
    if (!read.ok() || !canonical_json(*read).ok()) continue;
    if (text.size() > 1) text += ',';
    text += one;
  }
  text += ']';
  check_text(text);
  Arena arena;
  auto whole = parse(text, arena);
  ASSERT_TRUE(whole.ok() && canonical_json(*whole).ok());
  std::string long_string = "\"";
  // Every hundredth piece holds escapes, so escapes occur at many offsets along the long string.
  for (int k = 0; k < 20000; ++k) long_string += k % 100 == 0 ? "\\n\\\"\\u0001" : "abcdefgh";
  long_string += '"';
  check_text("[" + long_string + ",{\"k\":" + long_string + "}]");
}

// Floats in decimal form, as JSON texts, against the library conversion: short and long
// mantissas (up to the nineteen digits read exactly, and past them), exponents around
// the exactly representable powers of ten and beyond, the shortest and longer forms of
// random doubles, and decimal halfway points between neighbouring doubles.
TEST(JsonRandom, DecimalFloatsReadAsTheLibraryConversion) {
  Gen g(29);
  // from_chars gives the expected double, and every generated text must be consumed whole by it.
  const auto check = [](const std::string& text) {
    double want = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    Arena arena;
    auto got = parse(text, arena);
    // Out-of-range or infinite expected values are skipped; the reader's result for them is not
    // compared here.
    if (r.ec != std::errc() || !std::isfinite(want)) return;  // out of range: the reader's own rules
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
    ASSERT_EQ(got->kind, Kind::Float) << text;
    // Compared bit by bit, so the sign of zero must match too.
    ASSERT_EQ(std::memcmp(&got->f, &want, sizeof want), 0) << text << ": " << plain_float(got->f) << " vs " << plain_float(want);
  };
  for (const char* text : {"9007199254740993.0", "9007199254740995e0", "-9007199254740993.0", "1.7976931348623157e308",
                           "2.2250738585072014e-308", "4.9e-324", "0.1", "0.30000000000000004", "1.5", "0.0", "-0.0",
                           "0.0e30", "123456789012345678.9", "1844674407370955161.5", "9999999999999999999.0",
                           "1e22", "1e23", "1.0e-22", "1e-23", "8.98846567431158e307", "5e-324", "1.00000000000000011102230246251565404236316680908203125"}) {
    check(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
  for (int k = 0; k < 200000; ++k) {
    std::string text;
    if (g.chance(40)) {
      // A random double in one of its printed forms.
      std::uint64_t bits = 0;
      for (int j = 0; j < 4; ++j) bits = (bits << 16) | g.below(65536);
      double x;
      std::memcpy(&x, &bits, sizeof x);
      if (!std::isfinite(x)) continue;
      int e2 = 0;
      // Seven times in ten the mantissa is kept and the exponent replaced by one from −80 to 79,
      // so ordinary magnitudes dominate.
      if (g.chance(70)) x = std::ldexp(std::frexp(x, &e2), static_cast<int>(g.below(160)) - 80);  // common magnitudes
      static const char* forms[] = {"%.17g", "%.16g", "%.15g", "%.17e", "%.19g", "%.6f"};
      char buf[512];
      std::snprintf(buf, sizeof buf, forms[g.below(std::size(forms))], x);
      text = buf;
      // "%.17g" of 5.0 prints "5", so ".0" is added to keep the text a float.
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
    } else if (g.chance(20)) {
      // The decimal midpoint of two neighbouring doubles, to 17..21 significant digits.
      const double x = std::ldexp(static_cast<double>(g.below(std::size_t{1} << 52) | (std::size_t{1} << 52)), static_cast<int>(g.below(120)) - 112);
      const double y = std::nextafter(x, 1e308);
      char buf[128];
      std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(16 + g.below(5)), x / 2 + y / 2);
      text = buf;
    } else {
      if (g.chance(30)) text += '-';
      // Up to 21 integer digits and up to 30 fraction digits, past the 19 that are read exactly.
      const std::size_t int_digits = 1 + g.below(g.chance(50) ? 3 : 21);
      text += static_cast<char>(int_digits == 1 ? '0' + g.below(10) : '1' + g.below(9));
      for (std::size_t j = 1; j < int_digits; ++j) text += static_cast<char>('0' + g.below(10));
      const bool dot = g.chance(80);
      if (dot) {
        text += '.';
        for (std::size_t j = 1 + g.below(g.chance(70) ? 19 : 30); j-- > 0;) text += static_cast<char>('0' + g.below(10));
      }
      // A text without a dot always gets an exponent; otherwise it would read as an integer and
      // fail the Float check.
      if (!dot || g.chance(40)) {
        text += "eE"[g.below(2)];
        if (g.chance(50)) text += "+-"[g.below(2)];
        text += std::to_string(g.below(g.chance(80) ? 40 : 400));
      }
    }
    check(text);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A plain tree (built through the builder, floats from random bit patterns) written
// canonically and compactly, against the model.
TEST(JsonRandom, BuiltTreesWithArbitraryFloatsAndBytes) {
  Gen g(11);
  for (int k = 0; k < 20000; ++k) {
    Builder b;
    Ref r;
    Node n;
    switch (g.below(4)) {
      case 0: {
        std::uint64_t bits = 0;
        for (int j = 0; j < 4; ++j) bits = (bits << 16) | g.below(65536);
        double x;
        std::memcpy(&x, &bits, sizeof x);
        // fmod keeps the sign and bounds the magnitude below 2e16, so integral floats fall on both
        // sides of kSafe.
        if (g.chance(20)) x = std::trunc(std::fmod(x, 2e16));  // integral values around the safe range
        r.kind = Kind::Float;
        r.f = x;
        n = b.real(x);
        break;
      }
      case 1: {
        // Either below 2^54, so across the canonical limit, or two 31-bit pieces placed high and
        // low, giving values up to about 2^64.
        const std::uint64_t v = g.below(2) ? g.below(std::size_t{1} << 54) : (std::uint64_t{g.below(1u << 31)} << 33) | g.below(1u << 31);
        r.kind = Kind::Uint;
        r.u = v;
        n = b.uint(v);
        break;
      }
      case 2: {
        // Always negative, from −1 down to −2^54.
        const std::int64_t v = -1 - static_cast<std::int64_t>(g.below(std::size_t{1} << 54));
        r.kind = Kind::Int;
        r.i = v;
        n = b.sint(v);
        break;
      }
      default: {
        r.kind = Kind::Str;
        // Arbitrary bytes, so the escapers are compared on control bytes and non-ASCII bytes
        // alike.
        r.s = g.bytes(g.below(3) ? g.below(20) : g.below(200));
        n = b.str(r.s);
      }
    }
    // As a map member too, so strings meet the key path.
    Ref m;
    m.kind = Kind::Map;
    m.members.emplace_back(r.kind == Kind::Str ? r.s : "k", r);
    // For strings the key views the node's own bytes (n.s, n.len), so the key path sees the same
    // bytes as the value.
    Member member{r.kind == Kind::Str ? std::string_view(n.s, n.len) : std::string_view("k"), n};
    const Node map = b.map({&member, 1});
    // The bare value and the one-member map are each checked in both canonical and compact form.
    for (const auto& [node, model] : {std::pair<const Node&, const Ref&>{n, r}, {map, m}}) {
      auto canon = canonical_json(node);
      const auto plain = plain_canonical(model, 1);
      ASSERT_EQ(canon.ok(), plain.has_value()) << plain_compact(model);
      if (canon.ok()) {
      ASSERT_EQ(*canon, *plain);
    }
      std::string compact;
      write_compact(node, compact);
      ASSERT_EQ(compact, plain_compact(model));
    }
    std::string esc, want;
    // The string escaper alone against the per-byte model; for non-string cases r.s is empty.
    write_json_string(r.s, esc);
    plain_escape(r.s, want);
    ASSERT_EQ(esc, want);
  }
}

// Floats whose digits the writer works out itself (magnitudes from about 2^-18 to 2^53,
// random mantissas, short decimals and their neighbours, mantissas with few bits set so
// that halfway cases occur) written in every layout that has a model here.
TEST(JsonRandom, FloatDigitsAsThePlainModel) {
  Gen g(29);
  const auto bits_of = [&] {
    std::uint64_t b = 0;
    for (int j = 0; j < 4; ++j) b = (b << 16) | g.below(65536);
    return b;
  };
  for (int k = 0; k < 60000; ++k) {
    double x = 0;
    switch (k % 4) {
      case 0: {
        // Biased exponents 1005 to 1084 give magnitudes from 2^-18 up to just under 2^62; the
        // mantissa is the top 52 of 64 random bits.
        const std::uint64_t exponent = 1005 + g.below(80);
        x = std::bit_cast<double>((exponent << 52) | (bits_of() >> 12));
        break;
      }
      // Short decimals: up to eight digits divided by 10^0 up to 10^19.
      case 1: x = static_cast<double>(g.below(100000000)) / std::pow(10.0, static_cast<double>(g.below(20))); break;
      case 2: {
        const double d = static_cast<double>(1 + g.below(1000000)) / std::pow(10.0, static_cast<double>(g.below(12)));
        // Adds −2 to 2 to the bit pattern, reaching the neighbouring doubles of a short decimal.
        x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(d) + g.below(5) - 2);
        break;
      }
      default: {
        // A 12-bit pattern shifted to a random place and cut to 52 bits, so few mantissa bits are
        // set.
        const std::uint64_t mantissa = (std::uint64_t{g.below(4096)} << g.below(41)) & ((std::uint64_t{1} << 52) - 1);
        x = std::bit_cast<double>(((1005 + std::uint64_t{g.below(80)}) << 52) | mantissa);
      }
    }
    if (g.chance(50)) x = -x;
    std::string json, canon;
    write_double(x, FloatText::Json, json);
    ASSERT_EQ(json, plain_float(x));
    // Canonical must match plain_canonical, which prints integral values in the safe range without
    // a fraction.
    write_double(x, FloatText::Canonical, canon);
    Ref r;
    r.kind = Kind::Float;
    r.f = x;
    ASSERT_EQ(canon, *plain_canonical(r, 1));
  }
}

// Integers at every change of length, in both signs, as the library writes them.
TEST(JsonRandom, IntegersAtEveryLength) {
  std::uint64_t p = 1;
  for (int digits = 1; digits <= 20; ++digits, p *= 10) {
    for (const std::uint64_t v : {p - 1, p, p + 1, p * 2 - 1}) {
      std::string u;
      append_u64(v, u);
      ASSERT_EQ(u, std::to_string(v));
      // Masking the top bit keeps v within int64 range, so the negation is defined; v = 10^19 has
      // its top bit set and is reduced before negating.
      const auto i = -static_cast<std::int64_t>(v & 0x7FFFFFFFFFFFFFFFull);
      std::string s;
      append_i64(i, s);
      ASSERT_EQ(s, std::to_string(i));
    }
  }
  std::string extremes;
  append_u64(std::numeric_limits<std::uint64_t>::max(), extremes);
  append_i64(std::numeric_limits<std::int64_t>::min(), extremes);
  // Both extremes go into one buffer, which also checks that the second append keeps the first.
  EXPECT_EQ(extremes, "18446744073709551615-9223372036854775808");
}

}  // namespace
}  // namespace kernel::json
