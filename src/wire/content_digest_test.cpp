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
