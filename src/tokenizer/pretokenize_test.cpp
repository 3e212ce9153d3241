#include "tokenizer/pretokenize.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kernel::tokenizer
