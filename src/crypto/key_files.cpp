#include "crypto/key_files.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "crypto/crypto_basic.h"
#include "crypto/ssl_handles.h"

namespace vesk::MyRSA {

namespace {

// open(2) rather than BIO_new_file: the mode must be 0600 before the first byte lands,
// and fopen would leave it to the umask. fchmod covers a file that existed with wider
// bits, since open ignores the mode for existing files.
BioPtr open_owner_only(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return {};
  }
  BioPtr file(BIO_new_fd(fd, BIO_CLOSE));
  if (!file) ::close(fd);
  return file;
}

// A write error can stay hidden in the stdio buffer until the file is closed, where
// nobody would see it; flushing first makes it a failure of the save.
bool flushed(BIO* file) {
  return BIO_flush(file) == 1;
}

[[noreturn]] void fail_private() {
  throw Crypto_Basic::CryptoExp("保存私钥失败。");
}
[[noreturn]] void fail_public() {
  throw Crypto_Basic::CryptoExp("保存公钥失败。");
}

}  // namespace

void save_private_key(EVP_PKEY* key, const std::string& path) {
  // Checked before opening: truncating the file for a key that does not exist would
  // destroy the operator's previous private key for nothing.
  if (key == nullptr) fail_private();
  BioPtr file = open_owner_only(path);
  if (!file) {
    ERR_clear_error();
    std::cerr << "Failed to open file: " << path << std::endl;
    fail_private();
  }
  if (PEM_write_bio_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      !flushed(file.get())) {
    report_ssl_error();
    fail_private();
  }
}

void save_public_key(EVP_PKEY* key, const std::string& path) {
  if (key == nullptr) fail_public();
  BioPtr file(BIO_new_file(path.c_str(), "wb"));
  if (!file) {
    ERR_clear_error();
    std::cerr << "Failed ot open file: " << path << std::endl;
    fail_public();
  }
  if (PEM_write_bio_PUBKEY(file.get(), key) != 1 || !flushed(file.get())) {
    report_ssl_error();
    fail_public();
  }
}

}  // namespace vesk::MyRSA
