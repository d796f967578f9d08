#include "crypto/private_key.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <utility>

#include "crypto/crypto_basic.h"

namespace vesk::MyRSA {

namespace {

using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, SslFree<OSSL_DECODER_CTX_free>>;

enum class SslReport { kPrint, kQuiet };

// The oldest queued library error (the cause), and an empty queue afterwards.
std::string take_ssl_error() {
  char text[512];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

[[noreturn]] void fail(SslReport report) {
  if (report == SslReport::kPrint) {
    report_ssl_error();
    throw Crypto_Basic::CryptoExp("RSA decryption failed");
  }
  throw Crypto_Basic::CryptoExp("RSA decryption failed: " + take_ssl_error());
}

// Without a callback the library would prompt on the terminal, which a scripted
// management program must never do.
int refuse_passphrase(char*, int, int, void*) {
  return 0;
}

void set_oaep_parameters(EVP_PKEY_CTX* context, SslReport report) {
  if (EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) <= 0) fail(report);
  if (EVP_PKEY_CTX_set_rsa_oaep_md(context, EVP_sha1()) <= 0) fail(report);
  if (EVP_PKEY_CTX_set_rsa_mgf1_md(context, EVP_sha1()) <= 0) fail(report);
  if (EVP_PKEY_CTX_set0_rsa_oaep_label(context, nullptr, 0) <= 0) fail(report);
}

Bytes decrypt_with(EVP_PKEY* key, const Bytes& ciphertext, SslReport report) {
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context) fail(report);
  if (EVP_PKEY_decrypt_init(context.get()) <= 0) fail(report);
  set_oaep_parameters(context.get(), report);
  std::size_t size = 0;
  if (EVP_PKEY_decrypt(context.get(), nullptr, &size, ciphertext.data(), ciphertext.size()) <= 0) {
    fail(report);
  }
  Bytes plain(size);
  if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, ciphertext.data(), ciphertext.size()) <=
      0) {
    fail(report);
  }
  plain.resize(size);
  return plain;
}

// The generic PEM reader sets up a decoder for every input type, structure and key type
// the library knows before it looks at the text, which costs more than the rest of a
// management command together. Keys that orvd -g writes (PKCS#8) and traditional RSA
// keys are decoded by a decoder narrowed to exactly that; anything else (or a narrowed
// failure) takes the generic path, which also gives the library's own reason.
EvpPkeyPtr decode_narrowly(BIO* pem) {
  char head[64] = {};
  const int got = BIO_read(pem, head, sizeof head - 1);
  if (got <= 0 || BIO_reset(pem) != 1) return {};
  const std::string_view start(head, static_cast<std::size_t>(got));
  const char* structure = nullptr;
  if (start.starts_with("-----BEGIN PRIVATE KEY-----")) {
    structure = "PrivateKeyInfo";
  } else if (start.starts_with("-----BEGIN RSA PRIVATE KEY-----")) {
    structure = "type-specific";
  } else {
    return {};
  }
  EVP_PKEY* raw = nullptr;
  const DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", structure, "RSA",
                                                            EVP_PKEY_KEYPAIR, nullptr, nullptr));
  if (!decoder || OSSL_DECODER_CTX_get_num_decoders(decoder.get()) == 0 ||
      OSSL_DECODER_from_bio(decoder.get(), pem) != 1) {
    EVP_PKEY_free(raw);
    ERR_clear_error();
    BIO_reset(pem);
    return {};
  }
  return EvpPkeyPtr(raw);
}

EvpPkeyPtr decode(BIO* pem) {
  EvpPkeyPtr key = decode_narrowly(pem);
  if (!key) key.reset(PEM_read_bio_PrivateKey(pem, nullptr, refuse_passphrase, nullptr));
  return key;
}

}  // namespace

Private_Key::Private_Key(EvpPkeyPtr key) : pkey(std::move(key)) {}

EvpPkeyPtr Private_Key::load(const std::string& pem_path) {
  const BioPtr file = open_key_file(pem_path);
  if (!file) return {};
  EvpPkeyPtr key = decode(file.get());
  if (!key) report_ssl_error();
  return key;
}

EvpPkeyPtr Private_Key::parse_pem(const std::string& pem) {
  const BioPtr memory(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!memory) throw Crypto_Basic::CryptoExp(take_ssl_error());
  EvpPkeyPtr key = decode(memory.get());
  if (!key) throw Crypto_Basic::CryptoExp(take_ssl_error());
  return key;
}

Bytes Private_Key::rsa_decrypt(EVP_PKEY* key, const Bytes& ciphertext) {
  return decrypt_with(key, ciphertext, SslReport::kPrint);
}

std::string Private_Key::Decrypt(const std::string& hex) const {
  const Bytes plain = rsa_decrypt(pkey.get(), Crypto_Basic::hex_to_bytes(hex));
  return std::string(plain.begin(), plain.end());
}

std::string Private_Key::decrypt_quietly(const std::string& hex) const {
  const Bytes plain = decrypt_with(pkey.get(), Crypto_Basic::hex_to_bytes(hex), SslReport::kQuiet);
  return std::string(plain.begin(), plain.end());
}

}  // namespace vesk::MyRSA
