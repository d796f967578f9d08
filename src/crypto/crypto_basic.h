#pragma once

#include <stdexcept>
#include <string>

#include "crypto/bytes.h"

namespace vesk::Crypto_Basic {

// Failures of the crypto code itself (key loading, RSA encryption, key files).
// Hex errors are std::invalid_argument and AES failures std::runtime_error instead.
class CryptoExp : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// Lower-case hex, two digits per byte, high nibble first.
std::string bytes_to_hex(const Bytes& bytes);

// Accepts both letter cases and nothing else: no prefix, separators or whitespace.
// Throws std::invalid_argument naming the odd length, or else the first offending byte.
Bytes hex_to_bytes(const std::string& hex);

}  // namespace vesk::Crypto_Basic
