#include "crypto/sha256.h"

#include <stdexcept>

#include "crypto/crypto_basic.h"

namespace vesk {

namespace {

void start(EVP_MD_CTX* context) {
  if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 cannot be set up");
  }
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw std::runtime_error("SHA-256 cannot be set up");
  start(context_.get());
}

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(context_.get(), data, size) != 1) throw std::runtime_error("SHA-256 failed");
}

Digest256 Sha256::finish() {
  Digest256 digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 failed");
  }
  start(context_.get());
  return digest;
}

Digest256 Sha256::of(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish();
}

std::string digest_hex(const Digest256& digest) {
  return Crypto_Basic::array_hex(digest);
}

bool digest_from_hex(std::string_view hex, Digest256& digest) {
  return Crypto_Basic::array_from_hex(hex, digest);
}

}  // namespace vesk
