#include "crypto/aes_cbc.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "crypto/crypto_basic.h"
#include "crypto/ssl_handles.h"

namespace vesk {

// The error texts of this file are the protocol's: clients get them as answers and match
// them byte for byte; do not correct them.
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

// A context set up for AES-256-CBC under `key` and `iv`, or the error that names
// the step that failed.
EvpCipherCtxPtr start_encryption(const Bytes& key, const Bytes& iv) {
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!context) throw std::runtime_error("无法创建加密上下文");
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    throw std::runtime_error("加密初始化失败");
  }
  return context;
}

EvpCipherCtxPtr start_decryption(const Bytes& key, const Bytes& iv) {
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  if (!context) throw std::runtime_error("无法创建解密上下文");
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    throw std::runtime_error("解密初始化失败");
  }
  return context;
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

Bytes seal_bytes(const Bytes& plain, const Bytes& key, const Bytes& iv) {
  check_key_and_iv(key, iv);
  EvpCipherCtxPtr context = start_encryption(key, iv);
  const auto block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(context.get()));
  Bytes output(plain.size() + block);
  std::size_t updated = 0;
  if (!update_all(EVP_EncryptUpdate, context.get(), plain.data(), plain.size(), output.data(),
                  updated)) {
    throw std::runtime_error("加载更新失败");
  }
  int finished = 0;
  if (EVP_EncryptFinal_ex(context.get(), output.data() + updated, &finished) != 1) {
    throw std::runtime_error("加密结束失败");
  }
  output.resize(updated + static_cast<std::size_t>(finished));
  return output;
}

Bytes open_bytes(const Bytes& cipher, const Bytes& key, const Bytes& iv) {
  check_key_and_iv(key, iv);
  EvpCipherCtxPtr context = start_decryption(key, iv);
  // The plaintext is never longer than the ciphertext, but the library documents that
  // each update may need one block beyond its input, so that room is provided.
  const auto block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(context.get()));
  Bytes output(cipher.size() + block);
  std::size_t updated = 0;
  if (!update_all(EVP_DecryptUpdate, context.get(), cipher.data(), cipher.size(), output.data(),
                  updated)) {
    throw std::runtime_error("解密更新失败");
  }
  int finished = 0;
  if (EVP_DecryptFinal_ex(context.get(), output.data() + updated, &finished) != 1) {
    throw std::runtime_error("解密结束失败");
  }
  output.resize(updated + static_cast<std::size_t>(finished));
  return output;
}

// The text-level calls carry whole request bodies and sealed listings. They
// stream the text through the cipher in pieces of this size, converting each
// piece to or from hex on the way, so that the only large allocation is the
// result itself: a full-size intermediate byte string would double the
// memory each call touches, and fresh memory costs page faults.
constexpr std::size_t kPieceBytes = 16 * 1024;

}  // namespace

Bytes AES_CBC::aes_encrypt(const Bytes& plain, const Bytes& key, const Bytes& iv) {
  return seal_bytes(plain, key, iv);
}

Bytes AES_CBC::aes_decrypt(const Bytes& cipher, const Bytes& key, const Bytes& iv) {
  return open_bytes(cipher, key, iv);
}

std::string AES_CBC::decrypt(std::string hex) const {
  if (hex.size() % 2 != 0) throw std::invalid_argument("十六进制字符串长度必须为偶数");
  // A hex error must come before every other error, as if the whole text had
  // been decoded first: a failure checks the digits not yet read before it
  // reports itself. The digits read so far were checked on the way.
  std::size_t unread = 0;
  const auto fail = [&](auto error) {
    Crypto_Basic::throw_first_non_digit(hex.data() + unread, hex.size() - unread);
    throw error;
  };
  if (key.size() != kKeyBytes || iv.size() != kIvBytes) {
    Crypto_Basic::throw_first_non_digit(hex.data(), hex.size());
    check_key_and_iv(key, iv);
  }
  EvpCipherCtxPtr context;
  try {
    context = start_decryption(key, iv);
  } catch (const std::runtime_error& e) {
    fail(e);
  }
  // The plaintext is written over the hex text it comes from, which this call
  // owns: it never outgrows the digits already read (two per byte), so it
  // never reaches a digit that has yet to be read.
  const std::size_t size = hex.size() / 2;
  auto* out = reinterpret_cast<unsigned char*>(hex.data());
  unsigned char piece[kPieceBytes];
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < size; offset += kPieceBytes) {
    const std::size_t length = std::min(kPieceBytes, size - offset);
    if (!Crypto_Basic::read_hex(hex.data() + 2 * offset, length, piece)) {
      Crypto_Basic::throw_first_non_digit(hex.data() + 2 * offset, 2 * length);
    }
    unread = 2 * (offset + length);
    int produced = 0;
    if (EVP_DecryptUpdate(context.get(), out + written, &produced, piece,
                          static_cast<int>(length)) != 1) {
      fail(std::runtime_error("解密更新失败"));
    }
    written += static_cast<std::size_t>(produced);
  }
  int finished = 0;
  if (EVP_DecryptFinal_ex(context.get(), out + written, &finished) != 1) {
    throw std::runtime_error("解密结束失败");
  }
  hex.resize(written + static_cast<std::size_t>(finished));
  return hex;
}

std::string AES_CBC::encrypt(std::string text) const {
  check_key_and_iv(key, iv);
  EvpCipherCtxPtr context = start_encryption(key, iv);
  const auto block = static_cast<std::size_t>(EVP_CIPHER_CTX_get_block_size(context.get()));
  std::string hex(2 * (text.size() + block), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  unsigned char piece[kPieceBytes + 64];
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < text.size(); offset += kPieceBytes) {
    const std::size_t length = std::min(kPieceBytes, text.size() - offset);
    int produced = 0;
    if (EVP_EncryptUpdate(context.get(), piece, &produced, in + offset, static_cast<int>(length)) !=
        1) {
      throw std::runtime_error("加载更新失败");
    }
    Crypto_Basic::write_hex(piece, static_cast<std::size_t>(produced), hex.data() + 2 * written);
    written += static_cast<std::size_t>(produced);
  }
  int finished = 0;
  if (EVP_EncryptFinal_ex(context.get(), piece, &finished) != 1) {
    throw std::runtime_error("加密结束失败");
  }
  Crypto_Basic::write_hex(piece, static_cast<std::size_t>(finished), hex.data() + 2 * written);
  written += static_cast<std::size_t>(finished);
  hex.resize(2 * written);
  return hex;
}

}  // namespace vesk
