#include "tokenizer/bpe.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/invariant.hpp"
#include "tokenizer/pretokenize.hpp"
#include "tokenizer/vocabulary_data.hpp"

namespace kernel::tokenizer {
namespace {

// Pieces up to kScanMax bytes are merged by scanning, up to kTreeMax through a
// tournament tree, longer ones through a heap.
constexpr std::size_t kScanMax = 32;
constexpr std::size_t kTreeMax = 1 << 16;
constexpr std::size_t kCl100kTokens = 100256;
constexpr unsigned kPresentBits = 21;  // 2^21 bits: 256 KB
constexpr unsigned kTripleBits = 19;   // 2^19 bits: 64 KB, for some 27,000 distinct triples in cl100k_base

constexpr unsigned kPrefixBits = 22;   // 2^22 bits: 512 KB, for some 217,000 distinct prefixes in cl100k_base
constexpr std::uint64_t kPrefixSeed = 0xCBF29CE484222325ull;

// The hash of a string's prefixes, one byte at a time, and its bit in `prefixes_`.
inline std::uint64_t prefix_step(std::uint64_t h, unsigned char b) noexcept { return (h ^ b) * 0x100000001B3ull; }
inline std::size_t prefix_bit(std::uint64_t h) noexcept {
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15ull) >> (64 - kPrefixBits));
}

// token_info() bits: worked out; a single byte; its bytes merge into the token; that
// merge takes its steps in order of rank; the left part (30 bits); the right part.
constexpr std::uint64_t kInfoKnown = std::uint64_t{1} << 63;
constexpr std::uint64_t kInfoByte = std::uint64_t{1} << 62;
constexpr std::uint64_t kInfoReachable = std::uint64_t{1} << 61;
constexpr std::uint64_t kInfoOrdered = std::uint64_t{1} << 60;
constexpr unsigned kPartBits = 30;
constexpr std::uint64_t kPartMask = (std::uint64_t{1} << kPartBits) - 1;
inline Rank left_part(std::uint64_t info) noexcept { return static_cast<Rank>((info >> kPartBits) & kPartMask); }
inline Rank right_part(std::uint64_t info) noexcept { return static_cast<Rank>(info & kPartMask); }

inline std::size_t triple_bit(const unsigned char* u) noexcept {
  const std::uint64_t v = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[1]} << 8) | u[2];
  return static_cast<std::size_t>(((v + 1) * 0x9E3779B97F4A7C15ull) >> (64 - kTripleBits));
}

inline std::uint64_t load32(const char* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Up to eight bytes of a byte string in one word. For n <= 8 the word and n together
// determine the bytes, so equal heads and lengths mean equal strings.
inline std::uint64_t head_of(const char* p, std::size_t n) noexcept {
  if (n >= 8) return load64(p);
  if (n >= 4) return load32(p) | (load32(p + n - 4) << 32);
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return n == 0 ? 0 : u[0] | (std::uint64_t{u[n / 2]} << 8) | (std::uint64_t{u[n - 1]} << 16);
}

inline std::uint64_t mix(std::uint64_t h) noexcept {
  h *= 0x9FB21C651E98DF25ull;
  return h ^ (h >> 32);
}

inline std::uint64_t hash_bytes(std::uint64_t head, const char* p, std::size_t n) noexcept {
  std::uint64_t h = mix(head ^ (n * 0xC2B2AE3D27D4EB4Full));
  for (std::size_t i = 8; i < n; i += 8) h = mix(h ^ (i + 8 <= n ? load64(p + i) : load64(p + n - 8)));
  return h;
}

constexpr unsigned char kBad = 0xFF;
constexpr auto make_base64_table() {
  std::array<unsigned char, 256> t{};
  for (auto& v : t) v = kBad;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}
constexpr auto kBase64 = make_base64_table();

// Appends the decoded bytes of padded standard Base64 to `out`; false when malformed.
bool decode_base64(std::string_view in, std::string& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto group = [](unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 18) | (b << 12) | (c << 6) | d; };
  // Every group before the last is four alphabet characters (no padding).
  const std::size_t last = in.size() - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    const unsigned a = kBase64[p[i]], b = kBase64[p[i + 1]], c = kBase64[p[i + 2]], d = kBase64[p[i + 3]];
    if ((a | b | c | d) > 63) return false;  // kBad
    const unsigned bits = group(a, b, c, d);
    const char three[3] = {static_cast<char>(bits >> 16), static_cast<char>((bits >> 8) & 0xFF), static_cast<char>(bits & 0xFF)};
    out.append(three, 3);
  }
  // The last group may end in "=" or "==".
  unsigned v[4];
  int pad = 0;
  for (int j = 0; j < 4; ++j) {
    const unsigned char c = p[last + j];
    if (c == '=' && j >= 2) {
      v[j] = 0;
      ++pad;
      continue;
    }
    if (pad > 0) return false;  // data after padding
    v[j] = kBase64[c];
    if (v[j] == kBad) return false;
  }
  const unsigned bits = group(v[0], v[1], v[2], v[3]);
  out.push_back(static_cast<char>(bits >> 16));
  if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
  if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  return true;
}

