// The primitives a deploy is authenticated with: SHA-256, HMAC-SHA256 and
// HKDF against their published test vectors, strict base64, and the deploy's
// MACs, each of which changes with every field it covers.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crypto/base64.h"
#include "crypto/crypto_basic.h"
#include "crypto/deploy_mac.h"
#include "crypto/hmac_sha256.h"
#include "crypto/sha256.h"

namespace {

using vesk::Bytes;
using vesk::Digest256;
using vesk::digest_hex;
using vesk::Crypto_Basic::bytes_to_hex;
using vesk::Crypto_Basic::hex_to_bytes;

Bytes bytes_of(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

TEST(Sha256, MatchesTheStandardsVectorsWholeAndInPieces) {
  EXPECT_EQ(digest_hex(vesk::Sha256::of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  vesk::Sha256 pieces;
  pieces.update("a");
  pieces.update("");
  pieces.update("bc");
  EXPECT_EQ(pieces.finish(), vesk::Sha256::of("abc"));
  // finish() starts afresh.
  EXPECT_EQ(digest_hex(pieces.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Digest256 parsed{};
  EXPECT_TRUE(vesk::digest_from_hex(digest_hex(vesk::Sha256::of("abc")), parsed));
  EXPECT_EQ(parsed, vesk::Sha256::of("abc"));
  EXPECT_FALSE(vesk::digest_from_hex("abc", parsed));
  EXPECT_FALSE(vesk::digest_from_hex(std::string(64, 'g'), parsed));
}

TEST(HmacSha256, MatchesRfc4231) {
  vesk::HmacSha256 mac(bytes_of("Jefe"));
  mac.update("what do ya want ");
  mac.update("for nothing?");
  EXPECT_EQ(digest_hex(mac.finish()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  vesk::HmacSha256 long_key(Bytes(131, 0xaa));
  long_key.update("Test Using Larger Than Block-Size Key - Hash Key First");
  EXPECT_EQ(digest_hex(long_key.finish()),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HmacSha256, ComparesWholeDigests) {
  const Digest256 a = vesk::Sha256::of("a");
  Digest256 b = a;
  EXPECT_TRUE(vesk::HmacSha256::same(a, b));
  b.back() ^= 1;
  EXPECT_FALSE(vesk::HmacSha256::same(a, b));
}

TEST(Hkdf, MatchesRfc5869) {
  const Bytes okm = vesk::hkdf_sha256(Bytes(22, 0x0b), hex_to_bytes("000102030405060708090a0b0c"),
                                      std::string("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9"), 42);
  EXPECT_EQ(bytes_to_hex(okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(vesk::base64_decode(vesk::base64_encode(bytes)), bytes) << i;
    bytes += static_cast<char>(i * 37);
  }
  EXPECT_EQ(vesk::base64_encode("foob"), "Zm9vYg==");
}

TEST(Base64, RefusesWhatIsNotStrictlyBase64) {
  for (const std::string text :
       {"Zm9vYg=", "Zm9v Yg==", "Zm9vYg==\n", "Zm9=Yg==", "Zm9vY===", "Zm9vYg*=", "\nZm9vYg=="}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(vesk::base64_decode(text), std::invalid_argument);
  }
  EXPECT_EQ(vesk::base64_decode(""), "");
}

vesk::AES_CBC session(unsigned char seed) {
  vesk::AES_CBC cipher;
  cipher.key = Bytes(32, seed);
  cipher.iv = Bytes(16, static_cast<unsigned char>(seed + 1));
  return cipher;
}

TEST(DeployMac, EachFieldAndTheSessionChangeTheMac) {
  const vesk::DeployMac mac(session(1));
  const vesk::UploadId upload{1, 2, 3};
  vesk::UploadId other_upload = upload;
  other_upload[15] = 9;
  std::set<Digest256> chunks = {mac.chunk(upload, 0, "data"), mac.chunk(upload, 1, "data"),
                                mac.chunk(other_upload, 0, "data"), mac.chunk(upload, 0, "datA"),
                                vesk::DeployMac(session(2)).chunk(upload, 0, "data")};
  EXPECT_EQ(chunks.size(), 5u);
  EXPECT_EQ(mac.chunk(upload, 0, "data"), vesk::DeployMac(session(1)).chunk(upload, 0, "data"));

  vesk::DeployCommitFacts facts;
  facts.module = "web";
  facts.bytes = 100;
  facts.entries = 2;
  facts.chunks = 1;
  facts.content = vesk::Sha256::of("content");
  std::set<Digest256> commits = {mac.commit(upload, facts), mac.commit(other_upload, facts)};
  const auto changed = [&](auto change) {
    vesk::DeployCommitFacts altered = facts;
    change(altered);
    commits.insert(mac.commit(upload, altered));
  };
  changed([](auto& f) { f.module = "wed"; });
  changed([](auto& f) { f.force = true; });
  changed([](auto& f) { f.replaces = Digest256{}; });
  changed([](auto& f) { f.replaces = vesk::Sha256::of("old"); });
  changed([](auto& f) { f.bytes = 101; });
  changed([](auto& f) { f.entries = 3; });
  changed([](auto& f) { f.chunks = 2; });
  changed([](auto& f) { f.content[0] ^= 1; });
  EXPECT_EQ(commits.size(), 10u);
  // A chunk's MAC is never a commit's, nor the answer's.
  EXPECT_EQ(commits.count(mac.chunk(upload, 0, "")), 0u);
  EXPECT_NE(mac.committed(upload, facts.content), mac.committed(other_upload, facts.content));
}

TEST(DeployMac, ABodyOpensOnlyWholeForItsRouteAndSession) {
  const vesk::AES_CBC ours = session(1);
  const vesk::DeployMac mac(ours);
  const std::string body = mac.seal(ours, "/api/v1/deploy_chunk", "line\nbytes");
  EXPECT_EQ(mac.open(ours, "/api/v1/deploy_chunk", body), "line\nbytes");
  std::string flipped = body;
  flipped[70] = flipped[70] == '0' ? '1' : '0';
  const vesk::AES_CBC theirs = session(2);
  for (const auto& [route, forged] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/deploy_commit", body},
           {"/api/v1/deploy_chunk", flipped},
           {"/api/v1/deploy_chunk", body + "00112233445566778899aabbccddeeff"},
           {"/api/v1/deploy_chunk", body.substr(64)},
           {"/api/v1/deploy_chunk", body.substr(0, 64)},
           {"/api/v1/deploy_chunk",
            vesk::DeployMac(theirs).seal(theirs, "/api/v1/deploy_chunk", "x")},
       }) {
    SCOPED_TRACE(forged);
    EXPECT_EQ(mac.open(ours, route, forged), std::nullopt);
  }
}

TEST(DeployMac, UploadIdsAreThirtyTwoHexDigits) {
  vesk::UploadId upload{};
  EXPECT_TRUE(vesk::upload_id_from_hex("00112233445566778899aabbccddeeff", upload));
  EXPECT_EQ(vesk::upload_id_hex(upload), "00112233445566778899aabbccddeeff");
  EXPECT_FALSE(vesk::upload_id_from_hex("00112233445566778899aabbccddeef", upload));
  EXPECT_FALSE(vesk::upload_id_from_hex("00112233445566778899aabbccddeefz", upload));
}

}  // namespace
