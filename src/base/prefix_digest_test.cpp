#include "base/prefix_digest.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kernel::base {
namespace {

std::string bytes(std::mt19937& rng, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>('a' + rng() % 26);
  return out;
}

TEST(Sha256, CopyFromContinuesFromTheCopiedState) {
  Sha256 a;
  a.update("ab");
  Sha256 b;
  b.update("something else");
  b.copy_from(a);
  b.update("c");
  a.update("x");
  EXPECT_EQ(b.finish(), sha256("abc"));
  EXPECT_EQ(a.finish(), sha256("abx"));  // the source is not disturbed
}

// Each text of a sequence digested by one PrefixDigest gives SHA-256 of the whole text,
// whatever the previous text was and wherever the two differ.
TEST(PrefixDigest, SequenceOfEditsGivesTheOneShotDigest) {
  struct Step {
    const char* what;
    std::size_t stride;
    std::vector<std::size_t> sizes;  // the texts' lengths; each repeats the previous one's start
    std::vector<std::size_t> edits;  // where the text first differs (SIZE_MAX: nowhere)
  };
  constexpr std::size_t kNone = SIZE_MAX;
  const Step cases[] = {
      {"empty texts", 64, {0, 0, 10, 0}, {kNone, kNone, kNone, kNone}},
      {"growing at the end", 64, {100, 200, 1000, 4096}, {kNone, kNone, kNone, kNone}},
      {"change at the start", 64, {1000, 1000, 1000}, {kNone, 0, 0}},
      {"change in the middle", 128, {5000, 5000, 5100}, {kNone, 2500, 2600}},
      {"change at the last byte", 64, {640, 640}, {kNone, 639}},
      {"shorter, then longer", 64, {2000, 700, 3000, 3000}, {kNone, kNone, kNone, 1500}},
      // Differences and lengths on a stride boundary and one byte either side.
      {"stride boundaries", 64, {128, 128, 128, 127, 129, 192, 192, 192}, {kNone, 64, 63, kNone, kNone, 128, 127, 65}},
      {"default stride", PrefixDigest::kDefaultStride, {100000, 100000, 120000, 90000}, {kNone, 8192, kNone, 8191}},
  };
  std::mt19937 rng(7);
  for (const Step& c : cases) {
    PrefixDigest memo(c.stride);
    std::string text;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      const std::size_t n = c.sizes[i];
      if (n < text.size())
        text.resize(n);
      else
        text += bytes(rng, n - text.size());
      if (c.edits[i] != kNone) text[c.edits[i]] = static_cast<char>(text[c.edits[i]] == 'A' ? 'B' : 'A');
      EXPECT_EQ(memo.digest(text), sha256(text)) << c.what << ", text " << i;
    }
  }
}

TEST(PrefixDigest, HashesOnlyFromTheLastStateBeforeTheChange) {
  PrefixDigest memo(64);
  std::mt19937 rng(3);
  std::string text = bytes(rng, 1000);
  (void)memo.digest(text);
  EXPECT_EQ(memo.last_hashed(), 1000u);
  text += "tail";
  (void)memo.digest(text);
  EXPECT_EQ(memo.last_hashed(), 1004u - 960u);  // resumed after 15 whole strides
  text[130] = '!';
  EXPECT_EQ(memo.digest(text), sha256(text));
  EXPECT_EQ(memo.last_hashed(), 1004u - 128u);
  EXPECT_EQ(memo.digest_string(text), "sha256:" + sha256_hex(text));
  EXPECT_EQ(memo.last_hashed(), 0u + 1004u - 960u);
}

TEST(PrefixDigest, RandomizedEditsGiveTheOneShotDigest) {
  std::mt19937 rng(11);
  for (std::size_t stride : {64u, 192u, 4096u}) {
    PrefixDigest memo(stride);
    std::string text;
    for (int round = 0; round < 300; ++round) {
      switch (rng() % 5) {
        case 0:  // append
          text += bytes(rng, rng() % 3000);
          break;
        case 1:  // cut
          text.resize(text.empty() ? 0 : rng() % text.size());
          break;
        case 2:  // change one byte
          if (!text.empty()) text[rng() % text.size()] ^= 1;
          break;
        case 3:  // replace the tail from somewhere
          text.resize(text.empty() ? 0 : rng() % text.size());
          text += bytes(rng, rng() % 5000);
          break;
        default:  // the same text again
          break;
      }
      ASSERT_EQ(memo.digest(text), sha256(text)) << "stride " << stride << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace kernel::base