bool parse_rank(std::string_view s, Rank& out) {
  if (s.empty() || s.size() > 9) return false;
  Rank v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<Rank>(c - '0');
  }
  out = v;
  return true;
}

struct VectorSink {
  std::vector<Rank>& out;
  void put(Rank r, std::size_t) { out.push_back(r); }
  bool done() const noexcept { return false; }
};

struct CountSink {
  std::size_t n = 0;
  void put(Rank, std::size_t) noexcept { ++n; }
  bool done() const noexcept { return false; }
};

// Keeps the byte length of the first `limit` tokens and stops past them.
struct PrefixSink {
  std::size_t limit;
  std::size_t count = 0;
  std::size_t bytes = 0;
  void put(Rank, std::size_t len) noexcept {
    if (count < limit) bytes += len;
    ++count;
  }
  bool done() const noexcept { return count > limit; }
};

}  // namespace

namespace {
// The payload bits of a three-byte string [E0-EF][80-BF][80-BF] (one index per such
// string), or -1 for any other three bytes.
inline int triple_index(const unsigned char* u) noexcept {
  if ((u[0] & 0xF0) != 0xE0 || (u[1] & 0xC0) != 0x80 || (u[2] & 0xC0) != 0x80) return -1;
  return ((u[0] & 0x0F) << 12) | ((u[1] & 0x3F) << 6) | (u[2] & 0x3F);
}
}  // namespace

template <bool kFilter>
[[gnu::always_inline]] inline Rank BpeTokenizer::lookup(const char* p, std::size_t n) const noexcept {
  if (n <= 3) {
    if (n == 3) {
      const int t = triple_index(reinterpret_cast<const unsigned char*>(p));
      if (t >= 0) return triple_rank_[static_cast<std::size_t>(t)];
    } else if (n == 2) {
      return byte_pair_rank_[(unsigned{static_cast<unsigned char>(p[0])} << 8) | static_cast<unsigned char>(p[1])];
    } else {
      return n == 1 ? byte_rank_[static_cast<unsigned char>(p[0])] : kNoRank;
    }
  }
  if (n > max_token_len_) return kNoRank;
  const std::uint64_t head = head_of(p, n);
  const std::uint64_t h = hash_bytes(head, p, n);
  if constexpr (kFilter) {
    const std::uint64_t bit = h >> (64 - kPresentBits);
    if (((present_[bit >> 6] >> (bit & 63)) & 1) == 0) return kNoRank;
  }
  if (n <= 8) {
    // Head and length decide: no call, nothing else to load.
    for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.head == head && s.length == n) return s.rank_plus_one - 1;
      if (s.rank_plus_one == 0) return kNoRank;
    }
  }
  return lookup_long(p, n, head, h);
}

[[gnu::noinline]] Rank BpeTokenizer::lookup_long(const char* p, std::size_t n, std::uint64_t head, std::uint64_t h) const noexcept {
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.rank_plus_one == 0) return kNoRank;
    if (s.head != head || s.length != n) continue;
    const Rank r = s.rank_plus_one - 1;
    if (std::memcmp(bytes_.data() + offsets_[r] + 8, p + 8, n - 8) == 0) return r;
  }
}

Rank BpeTokenizer::rank_of(std::string_view bytes) const noexcept { return lookup<true>(bytes.data(), bytes.size()); }

bool BpeTokenizer::insert(std::string_view bytes, Rank rank) {
  const std::size_t n = bytes.size();
  const std::uint64_t head = head_of(bytes.data(), n);
  const std::uint64_t h = hash_bytes(head, bytes.data(), n);
  const std::uint64_t bit = h >> (64 - kPresentBits);
  present_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  for (std::uint64_t i = h & mask_;; i = (i + 1) & mask_) {
    Slot& s = slots_[i];
    if (s.rank_plus_one == 0) {
      s = {head, rank + 1, static_cast<std::uint32_t>(n)};
      return true;
    }
    if (s.head == head && s.length == n && token_bytes(s.rank_plus_one - 1) == bytes) return false;
  }
}

std::string_view BpeTokenizer::token_bytes(Rank rank) const {
  KERNEL_ASSERT(rank < size(), "token rank out of range");
  return std::string_view(bytes_).substr(offsets_[rank], offsets_[rank + 1] - offsets_[rank]);
}

