#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/aes_cbc.h"
#include "crypto/bytes.h"
#include "crypto/sha256.h"

namespace vesk {

// A deploy's identity, drawn by the daemon when the deploy begins. It is sent
// only sealed, and every MAC of the deploy covers it: a chunk or a commit of
// another deploy, or of an older run of the daemon, never matches.
using UploadId = std::array<unsigned char, 16>;

// What the commit of a deploy vouches for; the daemon compares it with what
// it saw, so that a begin altered on the wire is refused at the commit.
struct DeployCommitFacts {
  std::string module;
  bool force = false;
  // The content the deploy replaces, as the daemon named it when the deploy
  // began; none for a module that did not exist (and with force).
  std::optional<Digest256> replaces;
  std::uint64_t bytes = 0;    // of the content stream
  std::uint64_t entries = 0;  // files and directories
  Digest256 content{};        // the content's digest
  std::uint64_t chunks = 0;
};

// The MACs of a deploy: HMAC-SHA256 under a key that HKDF-SHA256 derives from
// the session key and IV, so that only the holders of the session (the
// daemon and whoever opened its hand-out with the private key) can make them.
// Each message starts with its own label, then fixed-size fields, then the
// one variable field, so that no two messages can be read as one another.
class DeployMac {
 public:
  explicit DeployMac(const AES_CBC& session);

  Digest256 chunk(const UploadId& upload, std::uint64_t index, std::string_view data) const;
  Digest256 commit(const UploadId& upload, const DeployCommitFacts& facts) const;
  // The daemon's answer to a commit: the client knows the deploy was carried
  // out by the daemon, not forged or replayed from another one.
  Digest256 committed(const UploadId& upload, const Digest256& module_digest) const;

  // The body of a request to a deploy or module route: a tag of 64 hex
  // digits, then the envelope's hex ciphertext of `plaintext`; the tag is an
  // HMAC over the route and that ciphertext (encrypt, then MAC).
  std::string seal(const AES_CBC& session, std::string_view route, std::string plaintext) const;
  // The plaintext of a body that seal() made for `route`, or nullopt for any
  // other: the tag is checked, in constant time, before a byte is
  // decrypted, so that nothing the daemon answers tells a sender without the
  // session whether a forged ciphertext's padding or content was valid.
  std::optional<std::string> open(const AES_CBC& session, std::string_view route,
                                  std::string_view body) const;

 private:
  Digest256 sealed(std::string_view route, std::string_view ciphertext) const;

  Bytes key_;
};

std::string upload_id_hex(const UploadId& upload);
// False unless `hex` is 32 hex digits.
bool upload_id_from_hex(std::string_view hex, UploadId& upload);

}  // namespace vesk
