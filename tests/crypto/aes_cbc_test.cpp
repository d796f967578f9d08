/*
 * Tests the AES cipher against itself, against a published vector and against the openssl
 * command-line tool. Most tests take an object from make_cipher(), encrypt a text to hex and
 * decrypt it again; the rest damage the hex, the key or the IV and compare the exact message. The
 * order of the checks is part of what is tested: a hex error is reported before a bad key, and
 * before any failure to decrypt. Key and IV live in the object and its calls leave them unchanged,
 * which the threading test relies on.
 */
#include "crypto/aes_cbc.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto_basic.h"
#include "shell.h"
#include "support/temp_dir.h"
#include "support/thrown.h"

namespace {

using vesk::AES_CBC;
using vesk::Bytes;
using vesk::Crypto_Basic::bytes_to_hex;
using vesk::Crypto_Basic::hex_to_bytes;

// One text for every ciphertext that fails to decrypt, whether its length or its key is wrong.
const std::string kFinalFailed = "解密结束失败";

// Values wrap after 255, so long inputs repeat every 256 bytes.
Bytes counting_bytes(std::size_t n, unsigned char first) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(first + i);
  return bytes;
}

// By default the key runs from 0x00 to 0x1F and the IV from 0xA0 to 0xAF. Another key_seed alone
// gives a different key under the same IV.
AES_CBC make_cipher(unsigned char key_seed = 0x00, unsigned char iv_seed = 0xA0) {
  AES_CBC cipher;
  cipher.key = counting_bytes(32, key_seed);
  cipher.iv = counting_bytes(16, iv_seed);
  return cipher;
}

bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(AesCbc, CiphertextIsTheTextPaddedToTheNextWholeBlock) {
  const AES_CBC cipher = make_cipher();
  // PKCS#7 adds between 1 and 16 bytes, so a full block still grows: 15 bytes become 16, or 32 hex
  // characters, while 16 bytes become 32, or 64 characters.
  const struct {
    std::size_t text_bytes;
    std::size_t hex_chars;
  } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 64}, {17, 64}, {31, 64}, {32, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_bytes);
    const std::string text(c.text_bytes, 'x');
    const std::string hex = cipher.encrypt(text);
    EXPECT_EQ(hex.size(), c.hex_chars);
    EXPECT_TRUE(is_lower_hex(hex)) << hex;
    EXPECT_EQ(cipher.decrypt(hex), text);
  }
}

TEST(AesCbc, MatchesTheAes256CbcReferenceVector) {
  // First block of the CBC-AES256 example in NIST SP 800-38A; PKCS#7 adds a second.
  AES_CBC cipher;
  cipher.key = hex_to_bytes("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  cipher.iv = hex_to_bytes("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = hex_to_bytes("6bc1bee22e409f96e93d7e117393172a");
  const std::string hex = cipher.encrypt(std::string(plain.begin(), plain.end()));
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 32), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
}

TEST(AesCbc, RoundTripsArbitraryBytesIncludingZeros) {
  const AES_CBC cipher = make_cipher();
  std::string text;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) text.push_back(static_cast<char>(b));
  }
  // The text is now 3 * 256 + 5 = 773 bytes. The zeros at its end would be lost if padding were
  // removed by stripping zeros, or if the text were handled as a C string.
  text += std::string(5, '\0');
  EXPECT_EQ(cipher.decrypt(cipher.encrypt(text)), text);
}

// The text-level calls stream the strings through the cipher in pieces
// instead of going through the byte-level ones; both must agree at every
// length around a block boundary and around and across the pieces.
TEST(AesCbc, TextAndByteLevelCallsAgree) {
  const AES_CBC cipher = make_cipher();
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 33; ++n) sizes.push_back(n);
  // The first three surround 16384; 32773 is twice 16384 plus 5, so it ends inside a block, and 1
  // << 20 is an exact multiple.
  for (const std::size_t n : {16383, 16384, 16385, 32773, 1 << 20}) sizes.push_back(n);
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const Bytes plain = counting_bytes(n, 0x30);
    const std::string text(plain.begin(), plain.end());
    // The byte-level result is the reference for both directions, so an error shared by encrypt()
    // and decrypt() cannot cancel itself out.
    const Bytes sealed = AES_CBC::aes_encrypt(plain, cipher.key, cipher.iv);
    EXPECT_EQ(cipher.encrypt(text), bytes_to_hex(sealed));
    EXPECT_EQ(cipher.decrypt(bytes_to_hex(sealed)), text);
    EXPECT_EQ(AES_CBC::aes_decrypt(sealed, cipher.key, cipher.iv), plain);
  }
}