base::Result<std::shared_ptr<const BpeTokenizer>, std::string> BpeTokenizer::from_vocabulary(std::string_view text) {
  std::shared_ptr<BpeTokenizer> t(new BpeTokenizer());
  t->bytes_.reserve(text.size());
  t->offsets_.reserve(text.size() / 16 + 2);  // a hint: the lines of cl100k_base average some seventeen bytes
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    if (line.empty()) continue;
    const auto where = [&](const char* what) { return "line " + std::to_string(line_no) + ": " + what; };
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return base::err(where("no space between token and rank"));
    Rank rank = 0;
    if (!parse_rank(line.substr(sp + 1), rank)) return base::err(where("rank is not a decimal number"));
    const Rank expected = static_cast<Rank>(t->offsets_.size() - 1);
    if (rank != expected) {
      return base::err(where(("rank " + std::to_string(rank) + ", expected " + std::to_string(expected)).c_str()));
    }
    if (!decode_base64(line.substr(0, sp), t->bytes_)) return base::err(where("token is not Base64"));
    t->offsets_.push_back(static_cast<std::uint32_t>(t->bytes_.size()));
    t->max_token_len_ = std::max<std::size_t>(t->max_token_len_, t->offsets_.back() - t->offsets_[rank]);
  }
  const std::size_t n = t->size();
  if (n == 0) return base::err(std::string("no tokens"));
  std::size_t slots = 1;
  while (slots < n * 2) slots <<= 1;
  t->slots_.assign(slots, Slot{0, 0, 0});
  t->mask_ = slots - 1;
  std::fill(std::begin(t->byte_rank_), std::end(t->byte_rank_), kNoRank);
  t->byte_pair_rank_.assign(65536, kNoRank);
  t->triple_rank_.assign(65536, kNoRank);
  t->present_.assign(std::size_t{1} << (kPresentBits - 6), 0);
  t->triples_.assign(std::size_t{1} << (kTripleBits - 6), 0);
  t->prefixes_.assign(std::size_t{1} << (kPrefixBits - 6), 0);
  // Ranks are at most nine digits, so below 2^30: two fit in one token_info().
  KERNEL_ASSERT(n <= kPartMask, "too many tokens");
  t->info_.reset(new std::atomic<std::uint64_t>[n]());
  t->shorter_.reset(new std::atomic<std::uint32_t>[n]());
  for (Rank r = 0; r < n; ++r) {
    const std::string_view bytes = t->token_bytes(r);
    if (!t->insert(bytes, r)) return base::err("token " + std::to_string(r) + " repeats an earlier token");
    const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() == 1) t->byte_rank_[u[0]] = r;
    if (bytes.size() == 2) {
      const unsigned i = (unsigned{u[0]} << 8) | u[1];
      t->byte_pair_rank_[i] = r;
      t->pair_token_[i >> 6] |= std::uint64_t{1} << (i & 63);
    }
    std::uint64_t h = kPrefixSeed;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      h = prefix_step(h, u[k]);
      const std::size_t bit = prefix_bit(h);
      t->prefixes_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    for (std::size_t k = 2; k < bytes.size(); ++k) {
      const std::size_t bit = triple_bit(u + k - 2);
      t->triples_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    if (bytes.size() == 3 && triple_index(u) >= 0) t->triple_rank_[static_cast<std::size_t>(triple_index(u))] = r;
    for (std::size_t k = 1; k < bytes.size(); ++k) {
      const unsigned i = (unsigned{u[k - 1]} << 8) | u[k];
      t->joins_[i >> 6] |= std::uint64_t{1} << (i & 63);
    }
  }
  for (int b = 0; b < 256; ++b) {
    if (t->byte_rank_[b] == kNoRank) return base::err("byte " + std::to_string(b) + " is not a token");
  }
  return std::shared_ptr<const BpeTokenizer>(std::move(t));
}

const base::Result<std::shared_ptr<const BpeTokenizer>, std::string>& BpeTokenizer::cl100k_base() {
  // Built once per process; a caller arriving during the build waits for it.
  static const base::Result<std::shared_ptr<const BpeTokenizer>, std::string> loaded =
      []() -> base::Result<std::shared_ptr<const BpeTokenizer>, std::string> {
    KTRY(auto t, from_vocabulary(cl100k_vocabulary_text()));
    if (t->size() != kCl100kTokens) {
      return base::err("expected " + std::to_string(kCl100kTokens) + " tokens, found " + std::to_string(t->size()));
    }
    return t;
  }();
  return loaded;
}

