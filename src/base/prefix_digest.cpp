#include "base/prefix_digest.hpp"

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"

namespace kernel::base {
namespace {

constexpr std::size_t kBlock = 64;

// The length of the common start of `a` and `b`.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Whole 4 KiB pages by memcmp first, then the bytes of the page that differs.
  constexpr std::size_t kPage = 4096;
  std::size_t at = 0;
  while (at + kPage <= n && std::memcmp(a.data() + at, b.data() + at, kPage) == 0) at += kPage;
  while (at < n && a[at] == b[at]) ++at;
  return at;
}

}  // namespace

PrefixDigest::PrefixDigest(std::size_t stride)
    : stride_(std::max(kBlock, (stride + kBlock - 1) / kBlock * kBlock)) {}

Sha256Digest PrefixDigest::digest(std::string_view text) {
  const std::size_t same = common_prefix(text_, text);
  // The states after at most `same` bytes were made of bytes the new text repeats.
  const std::size_t kept = same / stride_;
  states_.resize(std::min(states_.size(), kept));
  Sha256 hasher;
  std::size_t at = 0;
  if (!states_.empty()) {
    hasher.copy_from(states_.back());
    at = states_.size() * stride_;
  }
  last_hashed_ = text.size() - at;
  while (text.size() - at >= stride_) {
    hasher.update(text.substr(at, stride_));
    at += stride_;
    states_.emplace_back().copy_from(hasher);
  }
  hasher.update(text.substr(at));
  // Only the part after the common start is copied.
  text_.resize(same);
  text_.append(text.substr(same));
  return hasher.finish();
}

std::string PrefixDigest::digest_string(std::string_view text) {
  std::string out;
  out.reserve(7 + 64);
  out += "sha256:";
  append_hex(digest(text), out);
  return out;
}

}  // namespace kernel::base
