/*
 * Checks encoding at each tail length and round trips over suffixes of all 256 byte values. Also
 * checks that trailing bits before padding are ignored, and that each malformed input gives its
 * exact refusal, including which check wins.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace kernel::base {
namespace {

using namespace std::string_view_literals;

TEST(Base64, EncodesEachTailLength) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {""sv, ""sv},         {"f"sv, "Zg=="sv},         {"fo"sv, "Zm8="sv},
      {"foo"sv, "Zm9v"sv},  {"foob"sv, "Zm9vYg=="sv},  {"fooba"sv, "Zm9vYmE="sv},
      {"foobar"sv, "Zm9vYmFy"sv},
      {"\x00\xff\xfe\x3e\x3f"sv, "AP/+Pj8="sv},  // every high bit and both symbols
  };
  for (const auto& [plain, coded] : rows) {
    EXPECT_EQ(base64_encode(plain), coded);
    const auto back = base64_decode(coded);
    ASSERT_TRUE(back.ok()) << coded << ": " << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RoundTripsEveryByteAtEveryAlignment) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Lengths 0, 37, ..., 222 cover all three remainders mod 3, so every tail length is encoded.
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    const std::string_view part = std::string_view(all).substr(all.size() - len);
    const auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, part);
  }
}

TEST(Base64, IgnoresTrailingBitsBeforePadding) {
  // The second characters differ only in bits that fall outside the decoded byte.
  for (std::string_view s : {"QQ=="sv, "QR=="sv, "QX=="sv}) EXPECT_EQ(*base64_decode(s), "A") << s;
  EXPECT_EQ(*base64_decode("QUI="sv), "AB");
  EXPECT_EQ(*base64_decode("QUJ="sv), "AB");
}

constexpr std::string_view kLength = "base64 payload length must be a multiple of 4 (canonical padding)";
constexpr std::string_view kPadEnd = "base64 padding may only end the payload";
constexpr std::string_view kPadBad = "malformed base64 padding";

TEST(Base64, Refusals) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"QUJDR"sv, kLength},
      {"Q"sv, kLength},
      {"QUJD="sv, kLength},
      {"QQ==QUJD"sv, kPadEnd},
      {"QUJ=QUJD"sv, kPadEnd},
      {"====QUJD"sv, kPadEnd},
      {"QUJD=AAA"sv, kPadBad},  // "=" in the last group but not at its end
      {"QU=A"sv, kPadBad},
      {"Q==="sv, kPadBad},
      {"===="sv, kPadBad},
      {"=QUJ"sv, kPadBad},
      {"Q=Q="sv, kPadBad},
      {"QQ=A"sv, kPadBad},
      {"QU!D"sv, "illegal base64 character '!'"sv},
      {"QUJD QUJ"sv, "illegal base64 character ' '"sv},
      {"QUJD\nQUJ"sv, "illegal base64 character '\n'"sv},
      {"QUJD-_AA"sv, "illegal base64 character '-'"sv},  // the URL-safe alphabet is refused
      {"Q!=="sv, "illegal base64 character '!'"sv},
      {"QU.="sv, "illegal base64 character '.'"sv},
      {"AA\xc3\xa9"sv, "illegal base64 character '\xc3\x83'"sv},  // byte 0xC3 as U+00C3
      {"AAA\xff"sv, "illegal base64 character '\xc3\xbf'"sv},
      // Each group's padding is checked before its characters, and groups go in order.
      {"Q!AA=AAA"sv, "illegal base64 character '!'"sv},
      {"!=AAAAAA"sv, kPadEnd},
  };
  for (const auto& [in, message] : rows) {
    const auto r = base64_decode(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error(), message) << in;
  }
}

}  // namespace
}  // namespace kernel::base