// The IV is the object's own and is not drawn anew per call. Code that compares sealed texts
// directly depends on this.
TEST(AesCbc, SameTextUnderOneObjectGivesTheSameCiphertext) {
  const AES_CBC cipher = make_cipher();
  const std::string command = R"({"module":"demo"})";
  EXPECT_EQ(cipher.encrypt(command), cipher.encrypt(command));
}

TEST(AesCbc, AcceptsUpperCaseHex) {
  const AES_CBC cipher = make_cipher();
  std::string hex = cipher.encrypt("hello");
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(cipher.decrypt(hex), "hello");
}

TEST(AesCbc, CiphertextThatDoesNotDecryptFailsAtTheFinalStep) {
  const AES_CBC cipher = make_cipher();
  const std::string good = cipher.encrypt("a command of some length");
  // Each hex text has an even length, so the hex check passes and the cipher has to fail. The
  // 24-byte command seals to 32 bytes; cutting two characters leaves 31. The wrong-key row relies
  // on the fixed seeds: under some other key the last bytes could form valid padding by chance,
  // and no error would come.
  const struct {
    const char* what;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"15 bytes", std::string(30, '0')},
      {"17 bytes", good.substr(0, 34)},
      {"last block cut short", good.substr(0, good.size() - 2)},
      {"made under another key", make_cipher(0x40).encrypt("a command of some length")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(orv_test::message_of<std::runtime_error>([&] { cipher.decrypt(c.hex); }),
              kFinalFailed);
  }
}

TEST(AesCbc, HexErrorsAreReportedBeforeAnyDecryption) {
  const AES_CBC cipher = make_cipher();
  EXPECT_EQ(orv_test::message_of<std::invalid_argument>([&] { cipher.decrypt("abc"); }),
            "十六进制字符串长度必须为偶数");
  // Two characters are added to keep the length even; with the newline alone the length error
  // would come first.
  const std::string with_newline = cipher.encrypt("x") + "0\n";
  EXPECT_EQ(orv_test::message_of<std::invalid_argument>([&] { cipher.decrypt(with_newline); }),
            "无效的十六进制字符：\n");
}

