#pragma once

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The pieces of the two conversions, for callers that stream large texts
// through the cipher in small pieces instead of converting them whole.
// read_hex decodes `pairs` digit pairs and returns false when one of their
// characters is not a digit (its output is then meaningless);
// throw_first_non_digit then throws hex_to_bytes's error for the first such
// character of a range, and returns when there is none. write_hex writes
// 2 * `size` lower-case digits.
bool read_hex(const char* hex, std::size_t pairs, unsigned char* out);

void throw_first_non_digit(const char* text, std::size_t size);
void write_hex(const unsigned char* bytes, std::size_t size, char* out);

// Fixed-size byte arrays (digests, identities) as hex and back; from_hex is
// false unless `hex` is exactly 2 * N digits.
template <std::size_t N>
std::string array_hex(const std::array<unsigned char, N>& bytes) {
  std::string hex(2 * N, '\0');
  write_hex(bytes.data(), N, hex.data());
  return hex;
}
template <std::size_t N>
bool array_from_hex(std::string_view hex, std::array<unsigned char, N>& bytes) {
  return hex.size() == 2 * N && read_hex(hex.data(), N, bytes.data());
}

}  // namespace vesk::Crypto_Basic
