#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <utility>

#include "base/hex.hpp"
#include "base/invariant.hpp"

namespace kernel::base {
namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a short text.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    KERNEL_ASSERT(m != nullptr, "OpenSSL provides no SHA256");
    return m;
  }();
  return md;
}

void init(EVP_MD_CTX* ctx) {
  KERNEL_ASSERT(EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1, "SHA-256 init failed");
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  // One context per thread, kept across calls: a one-shot digest otherwise allocates and
  // frees a context for every short text it hashes.
  thread_local Sha256 hasher;
  hasher.update(data);
  return hasher.finish();
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  KERNEL_ASSERT(ctx_ != nullptr, "EVP_MD_CTX_new failed");
  init(ctx_);
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(std::string_view data) {
  KERNEL_ASSERT(ctx_ != nullptr, "Sha256 used after move");
  KERNEL_ASSERT(EVP_DigestUpdate(ctx_, data.data(), data.size()) == 1, "SHA-256 update failed");
}

void Sha256::copy_from(const Sha256& other) {
  KERNEL_ASSERT(ctx_ != nullptr && other.ctx_ != nullptr, "Sha256 used after move");
  if (this == &other) return;
  KERNEL_ASSERT(EVP_MD_CTX_copy_ex(ctx_, other.ctx_) == 1, "SHA-256 state copy failed");
}

Sha256Digest Sha256::finish() {
  KERNEL_ASSERT(ctx_ != nullptr, "Sha256 used after move");
  Sha256Digest out;
  unsigned int len = 0;
  KERNEL_ASSERT(EVP_DigestFinal_ex(ctx_, out.data(), &len) == 1 && len == out.size(), "SHA-256 final failed");
  init(ctx_);
  return out;
}

}  // namespace kernel::base
