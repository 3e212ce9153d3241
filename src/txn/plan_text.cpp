#include "txn/plan_text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace kernel::txn {
namespace {

// A cut is considered just after a closing brace at least kMinChunk bytes past the last
// cut; it is taken when the bytes around it (kBefore before, kAfter after) hash to a
// value whose low bits are zero (about one brace in four), or always once kMaxChunk
// bytes have gathered. Both rules read only the bytes near the brace and the last cut, so
// two texts that differ somewhere fall back into the same cuts within a few chunks after
// the difference. The window reaches past the brace because the elements of a list often
// end alike and differ only in their first members.
constexpr std::size_t kBefore = 16;
constexpr std::size_t kAfter = 32;
constexpr std::size_t kWindow = 32;  // bytes at each end of a chunk its fingerprint reads
constexpr std::size_t kMinChunk = 512;
constexpr std::size_t kMaxChunk = 4096;
constexpr std::uint64_t kCutMask = 3;

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A multiply-rotate pass over the words and one full mix at the end: cheap enough to run
// at every candidate cut, and every input bit reaches the bits the cut rule reads.
std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = std::rotl((h ^ w) * 0xff51afd7ed558ccdULL, 29);
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p + i, n - i);
  return mix(h ^ w);
}

std::uint64_t fingerprint(std::string_view chunk) {
  const std::size_t edge = chunk.size() < kWindow ? chunk.size() : kWindow;
  return mix(hash_bytes(chunk.data(), edge) ^ (hash_bytes(chunk.data() + chunk.size() - edge, edge) + chunk.size()));
}

// The end of the chunk that starts at `start`.
std::size_t next_cut(std::string_view text, std::size_t start) {
  const std::size_t n = text.size();
  std::size_t from = start + kMinChunk - 1;
  while (from < n) {
    const void* hit = std::memchr(text.data() + from, '}', n - from);
    if (hit == nullptr) break;
    const std::size_t cut = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1;
    if (cut - start >= kMaxChunk) return cut;
    const std::size_t from_byte = cut - std::min(cut, kBefore);
    const std::size_t to_byte = std::min(n, cut + kAfter);
    if ((hash_bytes(text.data() + from_byte, to_byte - from_byte) & kCutMask) == 0) return cut;
    from = cut;
  }
  return n;
}

}  // namespace

SharedText::SharedText(std::string text) : size_(text.size()) {
  if (!text.empty()) chunks_.push_back(std::make_shared<const std::string>(std::move(text)));
}

std::string SharedText::str() const {
  if (chunks_.size() == 1) return *chunks_.front();
  std::string out;
  out.reserve(size_);
  for (const Chunk& c : chunks_) out += *c;
  return out;
}

bool SharedText::operator==(const SharedText& other) const {
  if (size_ != other.size_) return false;
  std::size_t i = 0, j = 0, at_i = 0, at_j = 0;
  while (i < chunks_.size() && j < other.chunks_.size()) {
    const std::string& a = *chunks_[i];
    const std::string& b = *other.chunks_[j];
    const std::size_t n = std::min(a.size() - at_i, b.size() - at_j);
    if (std::memcmp(a.data() + at_i, b.data() + at_j, n) != 0) return false;
    at_i += n;
    at_j += n;
    if (at_i == a.size()) ++i, at_i = 0;
    if (at_j == b.size()) ++j, at_j = 0;
  }
  return true;
}

std::size_t SharedText::bytes_shared_with(const SharedText& other) const {
  std::vector<const std::string*> theirs;
  theirs.reserve(other.chunks_.size());
  for (const Chunk& c : other.chunks_) theirs.push_back(c.get());
  std::sort(theirs.begin(), theirs.end());
  std::size_t shared = 0;
  for (const Chunk& c : chunks_)
    if (std::binary_search(theirs.begin(), theirs.end(), c.get())) shared += c->size();
  return shared;
}

SharedText PlanTextStore::keep(std::string_view text) {
  if (text.size() < kChunkedFrom) return SharedText(std::string(text));
  SharedText kept;
  kept.size_ = text.size();
  std::vector<std::uint64_t> fingerprints;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = next_cut(text, start);
    const std::string_view bytes = text.substr(start, end - start);
    const std::uint64_t fp = fingerprint(bytes);
    if (const SharedText::Chunk* same = find(fp, bytes))
      kept.chunks_.push_back(*same);
    else
      kept.chunks_.push_back(std::make_shared<const std::string>(bytes));
    fingerprints.push_back(fp);
    start = end;
  }
  index(kept.chunks_, fingerprints);
  return kept;
}

const SharedText::Chunk* PlanTextStore::find(std::uint64_t fp, std::string_view bytes) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = fp & mask; slots_[at].chunk != 0; at = (at + 1) & mask) {
    if (slots_[at].fingerprint != fp) continue;
    const SharedText::Chunk& c = last_[slots_[at].chunk - 1];
    if (c->size() == bytes.size() && std::memcmp(c->data(), bytes.data(), bytes.size()) == 0) return &c;
  }
  return nullptr;
}

void PlanTextStore::index(const std::vector<SharedText::Chunk>& chunks, const std::vector<std::uint64_t>& fingerprints) {
  last_ = chunks;
  std::size_t size = 16;
  while (size < 2 * chunks.size()) size *= 2;
  slots_.assign(size, Slot{});
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::size_t at = fingerprints[i] & mask;
    while (slots_[at].chunk != 0) at = (at + 1) & mask;
    slots_[at] = Slot{fingerprints[i], static_cast<std::uint32_t>(i + 1)};
  }
}

}  // namespace kernel::txn
