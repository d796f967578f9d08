#include "crypto/key_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <functional>
#include <iostream>

#include "crypto/crypto_basic.h"
#include "crypto/replacement_file.h"
#include "crypto/ssl_handles.h"

namespace vesk::MyRSA {

namespace {

// The protocol's texts, with "Failed ot open file: " below: callers match them byte for
// byte; do not correct them.
[[noreturn]] void fail_private() {
  throw Crypto_Basic::CryptoExp("保存私钥失败。");
}
[[noreturn]] void fail_public() {
  throw Crypto_Basic::CryptoExp("保存公钥失败。");
}

enum class Saved { kDone, kOpenFailed, kWriteFailed };

// The key goes to a temporary file that replaces `path` only once it is
// complete and on disk: truncating the old file first would lose the
// operator's previous key whenever the write then fails (disk full, quota).
// A write failure leaves its cause in the library's error queue.
Saved save_replacing(const std::string& path, ReplacementFile::Access access,
                     const std::function<int(BIO*)>& write) {
  ReplacementFile file(path, access);
  if (!file.is_open()) return Saved::kOpenFailed;
  {
    BioPtr bio(BIO_new_fd(file.fd(), BIO_NOCLOSE));
    if (!bio || write(bio.get()) != 1 || BIO_flush(bio.get()) != 1) return Saved::kWriteFailed;
  }
  if (!file.sync_and_close()) {
    ERR_raise(ERR_LIB_SYS, errno);
    return Saved::kWriteFailed;
  }
  // Failing to put the file in place is failing to open the path for writing,
  // as with a directory standing there; the old file is untouched.
  return file.commit() ? Saved::kDone : Saved::kOpenFailed;
}

}  // namespace

void save_private_key(EVP_PKEY* key, const std::string& path) {
  // Checked before anything is written: there is nothing to save.
  if (key == nullptr) fail_private();
  const Saved saved = save_replacing(path, ReplacementFile::Access::kOwnerOnly, [&](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (saved == Saved::kOpenFailed) {
    ERR_clear_error();
    std::cerr << "Failed to open file: " << path << std::endl;
    fail_private();
  }
  if (saved == Saved::kWriteFailed) {
    report_ssl_error();
    fail_private();
  }
}

void save_public_key(EVP_PKEY* key, const std::string& path) {
  if (key == nullptr) fail_public();
  const Saved saved = save_replacing(path, ReplacementFile::Access::kDefault,
                                     [&](BIO* out) { return PEM_write_bio_PUBKEY(out, key); });
  if (saved == Saved::kOpenFailed) {
    ERR_clear_error();
    // The protocol's text: peers and log readers match it byte for byte; do not correct it.
    std::cerr << "Failed ot open file: " << path << std::endl;
    fail_public();
  }
  if (saved == Saved::kWriteFailed) {
    report_ssl_error();
    fail_public();
  }
}

}  // namespace vesk::MyRSA
