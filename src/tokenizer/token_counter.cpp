#include "tokenizer/token_counter.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "base/invariant.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "tokenizer/bpe.hpp"
#include "tokenizer/piece_scan.hpp"
#include "tokenizer/pretokenize.hpp"

namespace kernel::tokenizer {
namespace {

// Counts of recently seen pieces of up to 14 bytes. Direct-mapped: each piece has one
// slot, chosen by a hash of its bytes, and a slot keeps the piece's bytes (padded with
// zeros to 14) with its length and count in the last two bytes, so a hit is exact and a
// collision only evicts. Words repeat heavily in prose and code, and a hit costs one
// probe into this table instead of rank lookups in the vocabulary's much larger one.
class PieceCache {
 public:
  static constexpr std::size_t kMaxPiece = 14;

  explicit PieceCache(unsigned bits)  // 1 <= bits <= 63
      : shift_(64 - bits), slots_(std::make_unique<Slot[]>(std::size_t{1} << bits)) {}

  // The token count of text[pos, pos + len), 1 <= len <= kMaxPiece.
  [[gnu::always_inline]] std::size_t count(const BpeTokenizer& tokenizer, std::string_view text, std::size_t pos, std::size_t len) {
    std::uint64_t w[2] = {0, 0};
    if (std::endian::native == std::endian::little && pos + 16 <= text.size()) {
      std::memcpy(w, text.data() + pos, 16);
    } else {  // the same little-endian words, a byte at a time
      const auto* u = reinterpret_cast<const unsigned char*>(text.data() + pos);
      for (std::size_t i = 0; i < len; ++i) w[i / 8] |= std::uint64_t{u[i]} << (8 * (i % 8));
    }
    // Keep only the piece's own bytes (by table: a branch on the length would be
    // mispredicted on every other word of prose).
    w[0] &= kKeep[len][0];
    w[1] &= kKeep[len][1];
    const std::uint64_t key1 = w[1] | (std::uint64_t{len} << 56);  // bytes 14, 15 of w are 0
    std::uint64_t h = w[0] * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ key1) * 0xBF58476D1CE4E5B9ull;
    Slot& slot = slots_[h >> shift_];
    if (slot.w0 == w[0] && (slot.w1 & ~kCountBits) == key1) return (slot.w1 & kCountBits) >> 48;
    const std::size_t n = tokenizer.count_piece(text.substr(pos, len));  // at most len
    slot = {w[0], key1 | (std::uint64_t{n} << 48)};
    return n;
  }

 private:
  static constexpr std::uint64_t kCountBits = std::uint64_t{0xFF} << 48;
  // The bytes of the two words that a piece of each length keeps.
  static constexpr auto kKeep = [] {
    std::array<std::array<std::uint64_t, 2>, kMaxPiece + 1> keep{};
    for (std::size_t len = 0; len <= kMaxPiece; ++len) {
      for (std::size_t i = 0; i < len; ++i) keep[len][i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
    }
    return keep;
  }();
  struct Slot {
    std::uint64_t w0 = 0;
    std::uint64_t w1 = 0;  // 0: empty (the length of the piece in a slot is in its top byte)
  };
  unsigned shift_;
  std::unique_ptr<Slot[]> slots_;
};

// Counts of recently seen pieces of kMinPiece to kMaxPiece bytes (long words, runs of
// white space or of other scripts). A slot keeps where the piece stands in the text, its
// length and a hash of its bytes; a hit compares the bytes, so it is exact. The text
// outlives the cache, which lives for one count.
class LongPieceCache {
 public:
  static constexpr std::size_t kMinPiece = 15;
  static constexpr std::size_t kMaxPiece = 256;

  explicit LongPieceCache(unsigned bits)  // 1 <= bits <= 63
      : shift_(64 - bits), slots_(std::make_unique<Slot[]>(std::size_t{1} << bits)) {}

