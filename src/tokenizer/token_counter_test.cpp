/*
 * Tests the shared token counter built on the cl100k BPE tokenizer against the plain encoder,
 * which serves as the reference. count() must give the ordinary token count inflated by 1.1 in
 * double arithmetic and rounded up. truncate() must return a prefix view of the caller's own text
 * holding floor(budget / 1.1) tokens, or nothing when that cut falls inside a UTF-8 character.
 * Further tests cover these points: special-token markers are counted as plain text, separate
 * counters share one tokenizer, and invalid UTF-8 is counted rather than refused. On seeded random
 * texts, the cached counting path and the per-piece count must agree with the plain encoding.
 */
#include "tokenizer/token_counter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/invariant.hpp"
#include "tokenizer/bpe.hpp"
#include "tokenizer/pretokenize.hpp"

namespace kernel::tokenizer {
namespace {

// Every expected count below is checked first against this accessor's plain count, so a table
// entry that assumes the wrong token count fails at the ASSERT rather than blaming the counter.
const BpeTokenizer& cl100k() { return *BpeTokenizer::cl100k_base().value(); }

// A text of exactly n tokens: " the" is one token, and so is "the".
std::string tokens(std::size_t n) {
  // "the" opens the text and each further token adds " the", so n tokens take 4n - 1 bytes; the
  // truncation test derives its expected sizes from that.
  std::string text = n > 0 ? "the" : "";
  for (std::size_t i = 1; i < n; ++i) text += " the";
  return text;
}

TEST(TokenCounter, CountInflatesByOnePointOne) {
  const auto counter = load_shared_tokenizer();
  const struct {
    std::size_t n;
    std::uint32_t count;
  } cases[] = {{0, 1}, {1, 2}, {3, 4}, {10, 11}, {11, 13}, {20, 22}, {50, 56}, {100, 111}, {1000, 1100}};
  for (const auto& c : cases) {
    const std::string text = tokens(c.n);
    // Asserts the input really has n tokens, so a mismatch on the next line can only come from the
    // inflation.
    ASSERT_EQ(cl100k().count_ordinary(text), c.n);
    EXPECT_EQ(counter->count(text), c.count) << c.n << " tokens";
  }
}

TEST(TokenCounter, SpecialTokenMarkersArePlainText) {
  const auto counter = load_shared_tokenizer();
  for (const char* marker : {"<|endoftext|>", "<|fim_prefix|>", "<|endofprompt|>"}) {
    const auto ranks = cl100k().encode_ordinary(marker);
    // Encoded as ordinary text, each marker splits into several tokens instead of one special
    // rank, so the counter must report at least three.
    EXPECT_GT(ranks.size(), 1u) << marker;
    for (Rank r : ranks) EXPECT_LT(r, 100256u);
    EXPECT_GE(counter->count(marker), 3u);
  }
}

TEST(TokenCounter, TruncateKeepsFloorOfBudgetOverMultiplier) {
  const auto counter = load_shared_tokenizer();
  const std::string text = tokens(200);
  const struct {
    std::uint32_t max_tokens;
    std::size_t kept;
  } cases[] = {  // 220 / 1.1 is just below 200 in double precision
      {0, 0}, {1, 0}, {2, 1}, {10, 9}, {11, 10}, {12, 10}, {110, 99}, {111, 100}, {220, 199}, {221, 200}, {0xFFFFFFFF, 200}};
  for (const auto& c : cases) {
    const std::string_view cut = counter->truncate(text, c.max_tokens);
    // The cut must point at the caller's buffer, not a copy, so the view is only valid while
    // `text` lives.
    EXPECT_EQ(cut.data(), text.data()) << "a view of the caller's text";
    // A kept count of k gives 4k - 1 bytes, because every token after the first adds " the"; zero
    // tokens gives an empty view.
    EXPECT_EQ(cut.size(), c.kept == 0 ? 0 : 4 * c.kept - 1) << c.max_tokens;
  }
}

TEST(TokenCounter, TruncateOfTextThatFits) {
  const auto counter = load_shared_tokenizer();
  const std::string ten = tokens(10);
  EXPECT_EQ(counter->truncate(ten, 11), ten);
  // A budget of 10 allows floor(10 / 1.1) = 9 tokens, so a ten-token text loses its last word.
  EXPECT_EQ(counter->truncate(ten, 10), tokens(9));
  // An empty text truncates to empty at every budget, including zero and the largest u32.
  for (std::uint32_t max : {0u, 1u, 5u, 0xFFFFFFFFu}) EXPECT_EQ(counter->truncate("", max), "");
}

TEST(TokenCounter, TruncateInsideACharacterKeepsNothing) {
  // The emoji and the rare CJK character are each split across byte tokens, so some
  // limits cut inside them; those give the empty prefix however much precedes them.
  const auto counter = load_shared_tokenizer();
  const std::string text = tokens(30) + " \xF0\x9F\xA6\x9C\xF0\x9F\xA6\x9C \xE9\xBE\x98 done";
  const auto ranks = cl100k().encode_ordinary(text);
  int inside = 0;
  for (std::uint32_t max = 0; max < 70; ++max) {
    const std::string_view cut = counter->truncate(text, max);
    ASSERT_EQ(cut.data(), text.data());
    ASSERT_LE(cut.size(), text.size());
    // Recomputes the counter's token limit the same way, then sums the byte lengths of that many
    // leading tokens to find where a cut would land.
    const auto limit = static_cast<std::size_t>(max / 1.1);
    std::size_t k = 0;
    for (std::size_t i = 0; i < limit && i < ranks.size(); ++i) k += cl100k().token_bytes(ranks[i]).size();
    // A byte whose top two bits are 10 is a UTF-8 continuation byte, so a cut before it lies
    // inside a character; the end of the text always counts as a boundary.
    const bool boundary = k == text.size() || (static_cast<unsigned char>(text[k]) & 0xC0) != 0x80;
    // When the limit covers every token the whole text is kept. Otherwise the prefix ends at byte
    // k on a boundary, or is empty inside a character.
    if (limit >= ranks.size()) {
      EXPECT_EQ(cut.size(), text.size()) << max;
    } else if (boundary) {
      EXPECT_EQ(cut.size(), k) << max;
    } else {
      EXPECT_EQ(cut.size(), 0u) << max;
      ++inside;
    }
  }
  // Guards the test itself: if no limit from 0 to 69 landed inside the emoji or the CJK character,
  // the empty-prefix branch would go untested.
  EXPECT_GT(inside, 0) << "the text should have cuts inside a character";
}

TEST(TokenCounter, CountersShareOneTokenizer) {
  const auto a = load_shared_tokenizer();
  const auto b = load_shared_tokenizer();
  // Each call builds a new counter object, but both must point at one tokenizer, and the
  // multiplier must be exactly the double 1.1.
  EXPECT_NE(a.get(), b.get());
  const auto& ba = dynamic_cast<const BpeTokenCounter&>(*a);
  const auto& bb = dynamic_cast<const BpeTokenCounter&>(*b);
  EXPECT_EQ(&ba.tokenizer(), &bb.tokenizer());
  EXPECT_EQ(ba.multiplier(), 1.1);
  // shared_token_counter() returns the same object on repeated calls.
  EXPECT_EQ(shared_token_counter().get(), shared_token_counter().get());
}

TEST(TokenCounter, InvalidUtf8IsCountedNotRefused) {
  const auto counter = load_shared_tokenizer();
  // ASCII words mixed with byte sequences that are not valid UTF-8, ending in an incomplete one;
  // counting and truncation must still answer.
  const std::string text = "ok \xFF\xC0\x80\xED\xA0\x80 \xF4\x90\x80\x80 end\xE2\x82";
  EXPECT_GE(counter->count(text), 2u);
  const std::string_view cut = counter->truncate(text, 4);
  EXPECT_EQ(cut.data(), text.data());
  EXPECT_LE(cut.size(), text.size());
}

// Random texts of words drawn from a small set, so pieces repeat and many of them share
// a slot of a small cache: words that differ only past their eighth byte or only in
// their last (with other counts), pieces of 8 and 14 to 16 bytes and longer ones of
// equal lengths, other scripts, numbers, punctuation, white space, invalid sequences and
// random bytes.
std::string random_words(std::mt19937& rng, std::size_t words) {
  // Words drawn from a small set keep repeating, so many of them land in the same slot of a small
  // cache, as the comment above describes.
  static const char* const kWords[] = {
      "the", " the", " a", "counter", " counters", " counterpart", " abcdefgh", " abcdefgi", "abcdefghijklmnop",
      "abcdefghijklmnoq", " configuration", " configuratios", " configurations", " configurationz", " implementations",
      " implementationz", " configurationsx", " abcdefghijklmnopq", " abcdefghijklmnopqrstuvwxyz",
      " abcdefghijklmnopqrstuvwxyZ", " internationalization", " internationalizatiox", "Hello", " HELLO", " it's", "'ll",
      " 12345", " 3.14", "\n", "\n\n    ", "  ", "\t", " {", "();", " ->", " ==", " //", "\"", " \xC3\xA9t\xC3\xA9",
      "\xE5\xAD\x97\xE5\xAD\x97\xE4\xB8\x80", " \xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82",
      "\xF0\x9F\x91\x8D", "\xC2\xA0", "\xE3\x80\x80", " \xFF\xFE", "\xC3", "\xE4\xB8", "\xED\xA0\x80x"};
  std::string text;
  for (std::size_t i = 0; i < words; ++i) {
    // About one word in twenty is replaced by one to six random bytes, which puts arbitrary
    // invalid sequences into the text.
    if (rng() % 20 == 0) {
      for (int b = 1 + rng() % 6; b > 0; --b) text += static_cast<char>(rng() & 0xFF);
    } else {
      text += kWords[rng() % std::size(kWords)];
    }
  }
  return text;
}

TEST(TokenCounter, CachedCountEqualsThePlainCount) {
  // A fixed seed makes every random text reproducible when an assertion fails.
  std::mt19937 rng(2029);
  for (int round = 0; round < 400; ++round) {
    const std::string text = random_words(rng, rng() % 300);
    const std::size_t plain = cl100k().count_ordinary(text);
    // Each cache width, from 0 bits to 12, must reproduce the plain count exactly, so cache
    // collisions may never change a result.
    for (unsigned bits : {0u, 1u, 3u, 12u}) {
      ASSERT_EQ(detail::count_tokens_cached(cl100k(), text, bits), plain)
          << bits << " cache bits, text " << testing::PrintToString(text);
    }
  }
  // Texts long enough for the counter's own cache, and a piece at the very end.
  const BpeTokenCounter counter(BpeTokenizer::cl100k_base().value());
  for (int round = 0; round < 20; ++round) {
    const std::string text = random_words(rng, 500 + rng() % 3000) + (round % 2 ? "abcdefgh" : " x");
    ASSERT_EQ(counter.count_tokens(text), cl100k().count_ordinary(text));
  }
}

TEST(TokenCounter, PieceCountIsTheLengthOfItsEncoding) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::string text = random_words(rng, 1 + rng() % 60);
    // split_pieces yields the pre-tokenizer pieces. For each piece, count_piece must equal the
    // number of ranks encode_piece appends to an empty vector.
    for (std::string_view piece : split_pieces(text)) {
      std::vector<Rank> ranks;
      cl100k().encode_piece(piece, ranks);
      ASSERT_EQ(cl100k().count_piece(piece), ranks.size()) << testing::PrintToString(std::string(piece));
    }
  }
}

}  // namespace
}  // namespace kernel::tokenizer
