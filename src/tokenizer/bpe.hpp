// A byte-pair-encoding tokenizer: a vocabulary of byte sequences ranked by merge
// priority, the cl100k_base pre-tokenizer, and the ordinary encoding (special-token
// markers in the text are plain characters). Immutable once built (facts about single
// tokens are worked out on first need and kept in atomics, the same whoever computes
// them); any number of threads may encode with it at the same time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kernel::tokenizer {

using Rank = std::uint32_t;

class BpeTokenizer {
 public:
  // How a piece missing from the vocabulary is merged. All give the same tokens:
  // `scan` looks for the best pair by a linear scan per merge (short pieces),
  // `tree` keeps the pairs in a tournament tree, `heap` in a priority queue with
  // lazy deletion (least memory), `backtrack` walks the piece left to right taking
  // the longest token that can stand beside the one before it (long pieces; its
  // cost per byte does not grow with the piece).
  enum class Merge : std::uint8_t { automatic, scan, tree, heap, backtrack };

  // Builds a tokenizer from a vocabulary in its published text form: one line per
  // token, the Base64 of its bytes, a space and its rank, ranks 0, 1, 2, ... in
  // order. Every single byte must be a token. A refusal tells what is wrong.
  static base::Result<std::shared_ptr<const BpeTokenizer>, std::string> from_vocabulary(std::string_view text);

  // The process-wide cl100k_base tokenizer, built from the compiled-in vocabulary on
  // first use (thread-safe; later calls return the same object). A refusal tells why
  // it could not be built, and every later call returns the same refusal.
  static const base::Result<std::shared_ptr<const BpeTokenizer>, std::string>& cl100k_base();

  // The ordinary encoding of a text: its token ranks in order.
  std::vector<Rank> encode_ordinary(std::string_view text) const;
  // The number of tokens of the ordinary encoding.
  std::size_t count_ordinary(std::string_view text) const;
  // The byte length of the first `limit` tokens of the ordinary encoding when the
  // text has more than `limit` tokens; otherwise the text's own length and
  // `fits` true. Encoding stops once the answer is known.
  struct Prefix {
    std::size_t bytes;
    bool fits;
  };
  Prefix token_prefix(std::string_view text, std::size_t limit) const;

  // The tokens of one piece of text (as the pre-tokenizer would cut it), appended to `out`.
  void encode_piece(std::string_view piece, std::vector<Rank>& out, Merge merge = Merge::automatic) const;
  // The number of tokens of one piece of text (as the pre-tokenizer would cut it).
  std::size_t count_piece(std::string_view piece) const;

  // The bytes of a token; rank must be below size().
  std::string_view token_bytes(Rank rank) const;
  std::size_t size() const noexcept { return offsets_.size() - 1; }
  // The rank of a byte sequence, or kNoRank.
  static constexpr Rank kNoRank = 0xFFFFFFFF;
  Rank rank_of(std::string_view bytes) const noexcept;

  BpeTokenizer(const BpeTokenizer&) = delete;
  BpeTokenizer& operator=(const BpeTokenizer&) = delete;

