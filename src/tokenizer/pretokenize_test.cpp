#include "tokenizer/pretokenize.hpp"
#include "tokenizer/piece_scan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

namespace kernel::tokenizer {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::vector<std::string> pieces;
};

std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view p : split_pieces(text)) out.emplace_back(p);
  return out;
}

TEST(Pretokenize, SplitsLikeThePattern) {
  const std::vector<Case> cases = {
      {"contractions in any case", "I'm he'S we'RE they'Ve it'LL I'd 'T",
       {"I", "'m", " he", "'S", " we", "'RE", " they", "'Ve", " it", "'LL", " I", "'d", " '", "T"}},
      {"contraction before letters", "'sun'lla", {"'s", "un", "'ll", "a"}},
      {"long s folds to s", "'\xC5\xBFx", {"'\xC5\xBF", "x"}},
      {"apostrophe before other letters", "'hello 'e", {"'hello", " '", "e"}},
      {"letters take one leading non-letter", "$abc .Net\tx", {"$abc", " .", "Net", "\tx"}},
      {"newline is never a prefix", "\nabc", {"\n", "abc"}},
      {"numbers in threes", "1234567", {"123", "456", "7"}},
      {"numbers are not a letter prefix", "3rd", {"3", "rd"}},
      {"punctuation run takes a space and newlines", "a !?\r\n\nb", {"a", " !?\r\n\n", "b"}},
      {"a space before a number stands alone", "x 12", {"x", " ", "12"}},
      {"white space before a word keeps one space for it", "a   b", {"a", "  ", " b"}},
      {"white space up to the last newline", "a  \n \n  b", {"a", "  \n \n", " ", " b"}},
      {"trailing white space is one piece", "a   ", {"a", "   "}},
      {"white space before punctuation", "a \t!", {"a", " ", "\t", "!"}},
      {"non-ASCII classes", "na\xC3\xAFve \xE2\x91\xA0\xE2\x91\xA1 \xE3\x80\x80x",
       {"na\xC3\xAFve", " ", "\xE2\x91\xA0\xE2\x91\xA1", " ", "\xE3\x80\x80x"}},
      {"combining mark is not a letter", "e\xCC\x81t\xCC\x81", {"e", "\xCC\x81t", "\xCC\x81"}},
      {"invalid bytes are other characters", "a\xFF\xFE" "b\xC3", {"a", "\xFF\xFE", "b", "\xC3"}},
      {"truncated sequence then letters", "\xE4\xB8x", {"\xE4\xB8", "x"}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pieces_of(c.text), c.pieces) << c.name;
  }
}

TEST(Pretokenize, PiecesCoverTheText) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += static_cast<char>((i * 7919) % 256);
  std::string joined;
  for (std::string_view p : split_pieces(text)) {
    ASSERT_FALSE(p.empty());
    joined += p;
  }
  EXPECT_EQ(joined, text);
}

// Random texts built from fragments that sit on every decision of the scanner: ASCII
// by kind, contractions, characters whose class only decoding tells (letters, numbers,
// white space and marks past ASCII), invalid and truncated sequences, random bytes.
std::string random_text(std::mt19937& rng, std::size_t fragments) {
  static const char* const kFragments[] = {
      "a", "Zq", "word", "averyveryverylongwordindeed", "0", "42", "7", " ", "  ", "\t", "\v\f", "\n", "\r\n",
      "\n\n", "'", "'s", "'S", "'t", "'re", "'VE", "'ll", "'Lx", "'d", "'m", "'r", ".", "!?", "(", "\"", "-", "_",
      "\xC3\xA9", "\xE5\xAD\x97", "\xC5\xBF", "\xCC\x81", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xC2\x85",
      "\xE2\x91\xA0", "\xD9\xA3", "\xE0\xA4\x95", "\xEF\xBC\x81", "\xF0\x9F\x91\x8D", "\xE2\x80\x94", "\xFF", "\xC3",
      "\xE4\xB8", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC0\x80"};
  std::string text;
  for (std::size_t i = 0; i < fragments; ++i) {
    if (rng() % 16 == 0) {
      text += static_cast<char>(rng() & 0xFF);
    } else {
      text += kFragments[rng() % std::size(kFragments)];
    }
  }
  return text;
}

TEST(Pretokenize, ByteKindScanAgreesWithCharacterScan) {
  std::mt19937 rng(29);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng, 1 + rng() % 40);
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t plain = detail::plain_piece_end(text, pos);
      ASSERT_EQ(piece_end(text, pos), plain) << "at " << pos << " of " << testing::PrintToString(text);
      pos = plain;
    }
  }
}