template <class Sink>
void BpeTokenizer::merge_scan(std::string_view piece, Sink& sink) const {
  // Parts are named by their first byte and chained by `next` and `prev`; pair[i] is the
  // rank of part i joined with the part after it, kNoRank for the last part and for the
  // bytes that parts before them took in. Each round takes the lowest rank (leftmost on
  // ties) over the whole array without a branch: a walk down the chain that compares as
  // it goes is mispredicted at almost every step, and the pieces here are short.
  const std::size_t len = piece.size();
  KERNEL_ASSERT(len >= 2 && len <= kScanMax, "merge_scan: piece length");
  const auto* u = reinterpret_cast<const unsigned char*>(piece.data());
  std::uint8_t next[kScanMax + 2];
  std::uint8_t prev[kScanMax];
  Rank part[kScanMax];
  Rank pair[kScanMax];
  for (std::size_t i = 0; i < len; ++i) {
    next[i] = static_cast<std::uint8_t>(i + 1);
    prev[i] = static_cast<std::uint8_t>(i - 1);  // wraps for part 0, never read
    part[i] = byte_rank_[u[i]];
    pair[i] = i + 1 < len ? byte_pair_rank_[(unsigned{u[i]} << 8) | u[i + 1]] : kNoRank;
  }
  next[len] = static_cast<std::uint8_t>(len);
  const auto joined = [&](std::size_t i) {
    const std::size_t j = next[i];
    return j < len ? lookup<true>(piece.data() + i, next[j] - i) : kNoRank;
  };
  for (;;) {
    std::uint64_t best = ~std::uint64_t{0};
    for (std::size_t i = 0; i + 1 < len; ++i) best = std::min(best, (std::uint64_t{pair[i]} << 8) | i);
    if ((best >> 8) == kNoRank) break;
    const std::size_t at = best & 0xFF;
    const std::size_t gone = next[at];
    part[at] = static_cast<Rank>(best >> 8);
    pair[gone] = kNoRank;
    next[at] = next[gone];
    if (next[at] < len) prev[next[at]] = static_cast<std::uint8_t>(at);
    pair[at] = joined(at);
    if (at > 0) pair[prev[at]] = joined(prev[at]);
  }
  for (std::size_t i = 0; i < len; i = next[i]) sink.put(part[i], next[i] - i);
}

namespace {

// A 4-ary min-heap of 64-bit keys: shallower than a binary heap, and each level's
// children share a cache line.
class KeyHeap {
 public:
  explicit KeyHeap(std::vector<std::uint64_t> keys) : k_(std::move(keys)) {
    for (std::size_t i = k_.size(); i-- > 0;) down(i);
  }
  bool empty() const noexcept { return k_.empty(); }
  std::uint64_t pop() {
    const std::uint64_t top = k_.front();
    k_.front() = k_.back();
    k_.pop_back();
    if (!k_.empty()) down(0);
    return top;
  }
  void push(std::uint64_t key) {
    std::size_t i = k_.size();
    k_.push_back(key);
    while (i > 0) {
      const std::size_t parent = (i - 1) / 4;
      if (k_[parent] <= key) break;
      k_[i] = k_[parent];
      i = parent;
    }
    k_[i] = key;
  }

 private:
  void down(std::size_t i) {
    const std::uint64_t key = k_[i];
    const std::size_t n = k_.size();
    for (;;) {
      const std::size_t first = 4 * i + 1;
      if (first >= n) break;
      std::size_t best = first;
      const std::size_t last = std::min(first + 4, n);
      for (std::size_t c = first + 1; c < last; ++c) {
        if (k_[c] < k_[best]) best = c;
      }
      if (k_[best] >= key) break;
      k_[i] = k_[best];
      i = best;
    }
    k_[i] = key;
  }
  std::vector<std::uint64_t> k_;
};

}  // namespace