 private:
  BpeTokenizer() = default;
  struct Slot {
    std::uint64_t head;       // the token's first bytes (see `head_of` in the .cpp)
    Rank rank_plus_one;       // 0: empty
    std::uint32_t length;     // the token's length in bytes
  };
  template <class Sink>
  void encode(std::string_view text, Sink& sink) const;
  template <class Sink>
  void merge_scan(std::string_view piece, Sink& sink) const;
  template <class Sink>
  void merge_tree(std::string_view piece, Sink& sink) const;
  template <class Sink>
  void merge_heap(std::string_view piece, Sink& sink) const;
  template <class Sink>
  void encode_piece(std::string_view piece, Sink& sink, Merge merge) const;
  template <class Sink>
  void encode_split(std::string_view piece, Sink& sink) const;
  template <class Sink>
  void encode_parts(std::string_view piece, Sink& sink) const;
  template <class Sink>
  bool put_characters(const char* s, std::size_t start, std::size_t end, Sink& sink) const;
  template <class Sink>
  void merge_by_length(std::string_view piece, Sink& sink) const;
  template <class Sink>
  void merge_backtrack(std::string_view piece, Sink& sink) const;
  // The tokens of `piece` by backtracking into `out` (rank, byte offset); false when
  // the walk gives up (too much backtracking, or a token it cannot vouch for).
  struct Placed {
    Rank rank;
    std::uint32_t start;
  };
  bool backtrack(std::string_view piece, std::vector<Placed>& out) const;
  // What backtracking needs to know of a token, worked out on first need: the two
  // parts the token's own bytes merge into last, whether merging its bytes gives the
  // token at all, and whether that merge takes its steps in order of rank.
  std::uint64_t token_info(Rank rank) const noexcept;
  std::uint64_t compute_info(Rank rank) const noexcept;
  // The longest token that is a proper prefix of a token of two or more bytes.
  Rank shorter_token(Rank rank) const noexcept;
  // The longest token at the start of `rest` (never empty).
  Rank longest_token(const char* rest, std::size_t n) const noexcept;
  // True when merging the bytes of tokens a and b, which stand side by side at
  // s[q - len(a), q + len(b)), gives a and b again.
  bool stand_apart(const char* s, std::size_t q, Rank a, Rank b) const noexcept;
  std::size_t token_length(Rank rank) const noexcept { return offsets_[rank + 1] - offsets_[rank]; }
  // True when the bytes a, b stand side by side inside some token of length two or more.
  bool joins(unsigned char a, unsigned char b) const noexcept {
    const unsigned i = (unsigned{a} << 8) | b;
    return (joins_[i >> 6] >> (i & 63)) & 1;
  }
  // True when no token of two or more bytes holds both u[k - 1] and u[k] (0 < k < n).
  bool cut_before(const unsigned char* u, std::size_t k, std::size_t n) const noexcept;
  bool insert(std::string_view bytes, Rank rank);
  // rank_of; `kFilter` first asks the presence filter, which pays off where most
  // strings asked for are no token (inside merges) and costs a cache miss where most are.
  template <bool kFilter>
  Rank lookup(const char* p, std::size_t n) const noexcept;
  Rank lookup_long(const char* p, std::size_t n, std::uint64_t head, std::uint64_t h) const noexcept;

  std::string bytes_;                  // every token's bytes, in rank order
  std::vector<std::uint32_t> offsets_{0};  // token r is bytes_[offsets_[r], offsets_[r + 1])
  std::vector<Slot> slots_;            // open addressing, linear probing
  std::uint64_t mask_ = 0;
  std::size_t max_token_len_ = 0;
  Rank byte_rank_[256] = {};
  std::vector<Rank> byte_pair_rank_;   // rank of each two-byte string, indexed b0 << 8 | b1
  std::uint64_t joins_[1024] = {};     // bit b0 << 8 | b1: see joins()
  std::uint64_t pair_token_[1024] = {};  // bit b0 << 8 | b1: the two bytes are a token
  // One bit per hash of every three bytes that stand side by side inside a token.
  std::vector<std::uint64_t> triples_;
  // Rank of each three-byte string [E0-EF][80-BF][80-BF] (the form of most CJK
  // characters), indexed by its sixteen payload bits; kNoRank when not a token.
  std::vector<Rank> triple_rank_;
  // One bit per hash of every token of four or more bytes: a clear bit answers most
  // lookups of strings that are no token without touching the (much larger) slots.
  std::vector<std::uint64_t> present_;
  // One bit per hash of every prefix of every token (see `longest_token`).
  std::vector<std::uint64_t> prefixes_;
  // Per token: token_info() (0 until worked out) and shorter_token() + 1 (0 until then).
  std::unique_ptr<std::atomic<std::uint64_t>[]> info_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> shorter_;
};

}  // namespace kernel::tokenizer
