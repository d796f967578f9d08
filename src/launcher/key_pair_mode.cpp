/*
 * Generates one RSA key and saves both halves, private first: if that save throws, no public half
 * is written.
 */
#include "launcher/key_pair_mode.h"

#include "crypto/generator.h"
#include "crypto/key_files.h"

namespace vesk {

void run_key_pair_mode() {
  const auto key = MyRSA::Generator::generate_rsa_key(2048);
  MyRSA::save_private_key(key.get(), "./private_key.pem");
  MyRSA::save_public_key(key.get(), "./public_key.pem");
}

}  // namespace vesk
