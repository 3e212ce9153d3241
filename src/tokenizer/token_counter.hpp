// The token counter: counts and cuts texts in cl100k_base tokens, inflated by a
// fixed multiplier of 1.1. Counters are immutable and shared; all of them use the
// one process-wide tokenizer, so making a counter never reloads the vocabulary.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace kernel::tokenizer {

class BpeTokenizer;

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  // ceil(tokens × multiplier) of the ordinary encoding, clamped to u32; never 0.
  virtual std::uint32_t count(std::string_view text) const = 0;
  // The longest prefix of `text` (a view into it) that fits in `max_tokens`
  // inflated tokens and ends on a character boundary; empty when the cut falls
  // inside a character.
  virtual std::string_view truncate(std::string_view text, std::uint32_t max_tokens) const = 0;
};

class BpeTokenCounter final : public TokenCounter {
 public:
  explicit BpeTokenCounter(std::shared_ptr<const BpeTokenizer> tokenizer);
  std::uint32_t count(std::string_view text) const override;
  // The number of tokens of the ordinary encoding, not inflated: the count of
  // `BpeTokenizer::count_ordinary`, found faster on long texts by keeping the counts of
  // recently seen pieces for the length of the call.
  std::size_t count_tokens(std::string_view text) const;
  std::string_view truncate(std::string_view text, std::uint32_t max_tokens) const override;
  double multiplier() const noexcept { return multiplier_; }
  const BpeTokenizer& tokenizer() const noexcept { return *tokenizer_; }

 private:
  std::shared_ptr<const BpeTokenizer> tokenizer_;
  const double multiplier_ = 1.1;
};

namespace detail {
// count_tokens with a cache of 2^cache_bits entries for short pieces and one a sixteenth
// of that (at least two) for long ones; cache_bits 0: none. Tests use tiny caches to make
// pieces collide.
std::size_t count_tokens_cached(const BpeTokenizer& tokenizer, std::string_view text, unsigned cache_bits);
}  // namespace detail

// A new counter over the cl100k_base tokenizer, which is built on the first call in
// the process and shared by all counters after it. A tokenizer that cannot be built
// is an internal fault: "failed to load cl100k_base: <cause>".
std::shared_ptr<const TokenCounter> load_shared_tokenizer();

// The process-wide counter: built by the first call, the same object after it.
std::shared_ptr<const TokenCounter> shared_token_counter();

}  // namespace kernel::tokenizer
