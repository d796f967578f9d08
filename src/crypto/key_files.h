#pragma once

#include <openssl/evp.h>

#include <string>

namespace vesk::MyRSA {

// Both savers write a complete new file beside `path`, flush it to disk and
// rename it over `path`: any failure leaves the earlier file as it was. A path
// that is a symbolic link has its target replaced; one naming a directory or
// a device cannot be saved to.

// Writes the key as unencrypted PEM PKCS#8. The file is owner-only (0600) from
// its creation on, whatever the umask or the earlier file's mode. A null key
// (failed generation) leaves any existing file untouched.
// Throws Crypto_Basic::CryptoExp("保存私钥失败。") after a line on std::cerr.
void save_private_key(EVP_PKEY* key, const std::string& path);

// Writes the public half as PEM SubjectPublicKeyInfo with the umask's default mode.
// Throws Crypto_Basic::CryptoExp("保存公钥失败。") after a line on std::cerr.
void save_public_key(EVP_PKEY* key, const std::string& path);

}  // namespace vesk::MyRSA
