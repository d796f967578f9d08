#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

// How the daemon ends when an exception stops it; a sanitizer report would
// end it with another status.
constexpr int kExceptionStatus = 2;

namespace fs = std::filesystem;
using orv_test::read_file;
using orv_test::run_orvd;
using orv_test::run_program;
using orv_test::TempDir;

constexpr const char* kPrivateBegin = "-----BEGIN PRIVATE KEY-----\n";
constexpr const char* kPrivateEnd = "-----END PRIVATE KEY-----\n";
constexpr const char* kPublicBegin = "-----BEGIN PUBLIC KEY-----\n";
constexpr const char* kPublicEnd = "-----END PUBLIC KEY-----\n";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Exactly one PEM block of the given kind, nothing before or after it.
void expect_single_block(const std::string& pem, const std::string& begin, const std::string& end) {
  EXPECT_EQ(pem.rfind(begin, 0), 0u) << pem;
  EXPECT_TRUE(ends_with(pem, end)) << pem;
  EXPECT_EQ(count(pem, "-----BEGIN"), 1u) << pem;
}

unsigned permission_bits(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Checks both files as the daemon's operator would use them.
void expect_matching_2048_bit_pair(const TempDir& dir) {
  const std::string private_pem = read_file(dir.path() / "private_key.pem");
  const std::string public_pem = read_file(dir.path() / "public_key.pem");
  expect_single_block(private_pem, kPrivateBegin, kPrivateEnd);
  expect_single_block(public_pem, kPublicBegin, kPublicEnd);

  const auto private_check =
      run_program(dir.str(), {"openssl", "pkey", "-in", "private_key.pem", "-noout"});
  EXPECT_EQ(private_check.status, 0) << private_check.err;
  const auto public_check = run_program(
      dir.str(), {"openssl", "pkey", "-pubin", "-in", "public_key.pem", "-noout", "-text"});
  EXPECT_EQ(public_check.status, 0) << public_check.err;
  EXPECT_NE(public_check.out.find("2048 bit"), std::string::npos) << public_check.out;

  const auto derived =
      run_program(dir.str(), {"openssl", "pkey", "-in", "private_key.pem", "-pubout"});
  EXPECT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, public_pem) << "the two files are not one key pair";
}

// A child started while the umask is changed inherits it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(umask(mask)) {}
  ~ScopedUmask() { umask(previous_); }

 private:
  mode_t previous_;
};

TEST(KeyPairMode, WritesAMatchingPairSilently) {
  const TempDir dir;
  const auto result = run_orvd(dir.str(), {"-g"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  expect_matching_2048_bit_pair(dir);
  EXPECT_EQ(permission_bits(dir.path() / "private_key.pem"), 0600u);
}

TEST(KeyPairMode, PrivateKeyIsOwnerOnlyEvenWithPermissiveUmask) {
  const TempDir dir;
  orv_test::RunResult result;
  {
    const ScopedUmask open_to_all(0);
    result = run_orvd(dir.str(), {"--rsa"});
  }

  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(permission_bits(dir.path() / "private_key.pem"), 0600u);
}

TEST(KeyPairMode, SecondRunReplacesBothFilesWithANewPair) {
  const TempDir dir;
  ASSERT_EQ(run_orvd(dir.str(), {"-g"}).status, 0);
  const std::string first_private = read_file(dir.path() / "private_key.pem");
  const std::string first_public = read_file(dir.path() / "public_key.pem");

  const auto second = run_orvd(dir.str(), {"-g"});

  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(read_file(dir.path() / "private_key.pem"), first_private);
  EXPECT_NE(read_file(dir.path() / "public_key.pem"), first_public);
  expect_matching_2048_bit_pair(dir);
  EXPECT_EQ(permission_bits(dir.path() / "private_key.pem"), 0600u);
}

TEST(KeyPairMode, ServiceOptionsAreIgnored) {
  const std::string port = std::to_string(orv_test::free_port());
  // All four, or some of them: with -g, none is missing.
  const std::vector<std::vector<std::string>> cases = {
      {"-g", "-a", "127.0.0.1", "-p", port, "-s", "x", "-k", "y"},
      {"-p", port, "--rsa"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const TempDir dir;
    const auto result = run_orvd(dir.str(), args);

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "") << "a service was started";
    EXPECT_EQ(result.err, "");
    expect_matching_2048_bit_pair(dir);
    EXPECT_FALSE(orv_test::loopback_accepts(std::stoi(port)));
  }
}

TEST(KeyPairMode, UnwritablePublicKeyPathKeepsTheCompletePrivateKey) {
  const TempDir dir;
  fs::create_directory(dir.path() / "public_key.pem");

  const auto result = run_orvd(dir.str(), {"-g"});

  EXPECT_EQ(result.status, kExceptionStatus);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Failed ot open file: ./public_key.pem\n保存公钥失败。\n");

  expect_single_block(read_file(dir.path() / "private_key.pem"), kPrivateBegin, kPrivateEnd);
  const auto check =
      run_program(dir.str(), {"openssl", "pkey", "-in", "private_key.pem", "-noout"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(fs::is_directory(dir.path() / "public_key.pem"));
}

TEST(KeyPairMode, FailedWriteKeepsThePreviousKeyPairWhole) {
  const TempDir dir;
  ASSERT_EQ(run_orvd(dir.str(), {"-g"}).status, 0);
  const std::string previous_private = read_file(dir.path() / "private_key.pem");
  const std::string previous_public = read_file(dir.path() / "public_key.pem");

  // Files may not grow beyond 1024 bytes, less than a private key needs;
  // with SIGXFSZ ignored the write fails instead of killing the run.
  const auto result = run_program(
      dir.str(), {"bash", "-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" -g", ORVD_PATH});

  EXPECT_EQ(result.status, kExceptionStatus) << result.err;
  EXPECT_EQ(result.err.rfind("SSL error: ", 0), 0u) << result.err;
  EXPECT_TRUE(ends_with(result.err, "\n保存私钥失败。\n")) << result.err;
  EXPECT_EQ(read_file(dir.path() / "private_key.pem"), previous_private);
  EXPECT_EQ(read_file(dir.path() / "public_key.pem"), previous_public);
  EXPECT_EQ(permission_bits(dir.path() / "private_key.pem"), 0600u);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("key.pem."), std::string::npos) << "left behind: " << name;
  }
}

TEST(KeyPairMode, DirectoryWithoutWriteAccessFailsOnThePrivateKey) {
  if (geteuid() != 0 || !orv_test::on_path("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const TempDir dir;
  const fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  fs::permissions(locked, fs::perms(0755));

  const auto result = run_program(locked.string(), {"setpriv", "--reuid=65534", "--regid=65534",
                                                    "--clear-groups", ORVD_PATH, "-g"});

  EXPECT_EQ(result.status, kExceptionStatus);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Failed to open file: ./private_key.pem\n保存私钥失败。\n");
  EXPECT_FALSE(fs::exists(locked / "public_key.pem"));
}

}  // namespace