template <class Sink>
void BpeTokenizer::merge_heap(std::string_view piece, Sink& sink) const {
  // Parts are named by their first byte; a merge joins a part with the one after it.
  // The heap holds rank << 32 | part for the pair that starts at each part: lowest
  // rank first, then leftmost. An entry is stale once its part is gone or the pair
  // starting there has another rank; a stale entry whose pair has the same rank
  // names the same bytes at the same place, so merging on it is the same merge.
  const auto n = static_cast<std::uint32_t>(piece.size());
  KERNEL_ASSERT(piece.size() >= 2 && piece.size() < 0xFFFFFFFFu, "merge_heap: piece length");
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  constexpr Rank kGone = kNoRank - 1;  // `part` of a part merged into its left neighbour
  struct Node {
    std::uint32_t next;
    std::uint32_t prev;
    Rank part;  // rank of the part, or kGone
    Rank pair;  // rank of this part joined with the next, or kNoRank
  };
  std::vector<Node> node(n);
  auto pair_rank = [&](std::uint32_t left, std::uint32_t end) {
    return end - left > max_token_len_ ? kNoRank : rank_of(piece.substr(left, end - left));
  };
  std::vector<std::uint64_t> keys;
  keys.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    node[i] = {i + 1, i == 0 ? kNone : i - 1, byte_rank_[static_cast<unsigned char>(piece[i])],
               i + 1 < n ? pair_rank(i, i + 2) : kNoRank};
    if (node[i].pair != kNoRank) keys.push_back((std::uint64_t{node[i].pair} << 32) | i);
  }
  KeyHeap heap(std::move(keys));
  while (!heap.empty()) {
    const std::uint64_t key = heap.pop();
    const auto i = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
    const auto r = static_cast<Rank>(key >> 32);
    Node& a = node[i];
    if (a.part == kGone || a.pair != r) continue;
    Node& b = node[a.next];
    a.part = r;
    b.part = kGone;
    a.next = b.next;
    if (a.next < n) {
      node[a.next].prev = i;
      a.pair = pair_rank(i, node[a.next].next);
      if (a.pair != kNoRank) heap.push((std::uint64_t{a.pair} << 32) | i);
    } else {
      a.pair = kNoRank;
    }
    if (a.prev != kNone) {
      Node& p = node[a.prev];
      p.pair = pair_rank(a.prev, a.next);
      if (p.pair != kNoRank) heap.push((std::uint64_t{p.pair} << 32) | a.prev);
    }
  }
  for (std::uint32_t i = 0; i < n; i = node[i].next) sink.put(node[i].part, node[i].next - i);
}

template <class Sink>
void BpeTokenizer::merge_tree(std::string_view piece, Sink& sink) const {
  // Parts are named by their first byte. Leaf i of the tree holds rank << 32 | i for
  // the pair that starts at part i (kEmpty when there is none); each inner node holds
  // the smaller of its children, so the root is the lowest rank, leftmost on ties.
  const auto n = static_cast<std::uint32_t>(piece.size());
  KERNEL_ASSERT(n >= 2 && n <= kTreeMax, "merge_tree: piece length");
  constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  std::uint32_t width = 1;
  while (width < n) width <<= 1;
  // Pieces of up to kSmall bytes keep their arrays on the stack.
  constexpr std::size_t kSmall = 256;
  std::uint64_t tree_small[2 * kSmall];
  std::uint32_t links_small[3 * kSmall];
  std::vector<std::uint64_t> tree_big;
  std::vector<std::uint32_t> links_big;
  std::uint64_t* tree = tree_small;
  std::uint32_t* links = links_small;
  if (n > kSmall) {
    tree_big.resize(2 * std::size_t{width});
    links_big.resize(3 * std::size_t{n});
    tree = tree_big.data();
    links = links_big.data();
  }
  std::fill(tree, tree + 2 * std::size_t{width}, kEmpty);
  std::uint32_t* next = links;
  std::uint32_t* prev = links + n;
  Rank* part = links + 2 * std::size_t{n};
  auto key = [&](std::uint32_t left, std::uint32_t end) -> std::uint64_t {
    if (end - left > max_token_len_) return kEmpty;
    const Rank r = rank_of(piece.substr(left, end - left));
    return r == kNoRank ? kEmpty : (std::uint64_t{r} << 32) | left;
  };
  auto set = [&](std::uint32_t i, std::uint64_t k) {
    std::size_t at = std::size_t{width} + i;
    tree[at] = k;
    for (at >>= 1; at > 0; at >>= 1) tree[at] = std::min(tree[2 * at], tree[2 * at + 1]);
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    next[i] = i + 1;
    part[i] = byte_rank_[static_cast<unsigned char>(piece[i])];
    if (i + 1 < n) tree[width + i] = key(i, i + 2);
  }
  for (std::size_t at = width - 1; at > 0; --at) tree[at] = std::min(tree[2 * at], tree[2 * at + 1]);
  for (std::uint32_t i = 0; i < n; ++i) prev[i] = i - 1;  // wraps for part 0, never read
  while (tree[1] != kEmpty) {
    const auto i = static_cast<std::uint32_t>(tree[1] & 0xFFFFFFFFu);
    const std::uint32_t j = next[i];
    part[i] = static_cast<Rank>(tree[1] >> 32);
    set(j, kEmpty);
    next[i] = next[j];
    if (next[i] < n) {
      prev[next[i]] = i;
      set(i, key(i, next[next[i]]));
    } else {
      set(i, kEmpty);
    }
    if (i > 0) set(prev[i], key(prev[i], next[i]));
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) sink.put(part[i], next[i] - i);
}

