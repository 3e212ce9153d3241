#include "txn/plan_text.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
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

SharedText::Piece SharedText::copy_of(std::string_view bytes) {
  auto buffer = std::make_shared<const std::string>(bytes);
  const std::string_view view = *buffer;
  return of(std::move(buffer), view);
}

SharedText::SharedText(std::string text) : size_(text.size()) {
  if (text.empty()) return;
  auto buffer = std::make_shared<const std::string>(std::move(text));
  const std::string_view view = *buffer;
  Run run;
  if (view.size() <= UINT32_MAX) {
    run.push_back(of(std::move(buffer), view));
  } else {
    for (std::size_t at = 0; at < view.size(); at += UINT32_MAX) run.push_back(of(buffer, view.substr(at, UINT32_MAX)));
  }
  runs_.push_back(std::make_shared<const Run>(std::move(run)));
}

std::string SharedText::str() const {
  std::string out;
  out.reserve(size_);
  for_each_piece([&](const Piece& p) { out += p.bytes(); });
  return out;
}

bool SharedText::operator==(const SharedText& other) const {
  if (size_ != other.size_) return false;
  std::vector<std::string_view> mine, theirs;
  for_each_piece([&](const Piece& p) { mine.push_back(p.bytes()); });
  other.for_each_piece([&](const Piece& p) { theirs.push_back(p.bytes()); });
  std::size_t i = 0, j = 0, at_i = 0, at_j = 0;
  while (i < mine.size() && j < theirs.size()) {
    const std::string_view a = mine[i];
    const std::string_view b = theirs[j];
    const std::size_t n = std::min(a.size() - at_i, b.size() - at_j);
    if (a.data() + at_i != b.data() + at_j && std::memcmp(a.data() + at_i, b.data() + at_j, n) != 0) return false;
    at_i += n;
    at_j += n;
    if (at_i == a.size()) ++i, at_i = 0;
    if (at_j == b.size()) ++j, at_j = 0;
  }
  return true;
}

std::size_t SharedText::bytes_shared_with(const SharedText& other) const {
  std::vector<std::pair<const char*, std::size_t>> theirs;
  other.for_each_piece([&](const Piece& p) { theirs.emplace_back(p.data.get(), p.size); });
  std::sort(theirs.begin(), theirs.end());
  std::size_t shared = 0;
  for_each_piece([&](const Piece& p) {
    if (std::binary_search(theirs.begin(), theirs.end(), std::pair<const char*, std::size_t>(p.data.get(), p.size)))
      shared += p.size;
  });
  return shared;
}

namespace {

// The log names runs in order, apart from each other and within `text`.
bool fits(const json::SpliceLog& log, std::string_view text) {
  std::size_t from = 0;
  for (const json::Splice& s : log.list) {
    if (s.at < from || s.at > text.size() || s.bytes.size() > text.size() - s.at || s.bytes.size() > UINT32_MAX ||
        s.owner == nullptr)
      return false;
    from = s.at + s.bytes.size();
  }
  return true;
}

}  // namespace

SharedText PlanTextStore::keep(std::string_view text, const json::SpliceLog* splices) {
  const bool spliced = splices != nullptr && !splices->list.empty() && fits(*splices, text);
  if ((!spliced && text.size() < kChunkedFrom) || text.size() > UINT32_MAX) return SharedText(std::string(text));
  SharedText kept;
  kept.size_ = text.size();
  std::vector<SharedText::Piece> pieces;
  std::vector<SharedText::Piece> chunks;
  std::vector<std::uint64_t> fingerprints;
  // Cuts the bytes from `at` to `end` into chunks, each the previous text's equal chunk
  // where it has one.
  std::size_t at = 0;
  auto cut_up_to = [&](std::size_t end) {
    const std::string_view gap = text.substr(at, end - at);
    for (std::size_t start = 0; start < gap.size();) {
      const std::size_t cut = next_cut(gap, start);
      const std::string_view bytes = gap.substr(start, cut - start);
      const std::uint64_t fp = fingerprint(bytes);
      const SharedText::Piece* same = find(fp, bytes);
      chunks.push_back(same != nullptr ? *same : SharedText::copy_of(bytes));
      pieces.push_back(chunks.back());
      fingerprints.push_back(fp);
      start = cut;
    }
    at = end;
  };
  if (spliced) {
    pieces.reserve(2 * splices->list.size() + 1);
    for (const json::Splice& s : splices->list) {
      cut_up_to(s.at);
      pieces.push_back(SharedText::of(s.owner, s.bytes));
      at += s.bytes.size();
    }
  }
  cut_up_to(text.size());
  index(std::move(chunks), fingerprints);
  kept.runs_ = runs_of(std::move(pieces));
  return kept;
}

