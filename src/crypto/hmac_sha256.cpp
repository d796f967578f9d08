#include "crypto/hmac_sha256.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <stdexcept>

namespace vesk {

namespace {

char kSha256Name[] = "SHA256";

}  // namespace

HmacSha256::HmacSha256(const Bytes& key) {
  const EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) throw std::runtime_error("HMAC is not available");
  context_.reset(EVP_MAC_CTX_new(mac.get()));
  if (!context_) throw std::runtime_error("HMAC cannot be set up");
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, kSha256Name, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(context_.get(), key.data(), key.size(), params) != 1) {
    throw std::runtime_error("HMAC cannot be set up");
  }
}

void HmacSha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_MAC_update(context_.get(), static_cast<const unsigned char*>(data), size) != 1) {
    throw std::runtime_error("HMAC failed");
  }
}

Digest256 HmacSha256::finish() {
  Digest256 mac{};
  std::size_t length = 0;
  if (EVP_MAC_final(context_.get(), mac.data(), &length, mac.size()) != 1 || length != mac.size()) {
    throw std::runtime_error("HMAC failed");
  }
  return mac;
}

bool HmacSha256::same(const Digest256& a, const Digest256& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes hkdf_sha256(const Bytes& secret, const Bytes& salt, std::string_view info,
                  std::size_t length) {
  const EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) throw std::runtime_error("HKDF is not available");
  const EvpKdfCtxPtr context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) throw std::runtime_error("HKDF cannot be set up");
  // The library takes the inputs through non-const pointers but only reads them.
  Bytes key = secret;
  Bytes salt_bytes = salt;
  std::string info_bytes(info);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, kSha256Name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_bytes.data(), salt_bytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_bytes.data(), info_bytes.size()),
      OSSL_PARAM_construct_end()};
  Bytes derived(length);
  const int done = EVP_KDF_derive(context.get(), derived.data(), derived.size(), params);
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(salt_bytes.data(), salt_bytes.size());
  if (done != 1) throw std::runtime_error("HKDF failed");
  return derived;
}

}  // namespace vesk
