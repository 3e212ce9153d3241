// SHA-256 through OpenSSL's libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace kernel::base {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of `data` in one call.
Sha256Digest sha256(std::string_view data);

// The digest of `data` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view data);

// Incremental hashing: update() any number of times, then finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // Takes `other`'s state: what it has hashed so far, to continue from there.
  void copy_from(const Sha256& other);
  // The digest of everything given to update(); the hasher then starts over, empty.
  Sha256Digest finish();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace kernel::base
