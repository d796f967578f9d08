#include "crypto/public_key.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto_basic.h"
#include "shell.h"
#include "stderr_capture.h"
#include "support/temp_dir.h"
#include "support/thrown.h"
#include "test_keys.h"

namespace {

using vesk::Bytes;
using vesk::EvpPkeyPtr;
using vesk::Crypto_Basic::CryptoExp;
using vesk::MyRSA::Public_Key;

// The session key as the service hands it out: 64 hex characters.
const std::string kKeyText(64, 'a');

EvpPkeyPtr share(EVP_PKEY* key) {
  EXPECT_EQ(EVP_PKEY_up_ref(key), 1);
  return EvpPkeyPtr(key);
}

bool is_ssl_error_line(const std::string& text) {
  return text.rfind("SSL error: ", 0) == 0 && text.find('\n') == text.size() - 1;
}

bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class PublicKeyTest : public ::testing::Test {
 protected:
  // A file the openssl tool can read back, holding the bytes that `hex` encodes.
  std::string write_binary(const std::string& name, const std::string& hex) const {
    const Bytes bytes = vesk::Crypto_Basic::hex_to_bytes(hex);
    return dir.write_file(name, std::string(bytes.begin(), bytes.end()));
  }

  orv_test::TempDir dir;
};

TEST_F(PublicKeyTest, EncryptsForTheHolderOfThePrivateKey) {
  const auto files = crypto_test::write_key_pair(dir);
  const Public_Key key(Public_Key::load(files.public_pem));
  const std::string hex = key.Encrypt(kKeyText);
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_TRUE(is_lower_hex(hex)) << hex;

  const auto sealed = write_binary("sealed.bin", hex);
  int status = -1;
  const std::string opened = crypto_test::output_of(
      "openssl pkeyutl -decrypt -inkey " + files.private_pem +
          " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1"
          " -in " +
          sealed,
      &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(opened, kKeyText);
}

TEST_F(PublicKeyTest, EncryptingTheSameTextTwiceGivesDifferentCiphertexts) {
  const Public_Key key(share(crypto_test::rsa_2048()));
  EXPECT_NE(key.Encrypt(kKeyText), key.Encrypt(kKeyText));
}

TEST_F(PublicKeyTest, KeyTooShortForTheTextFailsWithOneSslErrorLine) {
  const Public_Key key(share(crypto_test::rsa_512()));
  crypto_test::StderrCapture capture;
  EXPECT_EQ(orv_test::message_of<CryptoExp>([&] { key.Encrypt(kKeyText); }), "加密失败");
  EXPECT_TRUE(is_ssl_error_line(capture.text()));
}

TEST_F(PublicKeyTest, RsaEncryptReportsFailureWithAnEmptyResultInsteadOfThrowing) {
  crypto_test::StderrCapture capture;
  const Bytes too_long(64, 'x');
  EXPECT_TRUE(Public_Key::rsa_encrypt(crypto_test::rsa_512(), too_long).empty());
  EXPECT_TRUE(is_ssl_error_line(capture.text()));
}

TEST_F(PublicKeyTest, KeyStaysUsableAfterAFailedEncryption) {
  const Public_Key key(share(crypto_test::rsa_512()));
  crypto_test::StderrCapture capture;
  EXPECT_THROW(key.Encrypt(kKeyText), CryptoExp);
  EXPECT_EQ(key.Encrypt("short").size(), 128u);
}

TEST_F(PublicKeyTest, KeyPairFileLoadsSilently) {
  const auto files = crypto_test::write_key_pair(dir);
  crypto_test::StderrCapture capture;
  const EvpPkeyPtr key = Public_Key::load(files.public_pem);
  EXPECT_EQ(capture.text(), "");
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

TEST_F(PublicKeyTest, MissingFileIsReportedByPathWithoutSslError) {
  const std::string path = (dir.path() / "absent.pem").string();
  crypto_test::StderrCapture capture;
  EXPECT_FALSE(Public_Key::load(path));
  EXPECT_EQ(capture.text(), "Failed to open file: " + path + "\n");
}

TEST_F(PublicKeyTest, FileWithoutPemPublicKeyGivesOneSslErrorLine) {
  const auto path = dir.write_file("not_a_key.pem", "just some text\n");
  crypto_test::StderrCapture capture;
  EXPECT_FALSE(Public_Key::load(path));
  EXPECT_TRUE(is_ssl_error_line(capture.text()));
}

TEST_F(PublicKeyTest, NonRsaKeyLoadsButCannotEncrypt) {
  const auto priv = (dir.path() / "ed25519.pem").string();
  const auto pub = (dir.path() / "ed25519_pub.pem").string();
  ASSERT_EQ(crypto_test::run("openssl genpkey -algorithm ed25519 -out " + priv), 0);
  ASSERT_EQ(crypto_test::run("openssl pkey -in " + priv + " -pubout -out " + pub), 0);

  crypto_test::StderrCapture capture;
  EvpPkeyPtr loaded = Public_Key::load(pub);
  ASSERT_TRUE(loaded);
  const Public_Key key(std::move(loaded));
  EXPECT_EQ(orv_test::message_of<CryptoExp>([&] { key.Encrypt(kKeyText); }), "加密失败");
  EXPECT_TRUE(is_ssl_error_line(capture.text()));
}

TEST_F(PublicKeyTest, KeyWrittenByOpensslLoadsAndEncrypts) {
  const auto priv = (dir.path() / "cli.pem").string();
  const auto pub = (dir.path() / "cli_pub.pem").string();
  ASSERT_EQ(crypto_test::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                             priv + " 2>/dev/null"),
            0);
  ASSERT_EQ(crypto_test::run("openssl pkey -in " + priv + " -pubout -out " + pub), 0);
  const Public_Key key(Public_Key::load(pub));
  const auto sealed = write_binary("sealed.bin", key.Encrypt(kKeyText));
  EXPECT_EQ(crypto_test::output_of("openssl pkeyutl -decrypt -inkey " + priv +
                                   " -pkeyopt rsa_padding_mode:oaep -in " + sealed),
            kKeyText);
}

TEST_F(PublicKeyTest, EachReportDescribesItsOwnFailure) {
  const Public_Key key(share(crypto_test::rsa_512()));
  std::string fresh;
  {
    crypto_test::StderrCapture capture;
    EXPECT_THROW(key.Encrypt(kKeyText), CryptoExp);
    fresh = capture.text();
  }
  const auto junk = dir.write_file("junk.pem", "-----BEGIN PUBLIC KEY-----\n!!\n");
  crypto_test::StderrCapture capture;
  EXPECT_FALSE(Public_Key::load((dir.path() / "absent.pem").string()));
  EXPECT_FALSE(Public_Key::load(junk));
  EXPECT_THROW(key.Encrypt(kKeyText), CryptoExp);
  const std::string text = capture.text();
  EXPECT_EQ(text.substr(text.size() - fresh.size()), fresh) << text;
}

TEST_F(PublicKeyTest, ObjectWithoutKeyFailsToEncryptInsteadOfCrashing) {
  const Public_Key key{EvpPkeyPtr{}};
  crypto_test::StderrCapture capture;
  EXPECT_EQ(orv_test::message_of<CryptoExp>([&] { key.Encrypt(kKeyText); }), "加密失败");
  EXPECT_TRUE(is_ssl_error_line(capture.text()));
}

}  // namespace
