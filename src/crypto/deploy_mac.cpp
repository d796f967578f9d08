#include "crypto/deploy_mac.h"

#include "crypto/crypto_basic.h"
#include "crypto/hmac_sha256.h"

namespace vesk {

namespace {

// Labels of the key and the messages; changing one changes the protocol.
constexpr std::string_view kKeyInfo = "orvd deploy mac key 1";
constexpr std::string_view kChunkLabel{"orvd deploy chunk 1\0", 20};
constexpr std::string_view kCommitLabel{"orvd deploy commit 1\0", 21};
constexpr std::string_view kCommittedLabel{"orvd deploy committed 1\0", 24};
constexpr std::string_view kSealedLabel{"orvd sealed request 1\0", 22};
constexpr std::size_t kTagDigits = 64;

void add_u64(HmacSha256& mac, std::uint64_t value) {
  unsigned char bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
  mac.update(bytes, sizeof bytes);
}

}  // namespace

Digest256 DeployMac::sealed(std::string_view route, std::string_view ciphertext) const {
  HmacSha256 mac(key_);
  mac.update(kSealedLabel);
  add_u64(mac, route.size());
  mac.update(route);
  mac.update(ciphertext);
  return mac.finish();
}

std::string DeployMac::seal(const AES_CBC& session, std::string_view route,
                            std::string plaintext) const {
  const std::string ciphertext = session.encrypt(std::move(plaintext));
  return digest_hex(sealed(route, ciphertext)) + ciphertext;
}

std::optional<std::string> DeployMac::open(const AES_CBC& session, std::string_view route,
                                           std::string_view body) const {
  Digest256 tag{};
  if (body.size() <= kTagDigits || !digest_from_hex(body.substr(0, kTagDigits), tag)) {
    return std::nullopt;
  }
  const std::string_view ciphertext = body.substr(kTagDigits);
  if (!HmacSha256::same(tag, sealed(route, ciphertext))) return std::nullopt;
  try {
    return session.decrypt(std::string(ciphertext));
  } catch (const std::exception&) {
    // Only a holder of the session makes a valid tag.
    return std::nullopt;
  }
}

DeployMac::DeployMac(const AES_CBC& session)
    : key_(hkdf_sha256(session.key, session.iv, kKeyInfo, 32)) {}

Digest256 DeployMac::chunk(const UploadId& upload, std::uint64_t index,
                           std::string_view data) const {
  HmacSha256 mac(key_);
  mac.update(kChunkLabel);
  mac.update(upload.data(), upload.size());
  add_u64(mac, index);
  mac.update(data);
  return mac.finish();
}

Digest256 DeployMac::commit(const UploadId& upload, const DeployCommitFacts& facts) const {
  HmacSha256 mac(key_);
  mac.update(kCommitLabel);
  mac.update(upload.data(), upload.size());
  add_u64(mac, facts.chunks);
  add_u64(mac, facts.bytes);
  add_u64(mac, facts.entries);
  mac.update(facts.content.data(), facts.content.size());
  const unsigned char flags[2] = {static_cast<unsigned char>(facts.force ? 1 : 0),
                                  static_cast<unsigned char>(facts.replaces ? 1 : 0)};
  mac.update(flags, sizeof flags);
  const Digest256 replaces = facts.replaces.value_or(Digest256{});
  mac.update(replaces.data(), replaces.size());
  add_u64(mac, facts.module.size());
  mac.update(facts.module);
  return mac.finish();
}

Digest256 DeployMac::committed(const UploadId& upload, const Digest256& module_digest) const {
  HmacSha256 mac(key_);
  mac.update(kCommittedLabel);
  mac.update(upload.data(), upload.size());
  mac.update(module_digest.data(), module_digest.size());
  return mac.finish();
}

std::string upload_id_hex(const UploadId& upload) {
  return Crypto_Basic::array_hex(upload);
}

bool upload_id_from_hex(std::string_view hex, UploadId& upload) {
  return Crypto_Basic::array_from_hex(hex, upload);
}

}  // namespace vesk
