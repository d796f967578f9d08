#include "crypto/crypto_basic.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include "support/thrown.h"

namespace {

using vesk::Bytes;
using vesk::Crypto_Basic::bytes_to_hex;
using vesk::Crypto_Basic::hex_to_bytes;

const std::string kOddLength = "十六进制字符串长度必须为偶数";
const std::string kBadChar = "无效的十六进制字符：";

struct HexCase {
  Bytes bytes;
  std::string hex;
};

TEST(HexCodec, EncodesLowerCaseHighNibbleFirst) {
  const HexCase cases[] = {
      {{}, ""},
      {{0x00, 0xAB, 0x10, 0xFF}, "00ab10ff"},
      {{0x0A}, "0a"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xCD, 0xEF}, "0123456789cdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(bytes_to_hex(c.bytes), c.hex);
  }
}

TEST(HexCodec, DecodesEitherLetterCase) {
  const HexCase cases[] = {
      {{}, ""},
      {{0x0A}, "0a"},
      {{0x0A}, "0A"},
      {{0x00, 0xAB, 0x10, 0xFF}, "00ab10ff"},
      {{0x00, 0xAB, 0x10, 0xFF}, "00AB10FF"},
      {{0xAB, 0xCD, 0xEF}, "aBcDeF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hex_to_bytes(c.hex), c.bytes);
  }
}

TEST(HexCodec, RejectsOddLengthBeforeLookingAtAnyCharacter) {
  for (const std::string hex : {"0", "g", "abc", "zzz", "00\n", "0x1"}) {
    SCOPED_TRACE(hex);
    EXPECT_EQ(orv_test::message_of<std::invalid_argument>([&] { hex_to_bytes(hex); }), kOddLength);
  }
}

TEST(HexCodec, NamesTheFirstOffendingByteExactly) {
  const struct {
    std::string hex;
    std::string offending;
  } cases[] = {
      {"0g", "g"},   {"g0", "g"},   {"zz", "z"},          {"abz0", "z"}, {"0x12", "x"},
      {"00 1", " "}, {"0\n", "\n"}, {"\xC3\xA9", "\xC3"},  // first byte of a two-byte UTF-8
                                                           // character, alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(orv_test::message_of<std::invalid_argument>([&] { hex_to_bytes(c.hex); }),
              kBadChar + c.offending);
  }
}

TEST(HexCodec, TrailingLineBreakIsReportedForLengthWhenTheTotalIsOdd) {
  EXPECT_EQ(orv_test::message_of<std::invalid_argument>([] { hex_to_bytes("0a\n"); }), kOddLength);
  EXPECT_EQ(orv_test::message_of<std::invalid_argument>([] { hex_to_bytes("0a0\n"); }),
            kBadChar + "\n");
}

TEST(HexCodec, RoundTripsEveryByteValue) {
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<unsigned char>(b));
  const std::string hex = bytes_to_hex(all);
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex_to_bytes(hex), all);
}

TEST(HexCodec, RoundTripsEveryByteValueFromUpperCase) {
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<unsigned char>(b));
  std::string hex = bytes_to_hex(all);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(hex_to_bytes(hex), all);
}

// The decoder checks a whole text at once and looks for the culprit only
// afterwards, so every non-digit byte must still be caught wherever it stands,
// and the leftmost one named even when a later one comes first in value.
TEST(HexCodec, CatchesEveryNonDigitByteInEitherPositionOfALongText) {
  const std::string digits = "0123456789abcdefABCDEF";
  const std::string prefix(4096, 'a');
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    if (digits.find(c) != std::string::npos) continue;
    SCOPED_TRACE(b);
    // what() is a C string, so a NUL byte quoted at the end is cut off.
    const std::string expected = (kBadChar + std::string(1, c)).c_str();
    EXPECT_EQ(orv_test::message_of<std::invalid_argument>(
                  [&] { hex_to_bytes(prefix + c + "0" + prefix); }),
              expected);
    EXPECT_EQ(orv_test::message_of<std::invalid_argument>(
                  [&] { hex_to_bytes(prefix + "0" + c + prefix); }),
              expected);
  }
  EXPECT_EQ(orv_test::message_of<std::invalid_argument>(
                [&] { hex_to_bytes(prefix + "z0" + prefix + "\x01" + "0"); }),
            kBadChar + "z");
}

TEST(CryptoExp, IsARuntimeErrorCarryingItsMessage) {
  const auto message = orv_test::message_of<std::runtime_error>(
      [] { throw vesk::Crypto_Basic::CryptoExp("加密失败"); });
  EXPECT_EQ(message, "加密失败");
}

}  // namespace
