#pragma once

#include <cstdint>

#include "crypto/ssl_handles.h"

namespace vesk::MyRSA {

class Generator {
 public:
  // A new RSA key pair of `bits` bits with the library's default exponent and prime
  // count. Returns an empty handle after an "SSL error: " line on failure; never throws
  // for a library failure.
  static EvpPkeyPtr generate_rsa_key(std::uint64_t bits);
};

}  // namespace vesk::MyRSA
