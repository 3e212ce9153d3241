// tokenize: prints the cl100k_base ordinary encoding of its standard input as one
// line of space-separated token ranks.
//
//   tokenize            the whole input is one text
//   tokenize --batch    the input is a series of texts, each written as its byte
//                       length in decimal, a newline, then its bytes; one line of
//                       ranks per text
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/bpe.hpp"

namespace {

using kernel::tokenizer::BpeTokenizer;

void print_ranks(const BpeTokenizer& tokenizer, std::string_view text, std::string& out) {
  const std::vector<kernel::tokenizer::Rank> ranks = tokenizer.encode_ordinary(text);
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(ranks[i]);
  }
  out.push_back('\n');
}

int usage() {
  std::fputs("usage: tokenize [--batch] < text\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool batch = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--batch") == 0) batch = true;
    else return usage();
  }
  const auto& loaded = BpeTokenizer::cl100k_base();
  if (!loaded.ok()) {
    std::fprintf(stderr, "tokenize: failed to load cl100k_base: %s\n", loaded.error().c_str());
    return 1;
  }
  const BpeTokenizer& tokenizer = *loaded.value();
  std::ios::sync_with_stdio(false);
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out;
  if (!batch) {
    print_ranks(tokenizer, input, out);
  } else {
    std::size_t pos = 0;
    while (pos < input.size()) {
      const std::size_t eol = input.find('\n', pos);
      if (eol == std::string::npos || eol == pos || eol - pos > 18) {
        std::fputs("tokenize: malformed batch record length\n", stderr);
        return 1;
      }
      std::size_t len = 0;
      for (std::size_t i = pos; i < eol; ++i) {
        if (input[i] < '0' || input[i] > '9') {
          std::fputs("tokenize: malformed batch record length\n", stderr);
          return 1;
        }
        len = len * 10 + static_cast<std::size_t>(input[i] - '0');
      }
      if (len > input.size() - eol - 1) {
        std::fputs("tokenize: batch record runs past the end of the input\n", stderr);
        return 1;
      }
      print_ranks(tokenizer, std::string_view(input).substr(eol + 1, len), out);
      pos = eol + 1 + len;
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
