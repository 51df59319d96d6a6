/*
 * Streams bytes through OpenSSL's SHA-256 and renders the result as hex; a failed set-up shows as
 * an empty string from finish(), not as an error.
 */
#include "runtime/digest.hpp"

#include <openssl/evp.h>

#include <utility>

namespace runtime::digest {

std::string hex(const unsigned char* data, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(2 * size, '0');
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: byte 0xAF becomes "af". Unsigned bytes keep the shifted index within 0 to
    // 15.
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xF];
  }
  return out;
}

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }
Sha256::~Sha256() = default;
// Clearing the source's flag makes its later update() calls do nothing, so they never reach the
// null context.
Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::move(other.ctx_)), ok_(std::exchange(other.ok_, false)) {}
Sha256& Sha256::operator=(Sha256&& other) noexcept {
  ctx_ = std::move(other.ctx_);
  ok_ = std::exchange(other.ok_, false);
  return *this;
}

void Sha256::update(const void* data, std::size_t size) {
  if (ok_) EVP_DigestUpdate(ctx_.get(), data, size);
}

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  // Stays 0 when the digest is skipped, so hex() reads nothing from the uninitialised buffer.
  unsigned int length = 0;
  if (ok_) EVP_DigestFinal_ex(ctx_.get(), out, &length);
  return hex(out, length);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace runtime::digest
