/*
 * Formats 16 bytes as version-4 UUID text, and fills those bytes from getrandom when a fresh UUID
 * is wanted.
 */
#include "base/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "base/hex.hpp"
#include "base/invariant.hpp"

namespace kernel::base {

std::string format_uuid_v4(const std::array<std::uint8_t, 16>& bytes) {
  std::array<std::uint8_t, 16> b = bytes;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    append_hex_byte(b[i], out);
  }
  return out;
}

std::string random_uuid_v4() {
  std::array<std::uint8_t, 16> bytes;
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop retries and
    // resumes at got. Any other failure, or a zero return, trips the assertion.
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    KERNEL_ASSERT(n > 0, "getrandom failed to supply random bytes for a UUID");
    got += static_cast<std::size_t>(n);
  }
  return format_uuid_v4(bytes);
}

}  // namespace kernel::base
