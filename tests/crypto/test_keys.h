#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "crypto/generator.h"
#include "crypto/key_files.h"
#include "support/temp_dir.h"

namespace crypto_test {

// RSA keys are slow to generate, under the sanitizers especially, so each size is made
// once per test program and shared by every test that only reads it.
inline EVP_PKEY* checked(const vesk::EvpPkeyPtr& key) {
  if (!key) throw std::runtime_error("test key generation failed");
  return key.get();
}

inline EVP_PKEY* rsa_2048() {
  static const vesk::EvpPkeyPtr key = vesk::MyRSA::Generator::generate_rsa_key(2048);
  return checked(key);
}

inline EVP_PKEY* rsa_512() {
  static const vesk::EvpPkeyPtr key = vesk::MyRSA::Generator::generate_rsa_key(512);
  return checked(key);
}

// The PEM pair of the shared 2048-bit key, written into `dir`.
struct KeyPairFiles {
  std::string private_pem;
  std::string public_pem;
};

inline KeyPairFiles write_key_pair(const orv_test::TempDir& dir) {
  KeyPairFiles files{(dir.path() / "private_key.pem").string(),
                     (dir.path() / "public_key.pem").string()};
  vesk::MyRSA::save_private_key(rsa_2048(), files.private_pem);
  vesk::MyRSA::save_public_key(rsa_2048(), files.public_pem);
  return files;
}

}  // namespace crypto_test