std::uint64_t BpeTokenizer::compute_info(Rank rank) const noexcept {
  const std::string_view b = token_bytes(rank);
  if (b.size() == 1) return kInfoKnown | kInfoByte | kInfoReachable | kInfoOrdered;
  // Merge the token's bytes until two parts are left: those two then make the token.
  // Runs once per token and process, on at most max_token_len_ bytes.
  std::vector<std::uint32_t> cut(b.size() + 1);
  for (std::size_t i = 0; i < cut.size(); ++i) cut[i] = static_cast<std::uint32_t>(i);
  bool ordered = true;
  Rank last = 0;
  while (cut.size() > 3) {
    Rank best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 2 < cut.size(); ++i) {
      const Rank r = lookup<true>(b.data() + cut[i], cut[i + 2] - cut[i]);
      if (r < best) {
        best = r;
        at = i;
      }
    }
    if (best == kNoRank) return kInfoKnown;  // stuck short of the token: merging never makes it
    if (best < last) ordered = false;
    last = best;
    cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  if (rank < last) ordered = false;
  const Rank left = lookup<true>(b.data(), cut[1]);
  const Rank right = lookup<true>(b.data() + cut[1], b.size() - cut[1]);
  KERNEL_ASSERT(left != kNoRank && right != kNoRank, "compute_info: parts are tokens");
  return kInfoKnown | kInfoReachable | (ordered ? kInfoOrdered : 0) | (std::uint64_t{left} << kPartBits) | right;
}

inline std::uint64_t BpeTokenizer::token_info(Rank rank) const noexcept {
  std::uint64_t v = info_[rank].load(std::memory_order_relaxed);
  if (v == 0) {
    v = compute_info(rank);
    info_[rank].store(v, std::memory_order_relaxed);
  }
  return v;
}

Rank BpeTokenizer::shorter_token(Rank rank) const noexcept {
  const std::uint32_t v = shorter_[rank].load(std::memory_order_relaxed);
  if (v != 0) return v - 1;
  const std::string_view b = token_bytes(rank);
  KERNEL_ASSERT(b.size() >= 2, "shorter_token: a single byte");
  Rank r = kNoRank;
  for (std::size_t k = b.size() - 1; r == kNoRank; --k) r = lookup<true>(b.data(), k);
  shorter_[rank].store(r + 1, std::memory_order_relaxed);
  return r;
}

inline Rank BpeTokenizer::longest_token(const char* rest, std::size_t n) const noexcept {
  // Every prefix of every token has its bit set, so the first clear bit bounds the
  // tokens that start here; below the bound, false positives cost a lookup each.
  const auto* u = reinterpret_cast<const unsigned char*>(rest);
  const std::size_t limit = std::min(n, max_token_len_);
  std::uint64_t h = prefix_step(kPrefixSeed, u[0]);
  std::size_t longest = 1;
  for (std::size_t k = 2; k <= limit; ++k) {
    h = prefix_step(h, u[k - 1]);
    const std::size_t bit = prefix_bit(h);
    if (((prefixes_[bit >> 6] >> (bit & 63)) & 1) == 0) break;
    longest = k;
  }
  for (std::size_t k = longest; k >= 2; --k) {
    const Rank r = lookup<true>(rest, k);
    if (r != kNoRank) return r;
  }
  return byte_rank_[u[0]];
}

// Merging the bytes of a and b together runs the merges inside each as they would run
// alone until one joins a part of a's right edge with a part of b's left edge. Walking
// both edges back from a and b in the order the parts were made (later first, b's side
// first on equal ranks, as the leftmost of equal pairs merges first) visits every pair
// of edge parts that stand side by side at some moment. Such a pair joins when its
// bytes are a token ranked before the merges that end either part: strictly before
// the one on a's side (that merge lies to the left), at the latest with the one on b's.
bool BpeTokenizer::stand_apart(const char* s, std::size_t q, Rank a, Rank b) const noexcept {
  Rank left = a, right = b;
  std::uint64_t left_ends = ~std::uint64_t{0}, right_ends = ~std::uint64_t{0};
  std::size_t nl = token_length(a), nr = token_length(b);
  for (;;) {
    if (nl + nr <= max_token_len_) {
      const Rank c = lookup<true>(s + q - nl, nl + nr);
      if (c != kNoRank && c < left_ends && c <= right_ends) return false;
    }
    const std::uint64_t li = token_info(left), ri = token_info(right);
    const bool left_byte = (li & kInfoByte) != 0, right_byte = (ri & kInfoByte) != 0;
    if (left_byte && right_byte) return true;
    if (!left_byte && (right_byte || left > right)) {
      left_ends = left;
      left = right_part(li);
      nl = token_length(left);
    } else {
      right_ends = right;
      right = left_part(ri);
      nr = token_length(right);
    }
  }
}

