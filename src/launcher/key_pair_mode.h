#pragma once

namespace vesk {

// Writes a new 2048-bit RSA key pair to ./private_key.pem (owner-only) and
// ./public_key.pem. Throws Crypto_Basic::CryptoExp when a file cannot be saved.
void run_key_pair_mode();

}  // namespace vesk
