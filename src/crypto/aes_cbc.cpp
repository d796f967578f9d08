#include "crypto/aes_cbc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "crypto/crypto_basic.h"
#include "crypto/ssl_handles.h"

namespace vesk {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kIvBytes = 16;

// The EVP update calls count bytes in an int. Larger inputs are fed in pieces of this
// size, a whole number of blocks, instead of letting the count wrap.
constexpr std::size_t kMaxUpdateBytes = std::size_t{1} << 30;

using UpdateFn = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// The library reads exactly 32 and 16 bytes from the start of the buffers it is given.
void check_key_and_iv(const Bytes& key, const Bytes& iv) {
  if (key.size() != kKeyBytes) throw std::invalid_argument("AES密钥长度必须为32字节");
  if (iv.size() != kIvBytes) throw std::invalid_argument("IV长度必须为16字节");
}

// Feeds the whole input through `update`; `written` receives the bytes produced.
// False when an update call fails.
bool update_all(UpdateFn update, EVP_CIPHER_CTX* context, const Bytes& input, unsigned char* out,
                std::size_t& written) {
  written = 0;
  for (std::size_t offset = 0; offset < input.size(); offset += kMaxUpdateBytes) {
    const std::size_t piece = std::min(kMaxUpdateBytes, input.size() - offset);
    int piece_out = 0;
    if (update(context, out + written, &piece_out, input.data() + offset,
               static_cast<int>(piece)) != 1) {
      return false;
    }
    written += static_cast<std::size_t>(piece_out);
  }
  return true;
}

}  // namespace

Bytes AES_CBC::aes_encrypt(const Bytes& plain, const Bytes& key, const Bytes& iv) {
  check_key_and_iv(key, iv);
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!context) throw std::runtime_error("无法创建加密上下文");
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    throw std::runtime_error("加密初始化失败");
  }
  const auto block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(context.get()));
  Bytes output(plain.size() + block);
  std::size_t updated = 0;
  if (!update_all(EVP_EncryptUpdate, context.get(), plain, output.data(), updated)) {
    throw std::runtime_error("加载更新失败");
  }
  int finished = 0;
  if (EVP_EncryptFinal_ex(context.get(), output.data() + updated, &finished) != 1) {
    throw std::runtime_error("加密结束失败");
  }
  output.resize(updated + static_cast<std::size_t>(finished));
  return output;
}

Bytes AES_CBC::aes_decrypt(const Bytes& cipher, const Bytes& key, const Bytes& iv) {
  check_key_and_iv(key, iv);
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!context) throw std::runtime_error("无法创建解密上下文");
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    throw std::runtime_error("解密初始化失败");
  }
  // The plaintext is never longer than the ciphertext, but the library documents that
  // each update may need one block beyond its input, so that room is provided.
  const auto block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(context.get()));
  Bytes output(cipher.size() + block);
  std::size_t updated = 0;
  if (!update_all(EVP_DecryptUpdate, context.get(), cipher, output.data(), updated)) {
    throw std::runtime_error("解密更新失败");
  }
  int finished = 0;
  if (EVP_DecryptFinal_ex(context.get(), output.data() + updated, &finished) != 1) {
    throw std::runtime_error("解密结束失败");
  }
  output.resize(updated + static_cast<std::size_t>(finished));
  return output;
}

std::string AES_CBC::decrypt(std::string hex) const {
  const Bytes plain = aes_decrypt(Crypto_Basic::hex_to_bytes(hex), key, iv);
  return std::string(plain.begin(), plain.end());
}

std::string AES_CBC::encrypt(std::string text) const {
  return Crypto_Basic::bytes_to_hex(aes_encrypt(Bytes(text.begin(), text.end()), key, iv));
}

}  // namespace vesk