// The tokens of a piece are exactly the sequence of tokens that spell it, each one
// what merging its own bytes gives, every two neighbours standing apart when merged
// together. The walk takes at each place the longest token that stands apart from the
// one before it, and when none does, takes back the one before and tries its next
// shorter prefix. Tokens whose own merge runs out of rank order are left to the
// merges proper, and so is a piece that needs too much backtracking.
bool BpeTokenizer::backtrack(std::string_view piece, std::vector<Placed>& out) const {
  const char* s = piece.data();
  const std::size_t n = piece.size();
  out.clear();
  std::size_t budget = 16 * n + 64;
  std::size_t pos = 0;
  Rank candidate = longest_token(s, n);
  for (;;) {
    for (;;) {
      if (budget-- == 0) return false;
      const std::uint64_t info = token_info(candidate);
      if (info & kInfoReachable) {
        if ((info & kInfoOrdered) == 0) return false;
        if (out.empty() || stand_apart(s, pos, out.back().rank, candidate)) break;
      }
      if (info & kInfoByte) {
        candidate = kNoRank;
        break;
      }
      candidate = shorter_token(candidate);
    }
    if (candidate != kNoRank) {
      out.push_back({candidate, static_cast<std::uint32_t>(pos)});
      pos += token_length(candidate);
      if (pos == n) return true;
      candidate = longest_token(s + pos, n - pos);
      continue;
    }
    // Nothing stands at pos: take back the token before and try a shorter one there.
    for (;;) {
      if (out.empty()) return false;
      const Placed top = out.back();
      out.pop_back();
      pos = top.start;
      if ((token_info(top.rank) & kInfoByte) == 0) {
        candidate = shorter_token(top.rank);
        break;
      }
    }
  }
}

template <class Sink>
void BpeTokenizer::merge_backtrack(std::string_view piece, Sink& sink) const {
  KERNEL_ASSERT(piece.size() >= 2 && piece.size() < 0xFFFFFFFFu, "merge_backtrack: piece length");
  std::vector<Placed> placed;
  placed.reserve(piece.size() / 2);
  if (!backtrack(piece, placed)) {
    if (piece.size() <= kTreeMax) {
      merge_tree(piece, sink);
    } else {
      merge_heap(piece, sink);
    }
    return;
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const std::size_t end = i + 1 < placed.size() ? placed[i + 1].start : piece.size();
    sink.put(placed[i].rank, end - placed[i].start);
  }
}

template <class Sink>
void BpeTokenizer::merge_by_length(std::string_view piece, Sink& sink) const {
  if (piece.size() <= kScanMax) {
    merge_scan(piece, sink);
  } else {
    merge_backtrack(piece, sink);
  }
}

template <class Sink>
void BpeTokenizer::encode_piece(std::string_view piece, Sink& sink, Merge merge) const {
  const Rank whole = rank_of(piece);
  if (whole != kNoRank) {
    sink.put(whole, piece.size());
    return;
  }
  if (merge == Merge::automatic) merge = piece.size() <= kScanMax ? Merge::scan : Merge::backtrack;
  switch (merge) {
    case Merge::scan:
      KERNEL_ASSERT(piece.size() <= kScanMax, "encode_piece: piece too long to scan");
      merge_scan(piece, sink);
      break;
    case Merge::tree:
      KERNEL_ASSERT(piece.size() <= kTreeMax, "encode_piece: piece too long for the tree");
      merge_tree(piece, sink);
      break;
    case Merge::backtrack:
      merge_backtrack(piece, sink);
      break;
    default:
      merge_heap(piece, sink);
  }
}

inline bool BpeTokenizer::cut_before(const unsigned char* u, std::size_t k, std::size_t n) const noexcept {
  if (!joins(u[k - 1], u[k])) return true;
  // The closer test pays off before the first byte of a multi-byte character (between
  // CJK characters); inside characters and words it would seldom cut.
  if (u[k] < 0xC0) return false;
  const unsigned i = (unsigned{u[k - 1]} << 8) | u[k];
  if ((pair_token_[i >> 6] >> (i & 63)) & 1) return false;
  // A longer token holding both bytes holds one of the two triples around them. The
  // triple filter has false positives (no cut, still exact), never false negatives.
  const auto has = [&](const unsigned char* t) {
    const std::size_t bit = triple_bit(t);
    return (triples_[bit >> 6] >> (bit & 63)) & 1;
  };
  if (k >= 2 && has(u + k - 2)) return false;
  return k + 1 >= n || !has(u + k - 1);
}