  // The token count of text[pos, pos + len), kMinPiece <= len <= kMaxPiece.
  std::size_t count(const BpeTokenizer& tokenizer, std::string_view text, std::size_t pos, std::size_t len) {
    const char* p = text.data() + pos;
    std::uint64_t h = len * 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < len; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, p + (i + 8 <= len ? i : len - 8), 8);  // the last word overlaps
      h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    Slot& slot = slots_[h >> shift_];
    if (slot.len == len && slot.hash == h && std::memcmp(text.data() + slot.at, p, len) == 0) return slot.count;
    const std::size_t n = tokenizer.count_piece(text.substr(pos, len));
    slot = {h, pos, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(n)};
    return n;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t at = 0;
    std::uint32_t len = 0;  // 0: empty
    std::uint32_t count = 0;
  };
  unsigned shift_;
  std::unique_ptr<Slot[]> slots_;
};

// The long pieces start where the short pieces end.
static_assert(LongPieceCache::kMinPiece == PieceCache::kMaxPiece + 1);

// Texts shorter than this are counted without a cache: setting one up costs more than
// it saves.
constexpr std::size_t kCacheFrom = 256;

unsigned cache_bits_for(std::size_t text_size) noexcept {
  if (text_size < kCacheFrom) return 0;
  // About one slot per 16 bytes of text, 256 to 16384 slots (4 to 256 KB).
  const auto bits = static_cast<unsigned>(std::bit_width(text_size / 16));
  return bits < 8 ? 8 : bits > 14 ? 14 : bits;
}

// A piece too long for the short-piece cache.
[[gnu::noinline]] std::size_t count_long(const BpeTokenizer& tokenizer, LongPieceCache& long_cache, std::string_view text,
                                         std::size_t pos, std::size_t len) {
  if (len <= LongPieceCache::kMaxPiece) return long_cache.count(tokenizer, text, pos, len);
  return tokenizer.count_piece(text.substr(pos, len));
}

}  // namespace

namespace detail {

std::size_t count_tokens_cached(const BpeTokenizer& tokenizer, std::string_view text, unsigned cache_bits) {
  if (cache_bits == 0) return tokenizer.count_ordinary(text);
  PieceCache cache(cache_bits);
  LongPieceCache long_cache(cache_bits > 5 ? cache_bits - 4 : 1);
  std::size_t tokens = 0;
  const std::size_t n = text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  // Most pieces are short and counted by the cache in line; the rest out of line.
  const auto count_piece = [&](std::size_t pos, std::size_t len) __attribute__((always_inline)) -> std::size_t {
    if (len <= PieceCache::kMaxPiece) return cache.count(tokenizer, text, pos, len);
    return count_long(tokenizer, long_cache, text, pos, len);
  };
  for (std::size_t pos = 0, end; pos < n; pos = end) {
    if (pos + 64 <= n && s[pos] < 0x80) {
      // The pieces of the next 64 bytes from their starts; the last one found, which
      // may go on past them, is cut again with the bytes after it.
      const std::uint64_t block = detail::block_starts(s + pos);
      std::uint64_t starts = block & (block - 1);  // without bit 0
      if (starts != 0) {
        std::size_t from = pos;
        do {
          const std::size_t to = pos + static_cast<std::size_t>(std::countr_zero(starts));
          tokens += count_piece(from, to - from);
          from = to;
          starts &= starts - 1;
        } while (starts != 0);
        end = from;
        continue;
      }
    }
    end = detail::ascii_piece_end(text, pos);
    tokens += count_piece(pos, end - pos);
  }
  return tokens;
}

}  // namespace detail

BpeTokenCounter::BpeTokenCounter(std::shared_ptr<const BpeTokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {
  KERNEL_ASSERT(tokenizer_ != nullptr, "BpeTokenCounter: no tokenizer");
}

std::size_t BpeTokenCounter::count_tokens(std::string_view text) const {
  return detail::count_tokens_cached(*tokenizer_, text, cache_bits_for(text.size()));
}

std::uint32_t BpeTokenCounter::count(std::string_view text) const {
  const std::size_t tokens = count_tokens(text);
  const auto n = base::saturate_cast<std::uint32_t>(tokens);
  const auto x = base::saturate_cast<std::uint32_t>(std::ceil(static_cast<double>(n) * multiplier_));
  return x < 1 ? 1 : x;
}

std::string_view BpeTokenCounter::truncate(std::string_view text, std::uint32_t max_tokens) const {
  const auto limit = base::saturate_cast<std::uint32_t>(std::floor(static_cast<double>(max_tokens) / multiplier_));
  const BpeTokenizer::Prefix prefix = tokenizer_->token_prefix(text, limit);
  if (prefix.fits) return text;
  // The first `limit` tokens cover text[0, k); a cut inside a character keeps nothing.
  const std::size_t k = prefix.bytes;
  if (base::validate_utf8(text.substr(0, k)).has_value()) return text.substr(0, 0);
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
