/*
 * Generates RSA keys through OpenSSL's EVP interface; each failing step returns through failed(),
 * which reports the error and yields an empty handle.
 */
#include "crypto/generator.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <cstddef>

namespace vesk::MyRSA {

namespace {

// The "bits" parameter is a size_t; a narrower one would silently cut the requested size.
static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t));

EvpPkeyPtr failed() {
  report_ssl_error();
  return {};
}

}  // namespace

EvpPkeyPtr Generator::generate_rsa_key(std::uint64_t bits) {
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!context) return failed();
  if (EVP_PKEY_keygen_init(context.get()) <= 0) return failed();
  // The parameter array stores a pointer to this variable, so it must live until the parameters
  // are set.
  std::size_t key_bits = bits;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &key_bits),
                               OSSL_PARAM_construct_end()};
  if (EVP_PKEY_CTX_set_params(context.get(), params) <= 0) return failed();
  // Starting from null makes the library allocate the key, which the returned handle then owns.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(context.get(), &key) <= 0) return failed();
  return EvpPkeyPtr(key);
}

}  // namespace vesk::MyRSA
