#pragma once

#include <openssl/evp.h>

#include <string>

#include "crypto/bytes.h"
#include "crypto/ssl_handles.h"

namespace vesk::MyRSA {

// The operator's RSA public key, used to hand out secrets that only the holder of the
// private key can read.
class Public_Key {
 public:
  explicit Public_Key(EvpPkeyPtr key);

  // RSA-OAEP with the library defaults (SHA-1, MGF1 with SHA-1, empty label).
  // Returns an empty byte string after an "SSL error: " line on failure; never throws
  // for a library failure.
  static Bytes rsa_encrypt(EVP_PKEY* key, const Bytes& input);

  // Lower-case hex of the ciphertext. Throws Crypto_Basic::CryptoExp("加密失败") when
  // the key cannot encrypt the text; the object stays usable.
  std::string Encrypt(std::string text) const;

  // Reads one PEM SubjectPublicKeyInfo of any algorithm. Returns an empty handle after
  // writing "Failed to open file: <path>" or an "SSL error: " line to std::cerr.
  static EvpPkeyPtr load(const std::string& pem_path);

 private:
  EvpPkeyPtr pkey;
};

}  // namespace vesk::MyRSA
