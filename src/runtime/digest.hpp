// SHA-256 and lower-case hex, as the node writes digests (64 lower-case hex characters).
//
//   runtime::digest::sha256_hex(bytes);          // a buffer whole
//   runtime::digest::Sha256 h;                   // or streamed: a file read in pieces
//   h.update(piece); ... std::string text = h.finish();
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace runtime::digest {

// The bytes as lower-case hex, two characters a byte.
std::string hex(const unsigned char* data, std::size_t size);
inline std::string hex(std::string_view bytes) {
  return hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A running SHA-256. Not copyable; one thread at a time.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // Whether the digest could be set up (the crypto library had the memory and the algorithm).
  bool ok() const { return ok_; }

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  // The digest of everything updated so far, as hex. Call once.
  std::string finish();

private:
  struct Free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> ctx_;
  bool ok_ = false;
};

// The SHA-256 of `bytes` as hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace runtime::digest
