#include "crypto/key_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

TEST_F(KeyFilesTest, DeviceInPlaceOfAKeyFileIsNeitherWrittenNorReplaced) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not available";
  crypto_test::StderrCapture capture;
  EXPECT_EQ(orv_test::message_of<CryptoExp>(
                [&] { save_public_key(crypto_test::rsa_2048(), "/dev/full"); }),
            kPublicFailed);
  EXPECT_EQ(capture.text(), "Failed ot open file: /dev/full\n");
  struct stat info {};
  ASSERT_EQ(::stat("/dev/full", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

TEST_F(KeyFilesTest, SymlinkedKeyFileIsReplacedWhereItPoints) {
  ASSERT_EQ(::mkdir(path("keys").c_str(), 0700), 0);
  const auto real = dir.write_file("keys/private_key.pem", "old");
  const auto link = path("private_key.pem");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  save_private_key(crypto_test::rsa_2048(), link);
  struct stat info {};
  ASSERT_EQ(::lstat(link.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_TRUE(starts_with(orv_test::read_file(real), "-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(mode_of(real), 0600u);
}

// Runs `save` in a forked child whose files may not grow beyond `limit`
// bytes, with SIGXFSZ ignored so that the write fails with EFBIG instead of
// killing it, and its standard error going to `stderr_path`. Exit status 0:
// `save` threw `expected`.
int save_under_file_size_limit(rlim_t limit, const std::function<void()>& save,
                               const std::string& expected, const std::string& stderr_path) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* err = std::fopen(stderr_path.c_str(), "w");
    if (err == nullptr || ::dup2(::fileno(err), 2) < 0) ::_exit(102);
    const rlimit small{limit, limit};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &small) != 0) {
      ::_exit(100);
    }
    int status = 14;
    try {
      save();
    } catch (const CryptoExp& e) {
      status = e.what() == expected ? 0 : 12;
    } catch (...) {
      status = 13;
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(KeyFilesTest, FailedWriteKeepsThePreviousKeyFileWhole) {
  const std::string previous_private = "the operator's previous private key\n";
  const std::string previous_public = "the previous public key\n";
  const auto priv = dir.write_file("private_key.pem", previous_private);
  const auto pub = dir.write_file("public_key.pem", previous_public);
  const mode_t previous_mode = mode_of(priv);
  const orv_test::TempDir outside;
  const auto errors = (outside.path() / "stderr.txt").string();
  EVP_PKEY* key = crypto_test::rsa_2048();
  struct Case {
    const char* what;
    std::function<void()> save;
    std::string expected;
  };
  // Either key file is longer than 100 bytes.
  const std::vector<Case> cases = {
      {"private key", [&] { save_private_key(key, priv); }, kPrivateFailed},
      {"public key", [&] { save_public_key(key, pub); }, kPublicFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(save_under_file_size_limit(100, c.save, c.expected, errors), 0);
    const std::string text = orv_test::read_file(errors);
    EXPECT_TRUE(starts_with(text, "SSL error: ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  EXPECT_EQ(orv_test::read_file(priv), previous_private);
  EXPECT_EQ(orv_test::read_file(pub), previous_public);
  EXPECT_EQ(mode_of(priv), previous_mode);
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"private_key.pem", "public_key.pem"}));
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
