#pragma once

#include <cstddef>
#include <string_view>

#include "crypto/bytes.h"
#include "crypto/sha256.h"
#include "crypto/ssl_handles.h"

namespace vesk {

// HMAC-SHA256 through the library's EVP_MAC, fed piece by piece. Throws
// std::runtime_error when the library fails.
class HmacSha256 {
 public:
  explicit HmacSha256(const Bytes& key);
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Digest256 finish();

  // Compares in constant time, so that a forger learns nothing from how long
  // a refusal takes.
  static bool same(const Digest256& a, const Digest256& b);

 private:
  EvpMacCtxPtr context_;
};

// HKDF with SHA-256 (extract and expand) through the library's EVP_KDF:
// `length` bytes derived from `secret`, `salt` and `info`.
Bytes hkdf_sha256(const Bytes& secret, const Bytes& salt, std::string_view info,
                  std::size_t length);

}  // namespace vesk
