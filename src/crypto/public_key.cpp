#include "crypto/public_key.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <utility>

#include "crypto/crypto_basic.h"

namespace vesk::MyRSA {

namespace {

Bytes failed() {
  report_ssl_error();
  return {};
}

}  // namespace

Public_Key::Public_Key(EvpPkeyPtr key) : pkey(std::move(key)) {}

Bytes Public_Key::rsa_encrypt(EVP_PKEY* key, const Bytes& input) {
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) return failed();
  if (EVP_PKEY_encrypt_init(context.get()) <= 0) return failed();
  if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0) return failed();
  std::size_t size = 0;
  if (EVP_PKEY_encrypt(context.get(), nullptr, &size, input.data(), input.size()) <= 0) {
    return failed();
  }
  Bytes output(size);
  if (EVP_PKEY_encrypt(context.get(), output.data(), &size, input.data(), input.size()) <= 0) {
    return failed();
  }
  output.resize(size);
  return output;
}

std::string Public_Key::Encrypt(std::string text) const {
  const Bytes ciphertext = rsa_encrypt(pkey.get(), Bytes(text.begin(), text.end()));
  // The protocol's text: peers and log readers match it byte for byte; do not correct it.
  if (ciphertext.empty()) throw Crypto_Basic::CryptoExp("加密失败");
  return Crypto_Basic::bytes_to_hex(ciphertext);
}

EvpPkeyPtr Public_Key::load(const std::string& pem_path) {
  const BioPtr file = open_key_file(pem_path);
  if (!file) return {};
  EvpPkeyPtr key(PEM_read_bio_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  if (!key) report_ssl_error();
  return key;
}

}  // namespace vesk::MyRSA