// A piece missing from the vocabulary is cut between every two bytes that stand side by
// side in no token: a merge across such a cut would make a token holding those two bytes,
// so none ever happens, and the parts between cuts merge on their own to the same tokens
// as the whole piece. Runs of CJK text fall apart into short parts this way: most
// characters there are followed by one that no token continues them with.
template <class Sink>
inline void BpeTokenizer::encode_split(std::string_view piece, Sink& sink) const {
  // Short pieces are mostly tokens; long ones (CJK runs) mostly not, and there the
  // presence filter saves a probe into the slots.
  const Rank whole = piece.size() <= 16 ? lookup<false>(piece.data(), piece.size()) : lookup<true>(piece.data(), piece.size());
  if (whole != kNoRank) {
    sink.put(whole, piece.size());
  } else {
    encode_parts(piece, sink);
  }
}

// A part of several three-byte characters, each one token, most often merges to just
// those tokens: it does when every two neighbours stand apart (see backtrack()). False
// (and nothing put) when some character is no such token or two do not stand apart.
template <class Sink>
bool BpeTokenizer::put_characters(const char* s, std::size_t start, std::size_t end, Sink& sink) const {
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  Rank before = kNoRank;
  for (std::size_t c = start; c < end; c += 3) {
    const int t = triple_index(u + c);
    if (t < 0) return false;
    const Rank r = triple_rank_[static_cast<std::size_t>(t)];
    if (r == kNoRank) return false;
    const std::uint64_t info = token_info(r);
    if ((info & kInfoReachable) == 0 || (info & kInfoOrdered) == 0) return false;
    if (before != kNoRank && !stand_apart(s, c, before, r)) return false;
    before = r;
  }
  for (std::size_t c = start; c < end; c += 3) sink.put(triple_rank_[static_cast<std::size_t>(triple_index(u + c))], 3);
  return true;
}

template <class Sink>
[[gnu::noinline]] void BpeTokenizer::encode_parts(std::string_view piece, Sink& sink) const {
  const auto* u = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  const auto part = [&](std::size_t start, std::size_t end) {
    const std::size_t len = end - start;
    const Rank r = lookup<true>(piece.data() + start, len);  // most parts are one token (one CJK character)
    if (r != kNoRank) {
      sink.put(r, len);
    } else if (len % 3 != 0 || !put_characters(piece.data(), start, end, sink)) {
      merge_by_length(piece.substr(start, len), sink);
    }
  };
  std::size_t start = 0;
  for (std::size_t k = 1; k < n; ++k) {
    if (!cut_before(u, k, n)) {
      // Not cutting is always safe: the two bytes inside a three-byte character that
      // follow are not tried.
      if (u[k] >= 0xE0 && u[k] < 0xF0) k += 2;
      continue;
    }
    part(start, k);
    start = k;
    if (u[k] >= 0xE0 && u[k] < 0xF0) k += 2;
  }
  if (start == 0) {
    merge_by_length(piece, sink);  // the whole piece, known to be no token
  } else {
    part(start, n);
  }
}

template <class Sink>
void BpeTokenizer::encode(std::string_view text, Sink& sink) const {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = piece_end(text, pos);
    if (end - pos > 1) {
      encode_split(text.substr(pos, end - pos), sink);
    } else {
      sink.put(byte_rank_[static_cast<unsigned char>(text[pos])], 1);
    }
    pos = end;
    if (sink.done()) return;
  }
}

void BpeTokenizer::encode_piece(std::string_view piece, std::vector<Rank>& out, Merge merge) const {
  VectorSink sink{out};
  if (!piece.empty()) encode_piece(piece, sink, merge);
}
std::size_t BpeTokenizer::count_piece(std::string_view piece) const {
  if (piece.size() <= 1) return piece.size();
  CountSink sink;
  encode_split(piece, sink);
  return sink.n;
}

std::vector<Rank> BpeTokenizer::encode_ordinary(std::string_view text) const {
  std::vector<Rank> out;
  out.reserve(text.size() / 4 + 1);
  VectorSink sink{out};
  encode(text, sink);
  return out;
}

std::size_t BpeTokenizer::count_ordinary(std::string_view text) const {
  CountSink sink;
  encode(text, sink);
  return sink.n;
}

BpeTokenizer::Prefix BpeTokenizer::token_prefix(std::string_view text, std::size_t limit) const {
  PrefixSink sink{limit};
  encode(text, sink);
  if (!sink.done()) return {text.size(), true};
  return {sink.bytes, false};
}

}  // namespace kernel::tokenizer
