#include "crypto/crypto_basic.h"

namespace vesk::Crypto_Basic {

namespace {

unsigned char nibble_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  // Only the one byte is quoted, so a multi-byte UTF-8 character shows up truncated.
  throw std::invalid_argument(std::string("无效的十六进制字符：") + c);
}

}  // namespace

std::string bytes_to_hex(const Bytes& bytes) {
  static constexpr char hex_chars[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    hex.push_back(hex_chars[b >> 4]);
    hex.push_back(hex_chars[b & 0x0F]);
  }
  return hex;
}

Bytes hex_to_bytes(const std::string& hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("十六进制字符串长度必须为偶数");
  Bytes bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const unsigned char high = nibble_value(hex[i]);
    const unsigned char low = nibble_value(hex[i + 1]);
    bytes.push_back(static_cast<unsigned char>((high << 4) | low));
  }
  return bytes;
}

}  // namespace vesk::Crypto_Basic
