/*
 * Draws the console's access token from OpenSSL's random generator and checks what a request
 * presents against it.
 */
#include "console/access_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "crypto/bytes.h"
#include "crypto/crypto_basic.h"

namespace vesk::console {

namespace {
constexpr int kTokenBytes = 32;
}

AccessToken AccessToken::generate() {
  Bytes random(kTokenBytes);
  if (RAND_bytes(random.data(), kTokenBytes) != 1) {
    throw std::runtime_error("cannot draw a random access token");
  }
  return AccessToken(Crypto_Basic::bytes_to_hex(random));
}

// An empty token matches nothing, not even an empty string. CRYPTO_memcmp reads text_.size() bytes
// from both sides, so the sizes must be equal before it runs.
bool AccessToken::matches(std::string_view presented) const {
  // The length is no secret: every token has the same one.
  if (presented.size() != text_.size() || text_.empty()) return false;
  return CRYPTO_memcmp(presented.data(), text_.data(), text_.size()) == 0;
}

}  // namespace vesk::console
