#include "tokenizer/bpe.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "tokenizer/pretokenize.hpp"
#include "tokenizer/vocabulary_data.hpp"

namespace kernel::tokenizer {
namespace {

const BpeTokenizer& cl100k() { return *BpeTokenizer::cl100k_base().value(); }

std::string b64(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
  }
  return out;
}

// The 256 single bytes as ranks 0..255, then `merges` as ranks 256...
std::string vocabulary(const std::vector<std::string>& merges) {
  std::string text;
  int rank = 0;
  for (int b = 0; b < 256; ++b) text += b64(std::string(1, static_cast<char>(b))) + " " + std::to_string(rank++) + "\n";
  for (const std::string& m : merges) text += b64(m) + " " + std::to_string(rank++) + "\n";
  return text;
}

TEST(BpeTokenizer, CompiledVocabularyIsThePublishedFile) {
  const std::string_view text = cl100k_vocabulary_text();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  char buf[3];
  for (unsigned char d : digest) {
    std::snprintf(buf, sizeof buf, "%02x", d);
    hex += buf;
  }
  EXPECT_EQ(hex, "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7");
  EXPECT_EQ(cl100k_vocabulary_sha256(), hex);
  EXPECT_EQ(cl100k().size(), 100256u);
  EXPECT_EQ(cl100k().token_bytes(0), "!");
  EXPECT_EQ(cl100k().rank_of(" the"), 279u);
  EXPECT_EQ(cl100k().rank_of("no such token at all"), BpeTokenizer::kNoRank);
  EXPECT_EQ(&cl100k(), BpeTokenizer::cl100k_base().value().get());  // built once
}

TEST(BpeTokenizer, RefusesMalformedVocabularies) {
  const std::string bytes = vocabulary({});
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "no tokens"},
      {"IQ==0\n", "line 1: no space between token and rank"},
      {"IQ== x\n", "line 1: rank is not a decimal number"},
      {"IQ== 1\n", "line 1: rank 1, expected 0"},
      {"I=Q= 0\n", "line 1: token is not Base64"},
      {"IQ 0\n", "line 1: token is not Base64"},
      {"IQ==IQ== 0\n", "line 1: token is not Base64"},  // padding before the last group
      {"IQ=A 0\n", "line 1: token is not Base64"},
      {"IQ\xC3\xA9 0\n", "line 1: token is not Base64"},
      {bytes + b64("!") + " 256\n", "token 256 repeats an earlier token"},
      {"IQ== 0\n", "byte 0 is not a token"},
  };
  for (const auto& c : cases) {
    const auto r = BpeTokenizer::from_vocabulary(c.text);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(BpeTokenizer::from_vocabulary(bytes).ok());
}

TEST(BpeTokenizer, MergesLowestRankFirstAndLeftmostOnTies) {
  // "ab" outranks "bc"; of the two "aa" pairs in "aaa" the left one merges.
  const auto t = BpeTokenizer::from_vocabulary(vocabulary({"ab", "bc", "aa", "abc", "aab"})).value();
  for (auto merge : {BpeTokenizer::Merge::scan, BpeTokenizer::Merge::tree, BpeTokenizer::Merge::heap,
                     BpeTokenizer::Merge::backtrack}) {
    std::vector<Rank> out;
    t->encode_piece("abcd", out, merge);  // ab, c, d: "bc" loses to "ab"; "abc" then merges ab + c
    EXPECT_EQ(out, (std::vector<Rank>{259, 'd'}));
    out.clear();
    t->encode_piece("aaab", out, merge);  // a a ab (rank 256 first), then aa ab; no "aaab"
    EXPECT_EQ(out, (std::vector<Rank>{258, 256}));
    out.clear();
    t->encode_piece("aaa", out, merge);
    EXPECT_EQ(out, (std::vector<Rank>{258, 'a'}));
  }
}

TEST(BpeTokenizer, MergeStrategiesAgree) {
  // Pieces of up to 16 bytes go through all three strategies, longer ones through two.
  std::mt19937 rng(7);
  const std::string alphabets[] = {"ab ", "etaoinshrdlu", "\xE4\xB8\x80\xE4\xBA\x8C\xE7\x9A\x84\xF0\x9F\x98\x80"};
  for (int i = 0; i < 3000; ++i) {
    const std::string& alpha = alphabets[i % 3];
    std::string piece;
    const std::size_t len = 2 + rng() % (i % 2 == 0 ? 15 : 300);
    for (std::size_t k = 0; k < len; ++k) piece += i % 5 == 4 ? static_cast<char>(rng()) : alpha[rng() % alpha.size()];
    std::vector<Rank> tree, heap, backtrack;
    cl100k().encode_piece(piece, tree, BpeTokenizer::Merge::tree);
    cl100k().encode_piece(piece, heap, BpeTokenizer::Merge::heap);
    cl100k().encode_piece(piece, backtrack, BpeTokenizer::Merge::backtrack);
    ASSERT_EQ(tree, heap) << piece;
    ASSERT_EQ(backtrack, heap) << piece;
    if (len <= 16) {
      std::vector<Rank> scan;
      cl100k().encode_piece(piece, scan, BpeTokenizer::Merge::scan);
      ASSERT_EQ(scan, heap) << piece;
    }
    std::string joined;
    for (Rank r : tree) joined += cl100k().token_bytes(r);
    ASSERT_EQ(joined, piece);
  }
}