namespace {

// A run ends after a piece whose place hashes to a value with these low bits zero (about
// one piece in sixteen), or at kMaxRun pieces: a boundary depends on the piece alone, so
// two texts that share pieces fall back into the same runs just after a difference.
constexpr std::uint64_t kRunMask = 15;
constexpr std::size_t kMaxRun = 64;

}  // namespace

std::vector<std::shared_ptr<const SharedText::Run>> PlanTextStore::runs_of(std::vector<SharedText::Piece> pieces) {
  using Piece = SharedText::Piece;
  auto piece_key = [](const Piece& p) {
    return mix(reinterpret_cast<std::uintptr_t>(p.data.get()) ^ (std::uint64_t{p.size} << 40));
  };
  auto same_pieces = [](const SharedText::Run& a, std::span<const Piece> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].data.get() != b[i].data.get() || a[i].size != b[i].size) return false;
    return true;
  };
  std::vector<std::shared_ptr<const SharedText::Run>> runs;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const SharedText::Run>>> index;
  const std::span<const SharedText::Piece> all(pieces);
  std::size_t start = 0;
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::uint64_t key = piece_key(all[i]);
    h = mix(h ^ key);
    if ((key & kRunMask) != 0 && i + 1 - start < kMaxRun && i + 1 < all.size()) continue;
    const std::span<const SharedText::Piece> run = all.subspan(start, i + 1 - start);
    std::shared_ptr<const SharedText::Run> same;
    auto at = std::lower_bound(last_runs_.begin(), last_runs_.end(), h,
                               [](const auto& entry, std::uint64_t v) { return entry.first < v; });
    for (; at != last_runs_.end() && at->first == h; ++at)
      if (same_pieces(*at->second, run)) {
        same = at->second;
        break;
      }
    if (!same) same = std::make_shared<const SharedText::Run>(run.begin(), run.end());
    runs.push_back(same);
    index.emplace_back(h, std::move(same));
    start = i + 1;
    h = 0;
  }
  std::sort(index.begin(), index.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  last_runs_ = std::move(index);
  runs.shrink_to_fit();
  return runs;
}

const SharedText::Piece* PlanTextStore::find(std::uint64_t fp, std::string_view bytes) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = fp & mask; slots_[at].chunk != 0; at = (at + 1) & mask) {
    if (slots_[at].fingerprint != fp) continue;
    const SharedText::Piece& c = last_[slots_[at].chunk - 1];
    if (c.size == bytes.size() && std::memcmp(c.data.get(), bytes.data(), bytes.size()) == 0) return &c;
  }
  return nullptr;
}

void PlanTextStore::index(std::vector<SharedText::Piece> chunks, const std::vector<std::uint64_t>& fingerprints) {
  last_ = std::move(chunks);
  std::size_t size = 16;
  while (size < 2 * last_.size()) size *= 2;
  slots_.assign(size, Slot{});
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < last_.size(); ++i) {
    std::size_t at = fingerprints[i] & mask;
    while (slots_[at].chunk != 0) at = (at + 1) & mask;
    slots_[at] = Slot{fingerprints[i], static_cast<std::uint32_t>(i + 1)};
  }
}

}  // namespace kernel::txn
