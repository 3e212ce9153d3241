// SHA-256 of a text that mostly begins as the previous text of its kind did.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha256.hpp"

namespace kernel::base {

// The digest of each text is SHA-256 of the whole text; what changes is only how much of
// it is hashed. The previous text is kept with the hash states after every `stride` bytes
// of it. A new text is compared byte for byte with the previous one, and hashing resumes
// from the last state at or before the first byte that differs, so a text that grew at
// its end, or changed late, costs a comparison of its unchanged start plus the hashing of
// the rest. Memory holds one text and its states, whatever the number of texts digested.
class PrefixDigest {
 public:
  static constexpr std::size_t kDefaultStride = 8192;

  // `stride` is rounded up to whole SHA-256 blocks (64 bytes).
  explicit PrefixDigest(std::size_t stride = kDefaultStride);

  Sha256Digest digest(std::string_view text);
  // "sha256:" + the 64 lowercase hex digits of digest(text).
  std::string digest_string(std::string_view text);

  // Bytes of the last text hashed afresh by digest() (its length minus what was resumed).
  std::size_t last_hashed() const { return last_hashed_; }

 private:
  std::size_t stride_;
  std::string text_;            // the last text digested
  std::vector<Sha256> states_;  // states_[i]: after text_'s first (i + 1) * stride_ bytes
  std::size_t last_hashed_ = 0;
};

}  // namespace kernel::base
