#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "crypto/ssl_handles.h"

namespace vesk {

using Digest256 = std::array<unsigned char, 32>;

// SHA-256 fed piece by piece, so that a large file is hashed through a small
// buffer. Throws std::runtime_error when the library fails.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the object then starts afresh.
  Digest256 finish();

  static Digest256 of(std::string_view bytes);

 private:
  EvpMdCtxPtr context_;
};

// Lower-case hex of a digest, 64 characters.
std::string digest_hex(const Digest256& digest);
// The digest of 64 hex digits (either case); false for anything else.
bool digest_from_hex(std::string_view hex, Digest256& digest);

}  // namespace vesk
