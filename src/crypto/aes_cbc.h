#pragma once

#include <string>

#include "crypto/bytes.h"

namespace vesk {

// The session cipher: AES-256-CBC with PKCS#7 padding under one fixed key and IV.
// Every call starts from the stored IV with a fresh context, so equal plaintexts give
// equal ciphertexts, and any number of threads may use one object at once.
class AES_CBC {
 public:
  Bytes key;  // 32 bytes once set up by the owner
  Bytes iv;   // 16 bytes once set up by the owner

  // Both throw std::invalid_argument unless the key has 32 bytes and the IV 16, and
  // std::runtime_error with the failing step's message otherwise.
  static Bytes aes_encrypt(const Bytes& plain, const Bytes& key, const Bytes& iv);
  static Bytes aes_decrypt(const Bytes& cipher, const Bytes& key, const Bytes& iv);

  // Hex ciphertext (either letter case) to the exact plaintext bytes, zero bytes included.
  std::string decrypt(std::string hex) const;
  // Text to lower-case hex ciphertext.
  std::string encrypt(std::string text) const;
};

}  // namespace vesk