// Random pieces of several kinds of text, as the pre-tokenizer may cut them or not:
// backtracking must give the heap merge's tokens.
std::string random_text(std::mt19937& rng, int kind, std::size_t units) {
  static const std::vector<std::string> cjk = {
      "\xE7\x9A\x84", "\xE4\xB8\xAD", "\xE5\x9B\xBD", "\xE4\xBA\xBA", "\xE5\xAD\x97", "\xE3\x81\x82",
      "\xE3\x81\xAE", "\xE3\x82\xA2", "\xE3\x83\xB3", "\xE3\x80\x82", "\xEF\xBC\x8C", "\xEA\xB0\x80",
      "\xED\x95\x9C", "\xE9\xBE\x98", "\xE6\x97\xA5", "\xE6\x9C\xAC"};
  static const std::vector<std::string> mixed = {
      "a", "e", "th", "ing", "tion", " ", "  ", "\n", "\t", "1", "42", ".", ",", "'s", "(", "=>", "\xC3\xA9", "\xD0\xB0",
      "\xD0\xBF\xD1\x80", "\xCE\xB1", "\xD8\xA7\xD9\x84", "\xE0\xA4\x95", "\xF0\x9F\x98\x80", "\xE2\x80\x94",
      "\xE4\xB8\xAD", "\xEA\xB0\x80"};
  std::string text;
  switch (kind) {
    case 0:  // CJK (common characters, then any of the main blocks) with now and then something else
      for (std::size_t k = 0; k < units; ++k) {
        const unsigned pick = rng() % 8;
        if (pick == 0) {
          text += mixed[rng() % mixed.size()];
        } else if (pick < 4) {
          text += cjk[rng() % cjk.size()];
        } else {
          // Han, kana or Hangul: three UTF-8 bytes.
          const std::uint32_t blocks[][2] = {{0x4E00, 0x9FFF}, {0x3040, 0x30FF}, {0xAC00, 0xD7A3}, {0x4E00, 0x4FFF}};
          const auto& b = blocks[rng() % 4];
          const std::uint32_t cp = b[0] + rng() % (b[1] - b[0] + 1);
          text += static_cast<char>(0xE0 | (cp >> 12));
          text += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          text += static_cast<char>(0x80 | (cp & 0x3F));
        }
      }
      break;
    case 1: {  // runs of one or two repeated characters
      const std::string chars[] = {"a", "e", "z", " ", "-", "=", "0", ".", "\n", "\xE5\xAD\x97", "\xC3\xA9"};
      const std::string& x = chars[rng() % std::size(chars)];
      const std::string& y = chars[rng() % std::size(chars)];
      for (std::size_t k = 0; k < units; ++k) text += rng() % 16 != 0 ? x : y;
      break;
    }
    case 2:  // random bytes
      for (std::size_t k = 0; k < units; ++k) text += static_cast<char>(rng());
      break;
    default:  // mixed scripts, words and punctuation
      for (std::size_t k = 0; k < units; ++k) text += mixed[rng() % mixed.size()];
  }
  return text;
}

TEST(BpeTokenizer, BacktrackingMatchesTheHeapMerge) {
  std::mt19937 rng(2026);
  for (int i = 0; i < 6000; ++i) {
    const int kind = i % 4;
    const std::string piece = random_text(rng, kind, 1 + rng() % (i % 3 == 0 ? 400 : 40));
    if (piece.size() < 2) continue;
    std::vector<Rank> heap, backtrack;
    cl100k().encode_piece(piece, heap, BpeTokenizer::Merge::heap);
    cl100k().encode_piece(piece, backtrack, BpeTokenizer::Merge::backtrack);
    ASSERT_EQ(backtrack, heap) << "kind " << kind << ": " << b64(piece);
  }
  // Long runs, longer than any token, of each repeated character.
  for (const std::string_view unit : {"a", " ", "0", "\xE5\xAD\x97", "ab", "\n\n "}) {
    std::string piece;
    while (piece.size() < 5000) piece += unit;
    std::vector<Rank> heap, backtrack;
    cl100k().encode_piece(piece, heap, BpeTokenizer::Merge::heap);
    cl100k().encode_piece(piece, backtrack, BpeTokenizer::Merge::backtrack);
    ASSERT_EQ(backtrack, heap) << b64(unit);
  }
}

