#include "crypto/crypto_basic.h"

#include <array>

namespace vesk::Crypto_Basic {

// The error texts of this file are the protocol's: clients get them as answers and match
// them byte for byte; do not correct them.
namespace {

constexpr unsigned char kNotHex = 0xFF;

// Nibble value of every byte, kNotHex for those outside 0-9, a-f, A-F. The
// codec carries every request body and sealed answer, so one table lookup per
// character replaces a chain of range tests and a call that may throw.
constexpr std::array<unsigned char, 256> make_nibble_table() {
  std::array<unsigned char, 256> table{};
  for (auto& entry : table) entry = kNotHex;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<unsigned char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<unsigned char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<unsigned char>(c - 'A' + 10);
  return table;
}

constexpr std::array<unsigned char, 256> kNibble = make_nibble_table();

// Two lower-case digits per byte value, so encoding writes one pair per lookup.
constexpr std::array<char, 512> make_pair_table() {
  constexpr char hex_chars[] = "0123456789abcdef";
  std::array<char, 512> table{};
  for (int b = 0; b < 256; ++b) {
    table[2 * b] = hex_chars[b >> 4];
    table[2 * b + 1] = hex_chars[b & 0x0F];
  }
  return table;
}

constexpr std::array<char, 512> kPairs = make_pair_table();

// Only the one byte is quoted, so a multi-byte UTF-8 character shows up truncated.
[[noreturn]] void throw_invalid_char(char c) {
  throw std::invalid_argument(std::string("无效的十六进制字符：") + c);
}

// The decoding loop only learns that some character was bad; the error must
// name the first one from the left, so the text is walked again to find it.
[[noreturn]] void throw_first_invalid(const std::string& hex) {
  throw_first_non_digit(hex.data(), hex.size());
  throw std::logic_error("hex text flagged invalid without an invalid character");
}

}  // namespace

void throw_first_non_digit(const char* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (kNibble[static_cast<unsigned char>(text[i])] == kNotHex) throw_invalid_char(text[i]);
  }
}

void write_hex(const unsigned char* bytes, std::size_t size, char* out) {
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kPairs[2 * bytes[i]];
    out[2 * i + 1] = kPairs[2 * bytes[i] + 1];
  }
}

bool read_hex(const char* hex, std::size_t pairs, unsigned char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(hex);
  // Every valid nibble is below 16, so OR-ing all of them stays below 16
  // exactly when no character was kNotHex: one test after the loop instead of
  // a branch per character.
  unsigned char seen = 0;
  for (std::size_t i = 0; i < pairs; ++i) {
    const unsigned char high = kNibble[in[2 * i]];
    const unsigned char low = kNibble[in[2 * i + 1]];
    seen |= high | low;
    out[i] = static_cast<unsigned char>((high << 4) | (low & 0x0F));
  }
  return seen <= 0x0F;
}

std::string bytes_to_hex(const Bytes& bytes) {
  std::string hex(bytes.size() * 2, '\0');
  write_hex(bytes.data(), bytes.size(), hex.data());
  return hex;
}

Bytes hex_to_bytes(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("十六进制字符串长度必须为偶数");
  Bytes bytes(hex.size() / 2);
  if (!read_hex(hex.data(), bytes.size(), bytes.data())) throw_first_invalid(hex);
  return bytes;
}

}  // namespace vesk::Crypto_Basic
