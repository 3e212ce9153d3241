/*
 * Tests ContentDigest: parsing of "sha256:" text with 64 hex digits, the content and tree
 * decoders, the position suffix added by the text decoder, and the list and element readers. Rows
 * and outcomes mark an expected refusal with a leading "!" followed by its text; otherwise they
 * hold the stored digest.
 */
#include "wire/content_digest.hpp"

#include <gtest/gtest.h>

#include <string>

#include "types/test_support.hpp"

namespace kernel::wire {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kUpper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

TEST(ContentDigest, Parse) {
  struct Case {
    std::string text;
    std::string stored;  // empty: refused
  };
  // Only the lower-case prefix with exactly 64 hex digits parses, and upper-case digits are stored
  // lower-cased. An upper-case prefix, 63 or 65 digits, a non-hex digit, another algorithm or
  // empty text is refused with the whole input echoed.
  const Case cases[] = {
      {"sha256:" + kHex, "sha256:" + kHex},
      {"sha256:" + kUpper, "sha256:" + kHex},
      {"SHA256:" + kHex, ""},
      {"sha256:" + kHex.substr(1), ""},
      {"sha256:" + kHex + "0", ""},
      {"sha256:" + kHex.substr(1) + "g", ""},
      {"sha512:" + kHex, ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto r = ContentDigest::parse(c.text);
    if (c.stored.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), "invalid content digest: " + c.text);
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->str(), c.stored);
    }
  }
}

TEST(ContentDigest, Decoders) {
  std::string upper = "\"sha256:" + kUpper + "\"";
  std::string lower = "\"sha256:" + kHex + "\"";
  std::string bad = "\"SHA256:" + kUpper + "\"";
  // The refusal echoes the input as written, upper-case prefix and digits included.
  std::string bad_text = "!invalid content digest: SHA256:" + kUpper;
  std::vector<types::testing::Row> rows = {
      {upper, lower},
      {bad, bad_text},
      {"null", "!invalid type: null, expected a string"},
      {"7", "!invalid type: integer `7`, expected a string"},
      {"{}", "!invalid type: map, expected a string"},
  };
  types::testing::check_content<ContentDigest>(rows);
  types::testing::check_tree<ContentDigest>(rows);
}

}  // namespace
}  // namespace kernel::wire

namespace kernel::wire {
namespace {

// Flattens a text decode into one string, in the same "!"-for-refusal form as the rows.
std::string text_outcome(std::string_view doc) {
  auto r = json::from_json<ContentDigest>(doc);
  return r.ok() ? r->str() : "!" + r.error().text();
}

// The column is that of the closing quote: "" closes at column 2, and in the third case 71
// characters (a space plus the prefix without its s and 64 digits) follow the opening quote, so it
// closes at column 73.
TEST(ContentDigest, TextPathIsPositioned) {
  const std::string d = "sha256:" + std::string(64, 'A');
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\"" + d + "\"", "sha256:" + std::string(64, 'a')},
      {"\"\"", "!invalid content digest:  at line 1 column 2"},
      {"\" " + d.substr(1) + "\"", "!invalid content digest:  " + d.substr(1) + " at line 1 column 73"},
      {"5", "!invalid type: integer `5`, expected a string at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_outcome(c.in), c.out) << c.in;
}

TEST(ContentDigest, ListAndElementReaders) {
  const std::string a = "sha256:" + std::string(64, 'a');
  std::string doc = "[\"" + a + "\",\"" + a + "\"]";
  json::Arena arena;
  json::Reader r(doc, arena);
  auto list = read_content_digest_list(r);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);  // repeats kept
  EXPECT_EQ((*list)[1].str(), a);

  json::Reader r2("{}", arena);
  auto bad = read_content_digest_list(r2);
  ASSERT_FALSE(bad.ok());
  // A map where a list is expected is refused with the sequence message at column 0.
  EXPECT_EQ(bad.error().text(), "invalid type: map, expected a sequence at line 1 column 0");

  std::string arr = "[\"" + a + "\",\"sha256:1\"]";
  json::Reader r3(arr, arena);
  ASSERT_TRUE(r3.open().ok());
  // The flag is true for the first element and false after it. The second element's short digest
  // is refused, and the check compares only the message and the start of its position suffix.
  auto first = next_content_digest_element(r3, true);
  ASSERT_TRUE(first.ok() && first->has_value());
  auto second = next_content_digest_element(r3, false);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text().substr(0, 34), "invalid content digest: sha256:1 a");

  json::Reader r4("[]", arena);
  ASSERT_TRUE(r4.open().ok());
  // An empty array gives success with no element, which is how the end of the list shows.
  auto none = next_content_digest_element(r4, true);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace kernel::wire
