#include "crypto/key_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "crypto/crypto_basic.h"
#include "shell.h"
#include "stderr_capture.h"
#include "support/privileges.h"
#include "support/temp_dir.h"
#include "support/thrown.h"
#include "test_keys.h"

namespace {

using vesk::Crypto_Basic::CryptoExp;
using vesk::MyRSA::save_private_key;
using vesk::MyRSA::save_public_key;

const std::string kPrivateFailed = "保存私钥失败。";
const std::string kPublicFailed = "保存公钥失败。";

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class KeyFilesTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir.path() / name).string(); }

  orv_test::TempDir dir;
};

TEST_F(KeyFilesTest, WritesPkcs8PrivateKeyAndSubjectPublicKeyInfo) {
  const auto files = crypto_test::write_key_pair(dir);
  const std::string priv = orv_test::read_file(files.private_pem);
  const std::string pub = orv_test::read_file(files.public_pem);
  EXPECT_TRUE(starts_with(priv, "-----BEGIN PRIVATE KEY-----\n")) << priv.substr(0, 40);
  EXPECT_TRUE(ends_with(priv, "-----END PRIVATE KEY-----\n"));
  EXPECT_TRUE(starts_with(pub, "-----BEGIN PUBLIC KEY-----\n")) << pub;
  EXPECT_TRUE(ends_with(pub, "-----END PUBLIC KEY-----\n"));
}

TEST_F(KeyFilesTest, OpensslReadsBothFilesAsOneKeyPair) {
  const auto files = crypto_test::write_key_pair(dir);
  EXPECT_EQ(crypto_test::run("openssl pkey -in " + files.private_pem + " -noout"), 0);
  EXPECT_EQ(crypto_test::run("openssl pkey -pubin -in " + files.public_pem + " -noout"), 0);
  int status = -1;
  const std::string derived =
      crypto_test::output_of("openssl pkey -in " + files.private_pem + " -pubout", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(derived, orv_test::read_file(files.public_pem));
}

TEST_F(KeyFilesTest, PrivateKeyIsOwnerOnlyWhateverTheUmask) {
  const orv_test::ScopedUmask open_umask(0);
  save_private_key(crypto_test::rsa_2048(), path("private_key.pem"));
  EXPECT_EQ(mode_of(path("private_key.pem")), 0600u);
}

TEST_F(KeyFilesTest, PrivateKeyOverAWorldReadableFileBecomesOwnerOnly) {
  const auto existing = dir.write_file("private_key.pem", "old");
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  save_private_key(crypto_test::rsa_2048(), existing);
  EXPECT_EQ(mode_of(existing), 0600u);
}

TEST_F(KeyFilesTest, PublicKeyGetsTheUmaskDefault) {
  const orv_test::ScopedUmask usual_umask(022);
  save_public_key(crypto_test::rsa_2048(), path("public_key.pem"));
  EXPECT_EQ(mode_of(path("public_key.pem")), 0644u);
}

TEST_F(KeyFilesTest, SavingAgainReplacesTheContent) {
  const std::string longer_than_a_key(8000, '#');
  const auto priv = dir.write_file("private_key.pem", longer_than_a_key);
  const auto pub = dir.write_file("public_key.pem", longer_than_a_key);
  save_private_key(crypto_test::rsa_2048(), priv);
  save_public_key(crypto_test::rsa_2048(), pub);
  const std::string first_priv = orv_test::read_file(priv);
  const std::string first_pub = orv_test::read_file(pub);
  EXPECT_EQ(first_priv.find('#'), std::string::npos);
  EXPECT_EQ(first_pub.find('#'), std::string::npos);

  save_private_key(crypto_test::rsa_2048(), priv);
  save_public_key(crypto_test::rsa_2048(), pub);
  EXPECT_EQ(orv_test::read_file(priv), first_priv);
  EXPECT_EQ(orv_test::read_file(pub), first_pub);
}

TEST_F(KeyFilesTest, DirectoryInTheWayOfThePrivateKeyFailsTheSave) {
  const auto target = path("private_key.pem");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  crypto_test::StderrCapture capture;
  EXPECT_EQ(
      orv_test::message_of<CryptoExp>([&] { save_private_key(crypto_test::rsa_2048(), target); }),
      kPrivateFailed);
  EXPECT_EQ(capture.text(), "Failed to open file: " + target + "\n");
}

TEST_F(KeyFilesTest, DirectoryInTheWayOfThePublicKeyFailsTheSave) {
  const auto target = path("public_key.pem");
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  crypto_test::StderrCapture capture;
  EXPECT_EQ(
      orv_test::message_of<CryptoExp>([&] { save_public_key(crypto_test::rsa_2048(), target); }),
      kPublicFailed);
  EXPECT_EQ(capture.text(), "Failed ot open file: " + target + "\n");
}

TEST_F(KeyFilesTest, MissingKeyFailsWithoutTouchingAnExistingFile) {
  const auto priv = dir.write_file("private_key.pem", "the operator's previous key");
  const auto pub = dir.write_file("public_key.pem", "the previous public key");
  EXPECT_EQ(orv_test::message_of<CryptoExp>([&] { save_private_key(nullptr, priv); }),
            kPrivateFailed);
  EXPECT_EQ(orv_test::message_of<CryptoExp>([&] { save_public_key(nullptr, pub); }), kPublicFailed);
  EXPECT_EQ(orv_test::read_file(priv), "the operator's previous key");
  EXPECT_EQ(orv_test::read_file(pub), "the previous public key");
}

TEST_F(KeyFilesTest, WriteErrorOnThePublicKeyIsAFailureNotASuccess) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
  crypto_test::StderrCapture capture;
  EXPECT_EQ(orv_test::message_of<CryptoExp>(
                [&] { save_public_key(crypto_test::rsa_2048(), "/dev/full"); }),
            kPublicFailed);
  const std::string text = capture.text();
  EXPECT_TRUE(starts_with(text, "SSL error: ")) << text;
}

// Runs `save` as nobody with its standard error going to `stderr_path`.
// Exit status 0: `save` threw `expected`.
int save_as_nobody(const std::function<void()>& save, const std::string& expected,
                   const std::string& stderr_path) {
  return orv_test::exit_status_as_nobody(
      [&] {
        try {
          save();
        } catch (const CryptoExp& e) {
          return e.what() == expected ? 0 : 12;
        }
        return 14;
      },
      stderr_path);
}

TEST_F(KeyFilesTest, DirectoryNobodyCanWriteFailsBothSaves) {
  // Nobody may enter the directory but not create anything in it.
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  EVP_PKEY* key = crypto_test::rsa_2048();
  const auto priv = path("private_key.pem");
  const auto pub = path("public_key.pem");
  const orv_test::TempDir outside;  // the child opens it while still root
  const auto errors = (outside.path() / "stderr.txt").string();

  EXPECT_EQ(save_as_nobody([&] { save_private_key(key, priv); }, kPrivateFailed, errors), 0);
  EXPECT_EQ(orv_test::read_file(errors), "Failed to open file: " + priv + "\n");
  EXPECT_EQ(save_as_nobody([&] { save_public_key(key, pub); }, kPublicFailed, errors), 0);
  EXPECT_EQ(orv_test::read_file(errors), "Failed ot open file: " + pub + "\n");

  EXPECT_NE(::access(priv.c_str(), F_OK), 0);
  EXPECT_NE(::access(pub.c_str(), F_OK), 0);
}

}  // namespace
