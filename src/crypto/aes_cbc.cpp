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
bool update_all(UpdateFn update, EVP_CIPHER_CTX* context, const unsigned char* input,
                std::size_t size, unsigned char* out, std::size_t& written) {
  written = 0;
  for (std::size_t offset = 0; offset < size; offset += kMaxUpdateBytes) {
    const std::size_t piece = std::min(kMaxUpdateBytes, size - offset);
    int piece_out = 0;
    if (update(context, out + written, &piece_out, input + offset, static_cast<int>(piece)) != 1) {
      return false;
    }
    written += static_cast<std::size_t>(piece_out);
  }
  return true;
}

// The two directions write into any contiguous byte container, so that the
// text-level calls read from and produce std::string directly: a sealed
// answer or an opened request is not copied once more between the byte and
// the text forms.
template <class Buffer>
Buffer seal_buffer(const unsigned char* plain, std::size_t size, const Bytes& key,
                   const Bytes& iv) {
  check_key_and_iv(key, iv);
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!context) throw std::runtime_error("无法创建加密上下文");
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    throw std::runtime_error("加密初始化失败");
  }
  const auto block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(context.get()));
  Buffer output(size + block, 0);
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  std::size_t updated = 0;
  if (!update_all(EVP_EncryptUpdate, context.get(), plain, size, out, updated)) {
    throw std::runtime_error("加载更新失败");
  }
  int finished = 0;
  if (EVP_EncryptFinal_ex(context.get(), out + updated, &finished) != 1) {
    throw std::runtime_error("加密结束失败");
  }
  output.resize(updated + static_cast<std::size_t>(finished));
  return output;
}

template <class Buffer>
Buffer open_buffer(const Bytes& cipher, const Bytes& key, const Bytes& iv) {
  check_key_and_iv(key, iv);
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!context) throw std::runtime_error("无法创建解密上下文");
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    throw std::runtime_error("解密初始化失败");
  }
  // The plaintext is never longer than the ciphertext, but the library documents that
  // each update may need one block beyond its input, so that room is provided.
  const auto block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(context.get()));
  Buffer output(cipher.size() + block, 0);
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  std::size_t updated = 0;
  if (!update_all(EVP_DecryptUpdate, context.get(), cipher.data(), cipher.size(), out, updated)) {
    throw std::runtime_error("解密更新失败");
  }
  int finished = 0;
  if (EVP_DecryptFinal_ex(context.get(), out + updated, &finished) != 1) {
    throw std::runtime_error("解密结束失败");
  }
  output.resize(updated + static_cast<std::size_t>(finished));
  return output;
}

}  // namespace

Bytes AES_CBC::aes_encrypt(const Bytes& plain, const Bytes& key, const Bytes& iv) {
  return seal_buffer<Bytes>(plain.data(), plain.size(), key, iv);
}

Bytes AES_CBC::aes_decrypt(const Bytes& cipher, const Bytes& key, const Bytes& iv) {
  return open_buffer<Bytes>(cipher, key, iv);
}

std::string AES_CBC::decrypt(std::string hex) const {
  return open_buffer<std::string>(Crypto_Basic::hex_to_bytes(hex), key, iv);
}

std::string AES_CBC::encrypt(std::string text) const {
  const auto* plain = reinterpret_cast<const unsigned char*>(text.data());
  return Crypto_Basic::bytes_to_hex(seal_buffer<Bytes>(plain, text.size(), key, iv));
}

}  // namespace vesk