// The byte classes taken 16 bytes at a time are those of the byte kinds, on blocks of
// random bytes and of the bytes at the edges of every range the vector compares test.
TEST(Pretokenize, ByteClassesAgreeWithTheByteKinds) {
  static const unsigned char kEdges[] = {0x00, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x1F, 0x20, 0x21, 0x27,
                                         0x2F, 0x30, 0x39, 0x3A, 0x40, 0x41, 0x5A, 0x5B, 0x60, 0x61, 0x7A, 0x7B,
                                         0x7F, 0x80, 0x89, 0x8D, 0xA0, 0xC1, 0xE1, 0xFA, 0xFF};
  std::mt19937 rng(37);
  for (int round = 0; round < 2000; ++round) {
    unsigned char block[64];
    for (unsigned char& b : block) b = round % 2 == 0 ? static_cast<unsigned char>(rng()) : kEdges[rng() % std::size(kEdges)];
    const detail::ByteClasses fast = detail::byte_classes(block);
    const detail::ByteClasses plain = detail::byte_classes_bytewise(block);
    ASSERT_EQ(fast.letter, plain.letter);
    ASSERT_EQ(fast.digit, plain.digit);
    ASSERT_EQ(fast.space, plain.space);
    ASSERT_EQ(fast.blank, plain.blank);
    ASSERT_EQ(fast.newline, plain.newline);
    ASSERT_EQ(fast.quote, plain.quote);
    ASSERT_EQ(fast.high, plain.high);
  }
}

// ASCII prose and code with the white space, marks and quotes that the block scan
// decides or leaves to the byte scan: runs of blanks between and after newlines, marks
// before newlines and letters, digits in runs longer than three, contractions.
std::string ascii_text(std::mt19937& rng, std::size_t fragments) {
  static const char* const kFragments[] = {
      "a", "word", "Kernel", "averyveryverylongwordindeed", " ", "  ", "    ", "\t", "\v", "\n", "\r\n", "\n\n",
      "\n    ", " \n", "  \n  ", ".", ",", "..", "(", ")", " (", "\"", "_", "=", "->", "{", "}", ";", "\x01", "\x7F",
      "1", "42", "1024", "3rd", "'", "'s", "'ll", "'x", "\xC3\xA9"};
  std::string text;
  for (std::size_t i = 0; i < fragments; ++i) text += kFragments[rng() % std::size(kFragments)];
  return text;
}

// The starts found for 64 bytes at once are the cuts of the byte scan, in order, each
// one found while none is skipped.
TEST(Pretokenize, BlockStartsAreTheScansCuts) {
  std::mt19937 rng(31);
  std::size_t found = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = round % 4 == 0 ? random_text(rng, 40 + rng() % 60) : ascii_text(rng, 30 + rng() % 60);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t pos = 0; pos + 64 <= text.size(); pos = detail::plain_piece_end(text, pos)) {
      const std::uint64_t starts = detail::block_starts(s + pos);
      std::size_t cut = pos;
      for (std::uint64_t rest = starts & (starts - 1); rest != 0; rest &= rest - 1) {
        cut = detail::plain_piece_end(text, cut);
        ASSERT_EQ(pos + static_cast<std::size_t>(std::countr_zero(rest)), cut)
            << "from " << pos << " of " << testing::PrintToString(text);
        ++found;
      }
    }
  }
  EXPECT_GT(found, 100000u);  // the block scan decides most ASCII cuts
}

}  // namespace
}  // namespace kernel::tokenizer
