#include "crypto/private_key.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <utility>

#include "crypto/crypto_basic.h"

namespace vesk::MyRSA {

namespace {

[[noreturn]] void fail() {
  report_ssl_error();
  throw Crypto_Basic::CryptoExp("RSA decryption failed");
}

// Without a callback the library would prompt on the terminal, which a scripted
// management program must never do.
int refuse_passphrase(char*, int, int, void*) {
  return 0;
}

void set_oaep_parameters(EVP_PKEY_CTX* context) {
  if (EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) <= 0) fail();
  if (EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) <= 0) fail();
  if (EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()) <= 0) fail();
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(context, nullptr, 0) <= 0) fail();
}

}  // namespace

Private_Key::Private_Key(EvpPkeyPtr key) : pkey(std::move(key)) {}

EvpPkeyPtr Private_Key::load(const std::string& pem_path) {
  const BioPtr file = open_key_file(pem_path);
  if (!file) return {};
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(file.get(), nullptr, refuse_passphrase, nullptr));
  if (!key) report_ssl_error();
  return key;
}

Bytes Private_Key::rsa_decrypt(EVP_PKEY* key, const Bytes& ciphertext) {
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) fail();
  if (EVP_PKEY_decrypt_init(context.get()) <= 0) fail();
  set_oaep_parameters(context.get());
  std::size_t size = 0;
  if (EVP_PKEY_decrypt(context.get(), nullptr, &size, ciphertext.data(), ciphertext.size()) <= 0) {
    fail();
  }
  Bytes plain(size);
  if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, ciphertext.data(), ciphertext.size()) <=
      0) {
    fail();
  }
  plain.resize(size);
  return plain;
}

std::string Private_Key::Decrypt(const std::string& hex) const {
  const Bytes plain = rsa_decrypt(pkey.get(), Crypto_Basic::hex_to_bytes(hex));
  return std::string(plain.begin(), plain.end());
}

}  // namespace vesk::MyRSA