// Long texts are decoded and decrypted piece by piece; the hex error must
// still win over the cipher's, wherever the bad character stands, and over a
// key that could not decrypt anything.
TEST(AesCbc, HexErrorsWinWhereverTheyStandAndWhateverElseIsWrong) {
  const AES_CBC cipher = make_cipher();
  // 100000 bytes are 6250 full blocks, so padding adds one more: 100016 bytes, or 200032 hex
  // characters.
  const std::string sealed = cipher.encrypt(std::string(100000, 'x'));
  // Two hex characters make a byte, so 32767 and 32768 lie on either side of byte 16384. The
  // others are the first character, the second digit of a byte in the middle, and the last
  // character.
  for (const std::size_t at : {std::size_t{0}, std::size_t{32767}, std::size_t{32768},
                               std::size_t{100001}, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    std::string damaged = sealed;
    damaged[at] = 'q';
    damaged[damaged.size() - 2] = 'z';  // a later bad character is not the one named
    // For the last position the 'z' would stand before the 'q' and be the one named, so a valid
    // digit takes its place.
    if (at == sealed.size() - 1) damaged[damaged.size() - 2] = '0';
    EXPECT_EQ(orv_test::message_of<std::invalid_argument>([&] { cipher.decrypt(damaged); }),
              "无效的十六进制字符：q");
  }
  // Has neither key nor IV, yet the bad character is still what gets reported.
  const AES_CBC keyless;
  EXPECT_EQ(orv_test::message_of<std::invalid_argument>([&] { keyless.decrypt("0g"); }),
            "无效的十六进制字符：g");
}

TEST(AesCbc, RefusesKeysAndIvsOfTheWrongSize) {
  const Bytes good_key(32, 1);
  const Bytes good_iv(16, 2);
  // A whole block, so that aes_decrypt() has nothing to object to but the key or the IV.
  const Bytes block(16, 3);
  const struct {
    Bytes key;
    Bytes iv;
    std::string message;
  } cases[] = {
      {Bytes{}, good_iv, "AES密钥长度必须为32字节"},
      {Bytes(16, 1), good_iv, "AES密钥长度必须为32字节"},
      {Bytes(31, 1), good_iv, "AES密钥长度必须为32字节"},
      {Bytes(33, 1), good_iv, "AES密钥长度必须为32字节"},
      {good_key, Bytes{}, "IV长度必须为16字节"},
      {good_key, Bytes(15, 2), "IV长度必须为16字节"},
      {good_key, Bytes(17, 2), "IV长度必须为16字节"},
  };
  for (const auto& c : cases) {
    // Several rows expect the same message, so the sizes tell them apart in a failure report.
    SCOPED_TRACE(c.message + " key=" + std::to_string(c.key.size()) +
                 " iv=" + std::to_string(c.iv.size()));
    EXPECT_EQ(orv_test::message_of<std::invalid_argument>(
                  [&] { AES_CBC::aes_encrypt(block, c.key, c.iv); }),
              c.message);
    EXPECT_EQ(orv_test::message_of<std::invalid_argument>(
                  [&] { AES_CBC::aes_decrypt(block, c.key, c.iv); }),
              c.message);
  }
}

// A default-constructed object has an empty key, which must be refused like any other wrong
// length.
TEST(AesCbc, ObjectWithoutKeyRefusesToEncrypt) {
  const AES_CBC unset;
  EXPECT_EQ(orv_test::message_of<std::invalid_argument>([&] { unset.encrypt("x"); }),
            "AES密钥长度必须为32字节");
}

TEST(AesCbc, OneObjectServesManyThreadsAtOnce) {
  const AES_CBC cipher = make_cipher();
  // One counter per thread, sized before the threads start, so no two threads write the same
  // element and no lock is needed.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      const std::string text = "thread " + std::to_string(t);
      const std::string expected = cipher.encrypt(text);
      for (int i = 0; i < 200; ++i) {
        if (cipher.encrypt(text) != expected || cipher.decrypt(expected) != text) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

class AesCbcOpensslCli : public ::testing::Test {
 protected:
  // -K and -iv pass the raw key and IV as hex, so openssl derives nothing from a passphrase and
  // writes no salt header; both sides work on the same bytes.
  std::string enc_args() const {
    return "-aes-256-cbc -K " + bytes_to_hex(cipher.key) + " -iv " + bytes_to_hex(cipher.iv);
  }

  orv_test::TempDir dir;
  AES_CBC cipher = make_cipher(0x11, 0x77);
};

TEST_F(AesCbcOpensslCli, OpensslDecryptsWhatEncryptWrote) {
  const std::string text = "{\"module\":\"demo\"}\nsecond line";
  const Bytes sealed = hex_to_bytes(cipher.encrypt(text));
  // The file gets raw bytes, not hex, since openssl enc reads binary input unless told otherwise.
  const auto in = dir.write_file("sealed.bin", std::string(sealed.begin(), sealed.end()));
  // Starts at a value other than 0, so a status that was never filled in cannot pass for success.
  int status = -1;
  const std::string opened =
      crypto_test::output_of("openssl enc -d " + enc_args() + " -in " + in, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(opened, text);
}

TEST_F(AesCbcOpensslCli, DecryptOpensWhatOpensslEncrypted) {
  const std::string text = "list of modules\tand tabs\n";
  const auto in = dir.write_file("plain.txt", text);
  const auto out = (dir.path() / "sealed.bin").string();
  // Fatal, because without a successful run there is no sealed file worth reading below.
  ASSERT_EQ(crypto_test::run("openssl enc " + enc_args() + " -in " + in + " -out " + out), 0);
  const std::string sealed = orv_test::read_file(out);
  EXPECT_EQ(cipher.decrypt(bytes_to_hex(Bytes(sealed.begin(), sealed.end()))), text);
}

}  // namespace
