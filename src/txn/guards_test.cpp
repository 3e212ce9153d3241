#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "wire/effect_order.hpp"
#include "txn/shape_scan.hpp"

namespace kernel::txn {
namespace {

constexpr InputShapeBounds kBounds{16'777'216, 65'536, 64};

// "" for a text the scan lets through, else the refusal message.
std::string scan(std::string_view text, const InputShapeBounds& b = kBounds) {
  auto r = scan_input_shape(text, b);
  if (r.ok()) return "";
  EXPECT_EQ(r.error().code, wire::KernelErrorCode::MalformedEnvelope);
  return r.error().message;
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

std::string array_of(std::size_t n, std::string_view sep = ",") {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += sep;
    s += "0";
  }
  return s + "]";
}

TEST(ShapeScan, DepthAndEntries) {
  const InputShapeBounds small{1000, 2, 3};
  struct Row {
    std::string text;
    std::string want;
  };
  const std::vector<Row> rows = {
      {nested(3), ""},
      {nested(4), "kernel input nests 4 levels deep; the absolute bound is 3"},
      // The fourth opening bracket is refused whatever follows it.
      {"[[[[", "kernel input nests 4 levels deep; the absolute bound is 3"},
      {"[]", ""},
      {"[1,2]", ""},
      {"[1,2,3]", "kernel input has a container with 3 entries; the absolute bound is 2"},
      // A trailing comma counts as an entry.
      {"[1,2,]", "kernel input has a container with 3 entries; the absolute bound is 2"},
      {"{\"a\":1,\"b\":2,\"c\":3}", "kernel input has a container with 3 entries; the absolute bound is 2"},
      // Brackets and commas inside strings do not count, even after an escaped quote.
      {R"(["a,b,c,[[[[", "\"],[[[,,"])", ""},
      // A string ending in an escaped backslash ends at the next quote.
      {R"(["\\",1,2])", "kernel input has a container with 3 entries; the absolute bound is 2"},
      // A stray closing bracket ends the scan; the reader refuses the text later.
      {"][[[[[", ""},
      {"[1,2]]", ""},
      // Bracket kinds are not matched.
      {"[1,2,3}", "kernel input has a container with 3 entries; the absolute bound is 2"},
      // Top-level commas are ignored.
      {",,,,", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(scan(r.text, small), r.want) << r.text;
}

TEST(ShapeScan, StringsEndAtTheirUnescapedQuote) {
  const InputShapeBounds small{1000, 2, 3};
  const std::string three = "kernel input has a container with 3 entries; the absolute bound is 2";
  // ["<n backslashes>",1,2]: an even run leaves the quote closing the string (three
  // entries), an odd run escapes it (the string runs to the end of the text).
  for (std::size_t n : {0, 1, 2, 3, 6, 7}) {
    const std::string text = "[\"" + std::string(n, '\\') + "\",1,2]";
    EXPECT_EQ(scan(text, small), n % 2 ? "" : three) << text;
  }
  struct Row {
    std::string text;
    std::string want;
  };
  const std::vector<Row> rows = {
      // A backslash before a string's opening quote does not escape its closing quote.
      {R"([\"",1,2])", three},
      // Several escaped quotes in one string, then further strings.
      {R"(["a\"b\"c",",,,",1])", three},
      // A string left open runs to the end of the text.
      {R"(["[[[[,,,,)", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(scan(r.text, small), r.want) << r.text;
}

TEST(ShapeScan, DepthBeyondTheInlineStack) {
  // Bounds deeper than the scan keeps on the machine stack still count every level and
  // every entry.
  const InputShapeBounds deep{100'000, 2, 300};
  EXPECT_EQ(scan(nested(300), deep), "");
  EXPECT_EQ(scan(nested(301), deep), "kernel input nests 301 levels deep; the absolute bound is 300");
  EXPECT_EQ(scan(nested(200, "1,2,3"), deep), "kernel input has a container with 3 entries; the absolute bound is 2");
  EXPECT_EQ(scan(std::string(150, '[') + "[1,2]," + nested(100) + std::string(150, ']'), deep), "");
  EXPECT_EQ(scan(std::string(150, '[') + "1," + nested(100) + ",2" + std::string(150, ']'), deep),
            "kernel input has a container with 3 entries; the absolute bound is 2");
}

TEST(ShapeScan, AbsoluteBoundsAtTheEdge) {
  EXPECT_EQ(scan(nested(64)), "");
  EXPECT_EQ(scan(nested(65)), "kernel input nests 65 levels deep; the absolute bound is 64");
  EXPECT_EQ(scan(array_of(65'536)), "");
  EXPECT_EQ(scan(array_of(65'537)), "kernel input has a container with 65537 entries; the absolute bound is 65536");
  // Deep hostile nesting is refused at the bound without recursion.
  EXPECT_EQ(scan(nested(1'000'000)), "kernel input nests 65 levels deep; the absolute bound is 64");
}

// The operation check given the shape the absolute scan saw answers exactly as its own
// scan of the text does: the same refusal (the first offending bracket) or none.
TEST(ShapeScan, OperationCheckFromTheAbsoluteScan) {
  const std::vector<std::string> texts = {
      nested(3),          nested(4),           "[1,2,3]",        "[[1,2],[1,2,3,4]]", "[[[[1,2,3]]]]",
      "[1,2,3,[[[[]]]]]", "{\"a\":[1,2,3,4]}", "][[[[[[[1,2,3]", "[1,2]][[[[[[[",     R"(["[[[[,,,,"])",
      "[1,2,3}",          ",,,,",              "",               "[[[],[],[],[]]]",   array_of(9),
  };
  const std::vector<InputShapeBounds> limits = {{1000, 2, 3}, {1000, 3, 4}, {1000, 4, 2}, {1000, 0, 0}, {1000, 9, 9}};
  for (const auto& text : texts) {
    InputShape seen;
    ASSERT_TRUE(scan_input_shape(text, kBounds, &seen).ok()) << text;
    for (const auto& b : limits) {
      auto alone = scan_operation_shape(text, b);
      auto given = scan_operation_shape(text, b, &seen);
      ASSERT_EQ(alone.ok(), given.ok()) << text << " depth " << b.max_json_depth << " width " << b.max_collection_entries;
      if (!alone.ok()) {
        EXPECT_EQ(given.error().code, wire::KernelErrorCode::ResourceLimitExceeded);
        EXPECT_EQ(given.error().message, alone.error().message) << text;
      }
    }
  }
}

TEST(ShapeScan, InputSize) {
  const InputShapeBounds b{4, 10, 10};
  EXPECT_TRUE(check_input_size("abcd", b).ok());
  auto r = check_input_size("abcde", b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "kernel input is 5 bytes; the absolute bound is 4 bytes");
}

TEST(EffectIdOrder, KeyParsesNumbers) {
  constexpr std::uint64_t kMax = UINT64_MAX;
  struct Row {
    std::string id;
    std::uint64_t step, effect;
  };
  const std::vector<Row> rows = {
      {"op:step:10:effect:2", 10, 2},
      {"op:step:+7:effect:+3", 7, 3},
      {"op:step:-7:effect:3", kMax, 3},
      {"op:step::effect:3", kMax, 3},
      {"op:step:+:effect:3", kMax, 3},
      {"op:step:7x:effect:3", kMax, 3},
      {"op:step:18446744073709551615:effect:0", kMax, 0},
      {"op:step:18446744073709551616:effect:0", kMax, 0},
      {"op:effect:4", kMax, 4},
      {"op:step:4", 4, kMax},
      // The effect text runs to the end of the id.
      {"op:step:1:effect:2:x", 1, kMax},
  };
  for (const auto& r : rows) {
    auto k = wire::effect_id_order_key(r.id);
    EXPECT_EQ(k.step, r.step) << r.id;
    EXPECT_EQ(k.effect, r.effect) << r.id;
  }
}

TEST(EffectIdOrder, NumericThenBytes) {
  std::vector<std::string> ids = {"b", "op:step:10:effect:0", "op:step:9:effect:10", "a", "op:step:9:effect:9"};
  std::sort(ids.begin(), ids.end(), [](const std::string& x, const std::string& y) {
    return wire::effect_id_order_key(x) < wire::effect_id_order_key(y);
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"op:step:9:effect:9", "op:step:9:effect:10", "op:step:10:effect:0", "a", "b"}));
}

}  // namespace
}  // namespace kernel::txn
