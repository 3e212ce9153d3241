/*
 * Tests for the JSON writers. Text is parsed into an arena by the reader, or a tree is built by
 * hand, and `canonical_json` or `write_double` output is compared byte for byte. Refusals compare
 * as their message text. The cases cover key order, the ±(2^53 − 1) integer range, the float
 * layouts, string escaping at every position in a run, the 128-level depth limit, which refusal
 * wins, and content-form objects ordered while written.
 */
#include "json/write.hpp"

#include <cstdio>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.hpp"

namespace kernel::json {
namespace {

// Folds success and refusal into one string so each check is a single `EXPECT_EQ`; the result is
// copied out before the arena `a` goes away.
std::string canon(std::string_view text) {
  Arena a;
  auto r = parse(text, a);
  EXPECT_TRUE(r.ok()) << text;
  auto out = canonical_json(*r);
  return out.ok() ? *out : "refused: " + out.error().message;
}

// Same folding for nodes built by hand, which skip the reader's own limits such as depth and
// non-finite numbers.
std::string canon_node(const Node& n) {
  auto out = canonical_json(n);
  return out.ok() ? *out : "refused: " + out.error().message;
}

TEST(Canonical, KeyOrderAndLayout) {
  EXPECT_EQ(canon(R"({"b":1,"a":2})"), R"({"a":2,"b":1})");
  // Keys sort by bytes: 'A' (0x41) precedes 'a' (0x61), and a key sorts before any longer key it
  // prefixes.
  EXPECT_EQ(canon(R"({"a":1,"A":2})"), R"({"A":2,"a":1})");
  EXPECT_EQ(canon(R"({"ab":1,"a":2})"), R"({"a":2,"ab":1})");
  // The first byte of the two-byte key is 0xC3, above 'z' (0x7A), so that key goes last.
  EXPECT_EQ(canon("{\"\xC3\xA9\":1,\"z\":2}"), "{\"z\":2,\"\xC3\xA9\":1}");
  EXPECT_EQ(canon(" { \"x\" : [ 1 , { } , [ ] , \"\" ] } "), R"({"x":[1,{},[],""]})");
}

TEST(Canonical, IntegerRange) {
  EXPECT_EQ(canon("9007199254740991"), "9007199254740991");
  EXPECT_EQ(canon("-9007199254740991"), "-9007199254740991");
  // One past 2^53 − 1 is refused, and the message quotes the digits as written.
  EXPECT_EQ(canon("9007199254740992"),
            "refused: integer 9007199254740992 exceeds the cross-language exact-integer range "
            "(\xC2\xB1" "9007199254740991); logical u64 travels as a decimal string");
  EXPECT_EQ(canon("-9007199254740992"),
            "refused: integer -9007199254740992 exceeds the cross-language exact-integer range "
            "(\xC2\xB1" "9007199254740991); logical u64 travels as a decimal string");
}

TEST(Canonical, Floats) {
  struct Case {
    double x;
    const char* text;
  };
  // Integral values within range print as integers, so -0.0 gives "0". 9.1e15 lies above 2^53 − 1
  // and keeps ".0". From 1e16 and from 1e-6 the exponent form is used.
  const Case cases[] = {
      {1.0, "1"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000"},
      {9.1e15, "9100000000000000.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {1.5e300, "1.5e+300"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-9007199254740991.0, "-9007199254740991"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon_node(Node::real(c.x)), c.text) << c.x;
  // The canonical writer refuses non-finite numbers, where the Json layout writes null.
  EXPECT_EQ(canon_node(Node::real(std::numeric_limits<double>::infinity())), "refused: number inf is not finite");
  EXPECT_EQ(canon_node(Node::real(std::nan(""))), "refused: number NaN is not finite");
}

TEST(Canonical, FloatFormats) {
  struct Case {
    double x;
    const char* json;
    const char* plain;
  };
  // Json and Message agree in every case; Plain drops ".0" and never uses an exponent, so 1e16 is
  // spelled out.
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e16, "1e+16", "10000000000000000"},
      {1e-6, "1e-6", "0.000001"},
      {1.5, "1.5", "1.5"},
      {5.0, "5.0", "5"},
  };
  for (const auto& c : cases) {
    std::string j, m, p;
    write_double(c.x, FloatText::Json, j);
    write_double(c.x, FloatText::Message, m);
    write_double(c.x, FloatText::Plain, p);
    EXPECT_EQ(j, c.json);
    EXPECT_EQ(m, c.json);
    EXPECT_EQ(p, c.plain);
  }
  std::string tiny;
  write_double(5e-324, FloatText::Plain, tiny);
  // "0." is followed by 323 zeros and then the 5 in the 324th decimal place: 2 + 324 = 326 bytes.
  EXPECT_EQ(tiny.size(), 326u);
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  std::string nan;
  write_double(std::nan(""), FloatText::Json, nan);
  EXPECT_EQ(nan, "null");
}

TEST(Canonical, StringEscapes) {
  std::string out;
  // The 16 bytes are 11 single bytes, the three bytes of U+2028 and the two of é; '/', 0x7f and
  // all non-ASCII bytes pass through unchanged.
  write_json_string(std::string_view("\x01\x1f\t\b\f\n\r\"\\/\x7f\xE2\x80\xA8\xC3\xA9", 16), out);
  EXPECT_EQ(out, "\"\\u0001\\u001f\\t\\b\\f\\n\\r\\\"\\\\/\x7f\xE2\x80\xA8\xC3\xA9\"");
  EXPECT_EQ(canon(R"("")"), R"("")");
}

// Long runs are scanned several bytes at a time: a byte that needs escaping is found
// wherever it stands in a run, next to bytes that look like it (0x20, 0x7f, non-ASCII).
TEST(Canonical, StringEscapesAtEveryPosition) {
  auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        const char* short_forms[] = {"b", "t", "n", "", "f", "r"};
        if (c >= 0x08 && c <= 0x0D && c != 0x0B) {
          out += '\\';
          out += short_forms[c - 0x08];
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        }
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // Fill bytes sit next to the escape boundaries. The two-byte fill can be cut mid-sequence by
  // `resize`, and the writer copies such bytes as they are.
  const std::string fills[] = {"a", " ", "\x7f", "\xC3\xA9", "!"};
  const unsigned char specials[] = {0x00, 0x01, 0x08, 0x0A, 0x1f, '"', '\\', 0x20, 0x21, 0x5b, 0x5d, 0x7f, 0x80, 0xff};
  for (const std::string& fill : fills) {
    for (std::size_t len = 0; len < 40; ++len) {
      std::string base;
      while (base.size() < len) base += fill;
      base.resize(len);
      // Every special byte is inserted at each position 0..len of each run length 0..39.
      for (std::size_t at = 0; at <= len; ++at) {
        for (unsigned char special : specials) {
          std::string text = base;
          text.insert(at, 1, static_cast<char>(special));
          std::string out;
          write_json_string(text, out);
          ASSERT_EQ(out, reference(text)) << len << " " << at << " " << int(special);
          // The canonical writer escapes the same way.
          auto tree = parse_json(out);
          // Only texts the reader accepts are compared with the canonical writer's output.
          if (tree.ok()) {
            ASSERT_EQ(canonical_json(tree.value().root()).value(), out);
          }
        }
      }
    }
  }
}

TEST(Canonical, Depth) {
  // 127 levels, within what the reader allows, give 254 bytes.
  EXPECT_EQ(canon(std::string(127, '[') + std::string(127, ']')).size(), 254u);
  // Trees built by hand can be deeper than the reader allows.
  Builder b;
  Node inner = b.seq({});
  // The empty seq is level 1, and 127 wraps make 128 levels, exactly the limit.
  for (int i = 1; i < 128; ++i) inner = b.seq({&inner, 1});
  EXPECT_EQ(canon_node(inner), std::string(128, '[') + std::string(128, ']'));
  Node deeper = b.seq({&inner, 1});
  EXPECT_EQ(canon_node(deeper), "refused: value nests deeper than 128");
  Node one = Node::uint(1);
  Node with_scalar = b.seq({&one, 1});
  // A scalar counts as a level: 128 seqs around it put the 1 at level 129.
  for (int i = 1; i < 128; ++i) with_scalar = b.seq({&with_scalar, 1});
  EXPECT_EQ(canon_node(with_scalar), "refused: value nests deeper than 128");
}

TEST(Canonical, FirstRefusalInSortedOrder) {
  Builder b;
  // Both members would be refused; "a" sorts first, so its infinity is reported rather than z's
  // 2^53 + 1.
  Member ms[] = {{"z", Node::uint(9007199254740993ULL)}, {"a", Node::real(INFINITY)}};
  Node m = b.map(ms);
  EXPECT_EQ(canon_node(m), "refused: number inf is not finite");
}

// Objects kept as written (buffered content) are ordered while written, the last of a
// repeated key winning, at sizes on both sides of the small-object path; already ordered
// ones are taken as they are.
TEST(Canonical, ContentObjectsOrderedOnTheFly) {
  // Sizes on both sides of 32 exercise the small-object path and the larger one.
  for (const int n : {0, 1, 2, 31, 32, 33, 100}) {
    std::string text = "{";
    // Keys in falling order, every third one repeated further on with another value.
    for (int i = n - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    for (int i = 0; i < n; i += 3) text += "\"k" + std::to_string(i) + "\":\"again\",";
    // Drops the trailing comma; for n = 0 the text becomes "{}".
    if (text.size() > 1) text.pop_back();
    text += "}";
    Arena a, b;
    auto content = parse(text, a, Form::Content);
    auto tree = parse(text, b, Form::Tree);
    ASSERT_TRUE(content.ok() && tree.ok()) << text;
    // Content-form output must equal the tree form, where repeated keys were already resolved,
    // e.g. k0 → "again".
    EXPECT_EQ(canon_node(*content), canon_node(*tree)) << n;
  }
  Arena a;
  // Objects already in key order at every level come through unchanged.
  auto ordered = parse(R"({"a":1,"b":{"c":[2,{"d":3}]}})", a, Form::Content);
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(canon_node(*ordered), R"({"a":1,"b":{"c":[2,{"d":3}]}})");
}

}  // namespace
}  // namespace kernel::json
