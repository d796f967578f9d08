#pragma once

#include <openssl/evp.h>

#include <string>

#include "crypto/bytes.h"
#include "crypto/ssl_handles.h"

namespace vesk::MyRSA {

// The operator's RSA private key, held by the management program to recover the session
// key and IV that the daemon hands out. Key material is never printed or logged.
class Private_Key {
 public:
  explicit Private_Key(EvpPkeyPtr key);

  // Reads one unencrypted PEM private key (PKCS#8 or traditional). Never prompts for a
  // passphrase: an encrypted key fails to load. Returns an empty handle after writing
  // "Failed to open file: <path>" or an "SSL error: " line to std::cerr.
  static EvpPkeyPtr load(const std::string& pem_path);

  // Decodes one unencrypted PEM private key held in memory, printing nothing. Throws
  // Crypto_Basic::CryptoExp with the library's reason when it holds no usable key.
  static EvpPkeyPtr parse_pem(const std::string& pem);

  // RSA-OAEP with SHA-1, MGF1 with SHA-1 and an empty label, the daemon's parameters.
  // Throws Crypto_Basic::CryptoExp("RSA decryption failed") after an "SSL error: " line;
  // an empty result is a successfully decrypted empty plaintext.
  static Bytes rsa_decrypt(EVP_PKEY* key, const Bytes& ciphertext);

  // Hex-decodes (std::invalid_argument on malformed hex) and decrypts.
  std::string Decrypt(const std::string& hex) const;
  // As Decrypt, but prints nothing: the CryptoExp names the library's reason instead.
  // For callers that report one message per failure themselves.
  std::string decrypt_quietly(const std::string& hex) const;

 private:
  EvpPkeyPtr pkey;
};

}  // namespace vesk::MyRSA