// Small random vocabularies over three letters hold what cl100k_base does not: tokens
// their own bytes never merge into, and tokens whose merge runs out of rank order.
// Backtracking must still give the heap merge's tokens (or leave the piece to it).
TEST(BpeTokenizer, BacktrackingMatchesTheHeapMergeOnOddVocabularies) {
  std::mt19937 rng(11);
  for (int v = 0; v < 60; ++v) {
    std::vector<std::string> merges;
    std::set<std::string> seen;
    while (merges.size() < static_cast<std::size_t>(12 + v % 20)) {
      std::string token;
      for (std::size_t k = 2 + rng() % (v % 3 == 0 ? 2 : 5); k-- > 0;) token += "abc"[rng() % 3];
      if (seen.insert(token).second) merges.push_back(token);
    }
    const auto t = BpeTokenizer::from_vocabulary(vocabulary(merges)).value();
    // Every string of up to seven letters, then longer random ones.
    std::vector<std::string> pieces;
    for (std::size_t len = 2; len <= 7; ++len) {
      std::size_t total = 1;
      for (std::size_t k = 0; k < len; ++k) total *= 3;
      for (std::size_t i = 0; i < total; ++i) {
        std::string piece;
        for (std::size_t j = 0, x = i; j < len; ++j, x /= 3) piece += "abc"[x % 3];
        pieces.push_back(piece);
      }
    }
    for (int i = 0; i < 200; ++i) {
      std::string piece;
      for (std::size_t k = 8 + rng() % 60; k-- > 0;) piece += "abc"[rng() % 3];
      pieces.push_back(piece);
    }
    for (const std::string& piece : pieces) {
      std::vector<Rank> heap, backtrack;
      t->encode_piece(piece, heap, BpeTokenizer::Merge::heap);
      t->encode_piece(piece, backtrack, BpeTokenizer::Merge::backtrack);
      ASSERT_EQ(backtrack, heap) << "vocabulary " << v << ", piece " << piece;
    }
  }
}

// The encoding cuts pieces where no token can span and takes shortcuts for short
// strings; every piece merged whole by the heap must give the same tokens.
TEST(BpeTokenizer, EncodingMatchesWholePieceMerging) {
  std::mt19937 rng(29);
  const std::vector<std::string> units = {
      "\xE7\x9A\x84", "\xE4\xB8\xAD", "\xE5\x9B\xBD", "\xE3\x81\x82", "\xE3\x82\xA2", "\xE3\x80\x82",
      "\xEF\xBC\x8C", "\xED\x9F\xBF", "\xE0\xA4\x95", "\xC3\xA9", "\xF0\x9F\x98\x80", "a", "th", "ing",
      " ", "\n", "1", "'s", ".", "\x80", "\xE5", "\xFF"};
  for (int i = 0; i < 8000; ++i) {
    std::string text;
    if (i % 2 == 0) {
      for (std::size_t k = 1 + rng() % 60; k-- > 0;) {
        // Mostly CJK, some of every other kind.
        text += units[rng() % 4 != 0 ? rng() % 9 : rng() % units.size()];
      }
    } else {
      text = random_text(rng, i / 2 % 4, 1 + rng() % (i % 7 == 1 ? 300 : 60));
    }
    std::vector<Rank> whole;
    for (std::string_view piece : split_pieces(text)) cl100k().encode_piece(piece, whole, BpeTokenizer::Merge::heap);
    ASSERT_EQ(cl100k().encode_ordinary(text), whole) << b64(text);
    ASSERT_EQ(cl100k().count_ordinary(text), whole.size());
  }
}

TEST(BpeTokenizer, EncodingsConcatenateToTheText) {
  const std::string text = "Hello, world! \xE6\x97\xA5\xE6\x9C\xAC 123456 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\n\n\tdon'T\xFF";
  std::string joined;
  const auto ranks = cl100k().encode_ordinary(text);
  for (Rank r : ranks) joined += cl100k().token_bytes(r);
  EXPECT_EQ(joined, text);
  EXPECT_EQ(cl100k().count_ordinary(text), ranks.size());
  EXPECT_TRUE(cl100k().encode_ordinary("").empty());
}

TEST(BpeTokenizer, LongPiecesEncode) {
  // One piece of a million letters, and a million spaces: merged through the heap.
  for (const std::string& text : {std::string(1 << 20, 'a'), std::string(1 << 20, ' '), std::string(1 << 20, '.')}) {
    const auto ranks = cl100k().encode_ordinary(text);
    std::size_t bytes = 0;
    for (Rank r : ranks) bytes += cl100k().token_bytes(r).size();
    EXPECT_EQ(bytes, text.size());
    EXPECT_LT(ranks.size(), text.size() / 4);
  }
}

TEST(BpeTokenizer, TokenPrefixStopsAfterTheLimit) {
  const std::string text = " the the the the";  // four tokens of four bytes
  EXPECT_EQ(cl100k().token_prefix(text, 0).bytes, 0u);
  EXPECT_FALSE(cl100k().token_prefix(text, 0).fits);
  EXPECT_EQ(cl100k().token_prefix(text, 3).bytes, 12u);
  EXPECT_FALSE(cl100k().token_prefix(text, 3).fits);
  EXPECT_TRUE(cl100k().token_prefix(text, 4).fits);
  EXPECT_EQ(cl100k().token_prefix(text, 4).bytes, text.size());
}

}  // namespace
}  // namespace kernel::tokenizer
