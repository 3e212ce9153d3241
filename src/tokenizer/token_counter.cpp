#include "tokenizer/token_counter.hpp"

#include <cmath>
#include <string>

#include "base/invariant.hpp"
#include "tokenizer/bpe.hpp"

namespace kernel::tokenizer {
namespace {

constexpr double kU32Max = 4294967295.0;

std::uint32_t clamp_u32(double x) noexcept {
  if (!(x > 0.0)) return 0;  // also NaN
  if (x >= kU32Max) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(x);
}

// True when the bytes form valid UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else return false;
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

BpeTokenCounter::BpeTokenCounter(std::shared_ptr<const BpeTokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {
  KERNEL_ASSERT(tokenizer_ != nullptr, "BpeTokenCounter: no tokenizer");
}

std::uint32_t BpeTokenCounter::count(std::string_view text) const {
  const std::size_t tokens = tokenizer_->count_ordinary(text);
  const std::uint32_t n = tokens > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(tokens);
  const std::uint32_t x = clamp_u32(std::ceil(static_cast<double>(n) * multiplier_));
  return x < 1 ? 1 : x;
}

std::string_view BpeTokenCounter::truncate(std::string_view text, std::uint32_t max_tokens) const {
  const std::uint32_t limit = clamp_u32(std::floor(static_cast<double>(max_tokens) / multiplier_));
  const BpeTokenizer::Prefix prefix = tokenizer_->token_prefix(text, limit);
  if (prefix.fits) return text;
  // The first `limit` tokens cover text[0, k); a cut inside a character keeps nothing.
  const std::size_t k = prefix.bytes;
  if (!valid_utf8(text.substr(0, k))) return text.substr(0, 0);
  std::size_t end = k < text.size() ? k : text.size();
  while (end > 0 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::shared_ptr<const TokenCounter> load_shared_tokenizer() {
  const auto& tokenizer = BpeTokenizer::cl100k_base();
  if (!tokenizer.ok()) base::invariant_failed("failed to load cl100k_base: " + tokenizer.error());
  return std::make_shared<const BpeTokenCounter>(tokenizer.value());
}

std::shared_ptr<const TokenCounter> shared_token_counter() {
  static const std::shared_ptr<const TokenCounter> counter = load_shared_tokenizer();
  return counter;
}

}  // namespace kernel::tokenizer
