#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

namespace vesk {

// Calls the library's own release function; stateless, so the owners stay pointer-sized
// and can be default-constructed empty.
template <auto FreeFn>
struct SslFree {
  template <typename T>
  void operator()(T* handle) const {
    FreeFn(handle);
  }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, SslFree<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, SslFree<EVP_PKEY_CTX_free>>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, SslFree<EVP_CIPHER_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, SslFree<BIO_free_all>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, SslFree<EVP_MD_CTX_free>>;
using EvpMacPtr = std::unique_ptr<EVP_MAC, SslFree<EVP_MAC_free>>;
using EvpMacCtxPtr = std::unique_ptr<EVP_MAC_CTX, SslFree<EVP_MAC_CTX_free>>;
using EvpKdfPtr = std::unique_ptr<EVP_KDF, SslFree<EVP_KDF_free>>;
using EvpKdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, SslFree<EVP_KDF_CTX_free>>;

// Opens a key file for reading in byte mode. On failure writes "Failed to open file: "
// and the path to std::cerr and returns an empty handle.
BioPtr open_key_file(const std::string& path);

// Writes "SSL error: " and the oldest queued library error of this thread to std::cerr,
// then empties the queue so that the next report describes its own failure.
void report_ssl_error();

}  // namespace vesk
