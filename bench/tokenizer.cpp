// Token counter speed.
//   tokenizer          first use in the process, message-sized texts (with the
//                      speed-up the piece cache gives at each size), then long
//                      pathological pieces at three sizes (a linear encoder keeps
//                      the MB/s flat)
//   tokenizer FILE N   counts the tokens of FILE N times; prints the best run as
//                      "tokens T bytes B seconds S"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tokenizer/bpe.hpp"
#include "tokenizer/token_counter.hpp"
#include "timing.hpp"

namespace {

using bench_timing::Clock;
using bench_timing::since;
using kernel::tokenizer::BpeTokenizer;


const BpeTokenizer& cl100k() { return *BpeTokenizer::cl100k_base().value(); }

// The counter's own count (not inflated), as the kernel's token counting runs it.
const kernel::tokenizer::BpeTokenCounter& counter() {
  // Built once, on the first call, and shared by every later count in this process; the "first
  // use" timing below goes through shared_token_counter() instead.
  static const kernel::tokenizer::BpeTokenCounter c(BpeTokenizer::cl100k_base().value());
  return c;
}

// Keeps the fastest of `runs` timed counts; `tokens` ends with the last run's count. With `runs`
// at zero or below, nothing is counted, `tokens` is left as it was and 1e300 comes back.
double best_count_seconds(const std::string& text, int runs, std::size_t& tokens) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    tokens = counter().count_tokens(text);
    const double s = since(t);
    if (s < best) best = s;
  }
  return best;
}

int pathological() {
  const auto t = Clock::now();
  const auto shared = kernel::tokenizer::shared_token_counter();
  std::printf("first use of the counter: %.1f ms\n", since(t) * 1e3);
  const auto t2 = Clock::now();
  // The loop's total in milliseconds equals microseconds per call, because it runs 1000 times. For
  // example, 0.5 ms for the whole loop prints as 0.50 us.
  for (int i = 0; i < 1000; ++i) (void)kernel::tokenizer::load_shared_tokenizer();
  std::printf("a further counter (as each kernel makes): %.2f us\n", since(t2) * 1e3);
  // Fixed seed, so every run builds the same random texts.
  std::mt19937 rng(1);
  const std::string letters = "etaoinshrdlucmfwypvbgkqjxz";
  struct Kind {
    const char* name;
    std::string (*make)(std::size_t, std::mt19937&, const std::string&);
  };
  const Kind kinds[] = {
      {"letters, no spaces", [](std::size_t n, std::mt19937& r, const std::string& l) {
         std::string s(n, 'a');
         for (char& c : s) c = l[r() % l.size()];
         return s;
       }},
      {"one repeated letter", [](std::size_t n, std::mt19937&, const std::string&) { return std::string(n, 'a'); }},
      {"one repeated space", [](std::size_t n, std::mt19937&, const std::string&) { return std::string(n, ' '); }},
      {"one repeated CJK character", [](std::size_t n, std::mt19937&, const std::string&) {
         std::string s;
         while (s.size() + 3 <= n) s += "\xE5\xAD\x97";
         return s;
       }},
  };
  // Message-sized texts, as the kernel counts them: the counter against the same count
  // without its piece cache, per size.
  {
    static const char* const kWords[] = {" the", " of", " and", " to", " a", " in", " is", " that", " for", " it",
                                         " as", " with", " was", " on", " be", " by", " this", " are", " from", " or",
                                         " kernel", " token", " counter", " journal", " record", " step", " agent",
                                         " provider", " call", " result", ".", ",", "\n", " (", ")", " 42", " don't"};
    std::string words;
    while (words.size() < (1u << 20)) words += kWords[rng() % std::size(kWords)];
    std::printf("%-28s", "message-sized prose");
    for (std::size_t size : {std::size_t{1} << 10, std::size_t{8} << 10, std::size_t{64} << 10,
                             std::size_t{512} << 10}) {
      double cached = 0, plain = 0;
      std::size_t sink = 0;
      for (int round = 0; round < 3; ++round) {
        const auto t0 = Clock::now();
        // Only whole chunks are counted. At 512 KB, the text holds two chunks.
        for (std::size_t at = 0; at + size <= words.size(); at += size) {
          sink += counter().count_tokens({words.data() + at, size});
        }
        const auto t1 = Clock::now();
        for (std::size_t at = 0; at + size <= words.size(); at += size) {
          sink += kernel::tokenizer::detail::count_tokens_cached(cl100k(), {words.data() + at, size}, 0);
        }
        const double c = std::chrono::duration<double>(t1 - t0).count(), p = since(t1);
        // Round 0 sets the first times; later rounds keep the faster one, so each size reports the
        // best of three.
        cached = round == 0 || c < cached ? c : cached;
        plain = round == 0 || p < plain ? p : plain;
      }
      // versus() puts the ratio of the cached time to the uncached time the way round that makes
      // the number at least 1.
      std::printf("  %5zu B: %6.1f MB/s (%s)", size, words.size() / cached / 1e6,
                  bench_timing::versus(cached, plain, "uncached").c_str());
      // Reading `sink` keeps the counts in use. The "?" appears only if every count came to zero.
      if (sink == 0) std::printf("?");
    }
    std::printf("\n");
  }
  for (const Kind& k : kinds) {
    std::printf("%-28s", k.name);
    for (std::size_t size : {std::size_t{100} << 10, std::size_t{1} << 20, std::size_t{10} << 20}) {
      const std::string text = k.make(size, rng, letters);
      std::size_t tokens = 0;
      // The 10 MB texts are counted once, and the smaller ones take the best of three.
      const double s = best_count_seconds(text, size > (1u << 20) ? 1 : 3, tokens);
      std::printf("  %5zu KB: %7.1f MB/s", size >> 10, text.size() / s / 1e6);
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments, the built-in tables run; otherwise both FILE and RUNS must be given.
  if (argc == 1) return pathological();
  if (argc != 3) {
    std::fputs("usage: tokenizer [FILE RUNS]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tokenizer: cannot read %s\n", argv[1]);
    return 1;
  }
  // Reads the whole file in binary mode, so its bytes are counted exactly as stored.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t tokens = 0;
  // atoi gives 0 for a count that is not a number, which leaves `tokens` at 0 and the seconds at
  // 1e300.
  const double s = best_count_seconds(text, std::atoi(argv[2]), tokens);
  std::printf("tokens %zu bytes %zu seconds %.6f\n", tokens, text.size(), s);
  return 0;
}
