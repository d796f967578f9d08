#include "crypto/private_key.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "crypto/crypto_basic.h"
#include "crypto/public_key.h"
#include "shell.h"
#include "stderr_capture.h"
#include "support/temp_dir.h"
#include "support/thrown.h"
#include "test_keys.h"

namespace {

using vesk::Bytes;
using vesk::EvpPkeyPtr;
using vesk::Crypto_Basic::bytes_to_hex;
using vesk::Crypto_Basic::CryptoExp;
using vesk::MyRSA::Private_Key;
using vesk::MyRSA::Public_Key;

bool is_ssl_error_line(const std::string& text) {
  return text.rfind("SSL error: ", 0) == 0 && text.find('\n') == text.size() - 1;
}

class PrivateKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { files = crypto_test::write_key_pair(dir); }

  Private_Key private_key() const { return Private_Key(Private_Key::load(files.private_pem)); }
  Public_Key public_key() const { return Public_Key(Public_Key::load(files.public_pem)); }

  orv_test::TempDir dir;
  crypto_test::KeyPairFiles files;
};

TEST_F(PrivateKeyTest, RecoversWhatThePublicKeyEncrypted) {
  const std::string session_key_hex(64, 'c');
  const std::string session_iv_hex = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(private_key().Decrypt(public_key().Encrypt(session_key_hex)), session_key_hex);
  EXPECT_EQ(private_key().Decrypt(public_key().Encrypt(session_iv_hex)), session_iv_hex);
}

TEST_F(PrivateKeyTest, EmptyPlaintextRoundTripsRatherThanReadingAsFailure) {
  EXPECT_EQ(private_key().Decrypt(public_key().Encrypt("")), "");
}

TEST_F(PrivateKeyTest, DecryptsWhatOpensslEncryptedWithOaepSha1) {
  const auto plain = dir.write_file("plain.txt", "0123456789abcdef0123456789abcdef");
  const auto sealed = (dir.path() / "sealed.bin").string();
  ASSERT_EQ(crypto_test::run("openssl pkeyutl -encrypt -pubin -inkey " + files.public_pem +
                             " -pkeyopt rsa_padding_mode:oaep -in " + plain + " -out " + sealed),
            0);
  const std::string raw = orv_test::read_file(sealed);
  EXPECT_EQ(private_key().Decrypt(bytes_to_hex(Bytes(raw.begin(), raw.end()))),
            "0123456789abcdef0123456789abcdef");
}

TEST_F(PrivateKeyTest, DamagedCiphertextThrowsAfterOneSslErrorLine) {
  std::string hex = public_key().Encrypt("secret");
  hex[100] = hex[100] == '0' ? '1' : '0';
  const Private_Key key = private_key();
  crypto_test::StderrCapture capture;
  EXPECT_EQ(orv_test::message_of<CryptoExp>([&] { key.Decrypt(hex); }), "RSA decryption failed");
  EXPECT_TRUE(is_ssl_error_line(capture.text()));
}

TEST_F(PrivateKeyTest, MalformedHexIsAnInvalidArgument) {
  EXPECT_EQ(orv_test::message_of<std::invalid_argument>([&] { private_key().Decrypt("abc"); }),
            "十六进制字符串长度必须为偶数");
}

TEST_F(PrivateKeyTest, MissingFileIsReportedByPath) {
  const std::string path = (dir.path() / "absent.pem").string();
  crypto_test::StderrCapture capture;
  EXPECT_FALSE(Private_Key::load(path));
  EXPECT_EQ(capture.text(), "Failed to open file: " + path + "\n");
}

TEST_F(PrivateKeyTest, PublicKeyFileIsNotAPrivateKey) {
  crypto_test::StderrCapture capture;
  EXPECT_FALSE(Private_Key::load(files.public_pem));
  EXPECT_TRUE(is_ssl_error_line(capture.text()));
}

TEST_F(PrivateKeyTest, PassphraseProtectedKeyIsRefusedWithoutPrompting) {
  const auto locked = (dir.path() / "locked.pem").string();
  ASSERT_EQ(crypto_test::run("openssl pkey -in " + files.private_pem +
                             " -aes256 -passout pass:secret -out " + locked),
            0);
  crypto_test::StderrCapture capture;
  EXPECT_FALSE(Private_Key::load(locked));
  EXPECT_TRUE(is_ssl_error_line(capture.text()));
}

}  // namespace
