/*
 * Checks SHA-256 against known digests, checks that incremental updates in uneven chunks match the
 * one-shot digest, and checks that finish resets the hasher and that a move keeps its state.
 */
#include "base/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/hex.hpp"

namespace kernel::base {
namespace {

struct Vector {
  std::string input;
  std::string_view hex;
};

// A function-local static, so the million-byte input is built once and shared by both tests.
const Vector& million_a() {
  static const Vector v{std::string(1000000, 'a'),
                        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"};
  return v;
}

TEST(Sha256, KnownDigests) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the padding spills into a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      million_a(),
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(sha256_hex(v.input), v.hex) << v.input.substr(0, 20);
    EXPECT_EQ(to_hex(sha256(v.input)), v.hex);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAcrossUnevenChunks) {
  const std::string& data = million_a().input;
  Sha256 h;
  std::size_t pos = 0;
  // Chunk sizes grow as 1, 4, 13, 40 and so on, reduced mod 100003 and cut at the end, so updates
  // cross block boundaries at uneven offsets.
  for (std::size_t chunk = 1; pos < data.size(); chunk = chunk * 3 + 1) {
    const std::size_t n = std::min(chunk % 100003, data.size() - pos);
    h.update(std::string_view(data).substr(pos, n));
    pos += n;
  }
  EXPECT_EQ(to_hex(h.finish()), million_a().hex);
}

TEST(Sha256, FinishStartsOverAndMoveKeepsState) {
  Sha256 h;
  h.update("ab");
  Sha256 moved = std::move(h);
  moved.update("c");
  EXPECT_EQ(moved.finish(), sha256("abc"));
  // finish leaves the hasher empty, so a second finish with no update gives the empty-input
  // digest.
  EXPECT_EQ(moved.finish(), sha256(""));  // empty after finish
  moved.update("abc");
  EXPECT_EQ(moved.finish(), sha256("abc"));
}

}  // namespace
}  // namespace kernel::base
