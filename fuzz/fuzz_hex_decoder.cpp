// The hex decoder, which every request body meets first. Properties beyond
// "no crash": a text it accepts encodes back to itself in lower case, and a
// text it refuses is named by one of its two messages, for the first byte
// that is not a digit.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "crypto/crypto_basic.h"

namespace {

bool is_hex_digit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string hex(reinterpret_cast<const char*>(data), size);
  try {
    const vesk::Bytes bytes = vesk::Crypto_Basic::hex_to_bytes(hex);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (vesk::Crypto_Basic::bytes_to_hex(bytes) != lower) std::abort();
  } catch (const std::invalid_argument& e) {
    std::string expected = "十六进制字符串长度必须为偶数";
    if (hex.size() % 2 == 0) {
      std::size_t first = 0;
      while (first < hex.size() && is_hex_digit(hex[first])) ++first;
      if (first == hex.size()) std::abort();  // refused a valid text
      expected = std::string("无效的十六进制字符：") + hex[first];
    }
    // what() is a C string: a quoted NUL byte ends it.
    if (e.what() != std::string(expected.c_str())) std::abort();
  }
  return 0;
}
