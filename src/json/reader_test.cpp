/*
 * Exercises the strict reader through `parse`, `parse_json`, a bare `Reader` and the compact
 * writer. Each test parses a text and checks either the resulting value, as written back by
 * `write_compact`, or the exact error text with its line and column. The cases cover error
 * positions, the 127-level nesting limit and its absence when skipping, integer versus float
 * kinds, the Tree and Content key forms, escapes, strings at every word offset, trees that outlive
 * their text, and malformed or huge inputs.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/write.hpp"

namespace kernel::json {
namespace {

// Collapses a result into one comparable string: "ok" on success, else the error text with its
// position. Each call uses a fresh arena.
std::string parse_error(std::string_view text) {
  Arena a;
  auto r = parse(text, a);
  if (r.ok()) return "ok";
  return r.error().text();
}

struct SyntaxCase {
  std::string text;
  std::string message;
};

// A column is the 1-based byte of the offending character on its line, so "[1,]" points at the `]`
// in column 4. At EOF it is the count of bytes read on the line: "" gives column 0 and "   " gives
// 3.
TEST(Reader, SyntaxErrorsCarryTheirPosition) {
  // A BOM, a form feed, a leading `+` or `.` and NaN all fail as "expected value" at the first
  // byte, since `skip_ws` treats only space, LF, CR and tab as whitespace.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\n\"a\" 1}", "expected `:` at line 2 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+]", "invalid number at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}\xEF\xBB\xBF", "trailing characters at line 1 column 3"},
      {"\x0c" "1", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << "input: " << c.text;
}

// 127 brackets are read and the 128th is refused at its own byte. Each `{"a":` is 5 bytes, so the
// 128th `{` sits at byte 127*5+1 = 636.
TEST(Reader, NestingLimitIs127Levels) {
  EXPECT_EQ(parse_error(std::string(127, '[') + std::string(127, ']')), "ok");
  EXPECT_EQ(parse_error(std::string(127, '[') + "1" + std::string(127, ']')), "ok");
  EXPECT_EQ(parse_error(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  for (int i = 0; i < 128; ++i) objs += "{\"a\":";
  EXPECT_EQ(parse_error(objs), "recursion limit exceeded at line 1 column 636");
}

// `skip_value` takes 100000 levels without the limit. In the broken case the `}` at byte 100001
// stands where a value is expected after `[`, so that is the error reported.
TEST(Reader, SkippingHasNoNestingLimit) {
  Arena a;
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Reader r(deep, a);
  ASSERT_TRUE(r.skip_value().ok());
  EXPECT_TRUE(r.finish().ok());
  std::string broken = std::string(100000, '[') + "}";
  Reader r2(broken, a);
  auto res = r2.skip_value();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().text(), "expected value at line 1 column 100001");
}

// With `limit_skipped`, skipped levels add to the depth already opened by `open()`.
TEST(Reader, SkippingCanCountTowardTheLimit) {
  Arena a;
  // Depth 1 is the record around the skipped member: 126 more levels are read, a 127th
  // more is refused at its bracket.
  for (std::uint32_t extra : {126u, 127u}) {
    // `{"x":` is 5 bytes, so with 127 extra brackets the refused 127th `[` is byte 5+127 = 132.
    std::string doc = "{\"x\":" + std::string(extra, '[') + std::string(extra, ']') + "}";
    Reader r(doc, a);
    r.limit_skipped(true);
    ASSERT_TRUE(r.open().ok());
    std::string_view key;
    ASSERT_TRUE(r.next_key(true, key).ok());
    ASSERT_TRUE(r.colon().ok());
    auto res = r.skip_value();
    if (extra == 126) {
      EXPECT_TRUE(res.ok());
      // A successful skip leaves the depth back at the record's single level.
      EXPECT_EQ(r.depth(), 1u);
    } else {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().text(), "recursion limit exceeded at line 1 column 132");
    }
  }
}

// Integers that fit uint64 stay Uint and negatives that fit int64 become Int; anything larger
// becomes Float. "-0" is Float so its sign survives. Underflow reads as a signed zero, while
// overflow such as 1e400 is refused in the syntax table.
TEST(Reader, NumberKinds) {
  struct Case {
    std::string text;
    Kind kind;
    std::string canonical;  // of the read value, through the compact writer
  };
  const Case cases[] = {
      {"0", Kind::Uint, "0"},
      {"18446744073709551615", Kind::Uint, "18446744073709551615"},
      {"18446744073709551616", Kind::Float, "1.8446744073709552e+19"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", Kind::Float, "-9.223372036854776e+18"},
      {"-0", Kind::Float, "-0.0"},
      {"-5", Kind::Int, "-5"},
      {"5.0", Kind::Float, "5.0"},
      {"1e2", Kind::Float, "100.0"},
      {"1E-2", Kind::Float, "0.01"},
      {"1e-400", Kind::Float, "0.0"},
      {"-1e-400", Kind::Float, "-0.0"},
      {"0.000e999", Kind::Float, "0.0"},
      {"5e-324", Kind::Float, "5e-324"},
      {"123456789012345678901234567890", Kind::Float, "1.2345678901234568e+29"},
  };
  for (const auto& c : cases) {
    Arena a;
    auto r = parse(c.text, a);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().text();
    EXPECT_EQ(r->kind, c.kind) << c.text;
    std::string out;
    write_compact(*r, out);
    EXPECT_EQ(out, c.canonical) << c.text;
  }
}

// Tree keeps the last of repeated keys, so "b" is 3. Members are sorted by raw UTF-8 bytes: "A"
// (0x41) < "a" < "ab" < "b" < "\xC3\xA9". `find` returns nullptr for an absent key.
TEST(Reader, TreeKeepsLastOfRepeatedKeysInByteOrder) {
  Arena a;
  auto r = parse(R"({"b":1,"a":2,"b":3,"\u00e9":4,"A":5,"ab":6})", a);
  ASSERT_TRUE(r.ok());
  std::string out;
  write_compact(*r, out);
  EXPECT_EQ(out, "{\"A\":5,\"a\":2,\"ab\":6,\"b\":3,\"\xC3\xA9\":4}");
  ASSERT_NE(r->find("b"), nullptr);
  EXPECT_EQ(r->find("b")->u, 3u);
  EXPECT_EQ(r->find("c"), nullptr);
}

// Content writes members back exactly as read, nested objects and repeated keys included.
TEST(Reader, ContentKeepsOrderAndRepeats) {
  Arena a;
  auto r = parse(R"({"b":1,"a":{"z":1,"y":2},"b":3})", a, Form::Content);
  ASSERT_TRUE(r.ok());
  std::string out;
  write_compact(*r, out);
  EXPECT_EQ(out, R"({"b":1,"a":{"z":1,"y":2},"b":3})");
}

TEST(Reader, EscapesAndKeysCompareUnescaped) {
  Arena a;
  auto r = parse(R"({"\u006bind":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000"})", a);
  ASSERT_TRUE(r.ok());
  const Node* v = r->find("kind");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->str(), std::string_view("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\0", 16));
}

// Strings are scanned eight bytes at a time: every kind of piece at every offset from a
// word boundary decodes to the text a plain reference unescaper gives, and a fault after
// an escape is reported at its own byte.
TEST(Reader, StringsAtEveryOffset) {
  struct Piece {
    std::string_view json;
    std::string_view text;
  };
  const Piece pieces[] = {
      {"a", "a"},           {"\\\"", "\""},         {"\\\\", "\\"},          {"\\/", "/"},
      {"\\b", "\b"},        {"\\f", "\f"},          {"\\n", "\n"},           {"\\r", "\r"},
      {"\\t", "\t"},        {"\\u0041", "A"},       {"\\u00e9", "\xC3\xA9"}, {"\\u20AC", "\xE2\x82\xAC"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},       {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"0123456789abcdef", "0123456789abcdef"},     {"'", "'"},              {"\x7f", "\x7f"},
  };
  // Xorshift with a fixed seed, so every run builds the same inputs.
  std::uint64_t state = 12345;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // The lead of 0 to 16 'x' bytes shifts each piece across every position of an eight-byte word.
  // Up to five pieces follow, each adding its escaped form to the JSON and its decoded form to the
  // expected text.
  for (int round = 0; round < 3000; ++round) {
    std::string json = "\"", text;
    const std::size_t lead = next() % 17;
    json.append(lead, 'x');
    text.append(lead, 'x');
    const int n = static_cast<int>(next() % 6);
    for (int k = 0; k < n; ++k) {
      const Piece& p = pieces[next() % std::size(pieces)];
      json += p.json;
      text += p.text;
    }
    json += '"';
    Arena a;
    auto r = parse(json, a);
    ASSERT_TRUE(r.ok()) << json << ": " << r.error().text();
    EXPECT_EQ(r->str(), text) << json;
    // The same string followed by more text, and inside a container.
    const std::string seq = "[" + json + "," + json + "]";
    auto in_seq = parse(seq, a);
    ASSERT_TRUE(in_seq.ok());
    EXPECT_EQ(in_seq->seq()[1].str(), text);
  }
  for (std::size_t lead = 0; lead < 17; ++lead) {
    const std::string x(lead, 'x');
    // The byte after the quote, the lead and the two bytes of the escape is column lead + 4.
    const std::size_t col = lead + 4;
    EXPECT_EQ(parse_error("\"" + x + "\\n\x01\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + std::to_string(col));
    // The position is the `q` after the backslash, one byte past the column of the `\x01` case.
    EXPECT_EQ(parse_error("\"" + x + "\\n\\q\""), "invalid escape at line 1 column " + std::to_string(col + 1));
    EXPECT_EQ(parse_error("\"" + x + "\\n\xFF\""), "invalid unicode code point at line 1 column " + std::to_string(col));
    // An escape ending the text leaves lead + 3 bytes read, the count reported at EOF.
    EXPECT_EQ(parse_error("\"" + x + "\\n"), "EOF while parsing a string at line 1 column " + std::to_string(col - 1));
    // A lone trailing backslash gives EOF after lead + 2 bytes.
    EXPECT_EQ(parse_error("\"" + x + "\\"), "EOF while parsing a string at line 1 column " + std::to_string(lead + 2));
  }
}

// `parse_json` copies the text into the tree's arena.
TEST(Reader, OwnedTreeOutlivesItsText) {
  Json j;
  {
    std::string text = R"({"k":["v",1.5]})";
    auto r = parse_json(text);
    ASSERT_TRUE(r.ok());
    j = *r;
    // Overwriting the source with 'x' would change the output if the tree still pointed into
    // `text`.
    text.assign(text.size(), 'x');
  }
  std::string out;
  write_compact(j.root(), out);
  EXPECT_EQ(out, R"({"k":["v",1.5]})");
}

// Hostile inputs: every one gets a refusal or a value, none crashes or overflows.
TEST(Reader, HostileInputsNeverCrash) {
  // A million unclosed openers go far past the nesting limit. The other entries are deep balanced
  // arrays, a 100000-digit number, a huge exponent, a long fraction with an oversized negative
  // exponent, and 1000 lead bytes of UTF-8 with no continuation bytes.
  std::vector<std::string> inputs = {
      std::string(1000000, '['),
      std::string(1000000, '{'),
      std::string(500000, '[') + std::string(500000, ']'),
      "[" + std::string(100000, '9') + "]",
      "1e" + std::string(100000, '9'),
      "0." + std::string(100000, '0') + "1e-99999999999999999999",
      std::string("\"") + std::string(1000, '\xC3') + "\"",
  };
  std::string doc = R"({"a":[1,2.5,-3,"x\u00e9",{"b":null,"c":[true,false]}],"d":"\ud83d\ude00"})";
  // Every prefix of the sample, from empty to whole, so truncation is tried at each byte.
  for (std::size_t i = 0; i <= doc.size(); ++i) inputs.push_back(doc.substr(0, i));
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  // 2000 copies of the sample, each with three bytes replaced at positions and values taken from
  // the xorshift state.
  for (int n = 0; n < 2000; ++n) {
    std::string s = doc;
    for (int k = 0; k < 3; ++k) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      s[seed % s.size()] = static_cast<char>(seed >> 32);
    }
    inputs.push_back(s);
  }
  for (const auto& in : inputs) {
    Arena a;
    auto r = parse(in, a);
    if (!r.ok()) {
      // Every refusal must carry a message.
      EXPECT_FALSE(r.error().message().empty());
    }
    // The skip result is ignored; only completion without a crash is checked, and skipping has no
    // nesting limit, so the deep inputs test it too.
    Reader skip(in, a);
    (void)skip.skip_value();
  }
}

}  // namespace
}  // namespace kernel::json
