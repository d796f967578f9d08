#pragma once

#include <openssl/evp.h>

#include <string>

namespace vesk::MyRSA {

// Writes the key as unencrypted PEM PKCS#8, replacing any earlier content. The file is
// owner-only (0600) from its creation on, whatever the umask or its earlier mode.
// A null key (failed generation) leaves any existing file untouched.
// Throws Crypto_Basic::CryptoExp("保存私钥失败。") after a line on std::cerr.
void save_private_key(EVP_PKEY* key, const std::string& path);

// Writes the public half as PEM SubjectPublicKeyInfo with the umask's default mode.
// Throws Crypto_Basic::CryptoExp("保存公钥失败。") after a line on std::cerr.
void save_public_key(EVP_PKEY* key, const std::string& path);

}  // namespace vesk::MyRSA
