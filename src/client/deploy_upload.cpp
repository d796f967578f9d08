#include "client/deploy_upload.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "crypto/crypto_basic.h"
#include "crypto/deploy_mac.h"

namespace vesk::client {

namespace {

using nlohmann::json;

DeployOutcome refused(OrvClient::Answer answer) {
  DeployOutcome outcome;
  outcome.refusal = std::move(answer);
  return outcome;
}

[[noreturn]] void broken(const std::string& what) {
  throw std::runtime_error("the daemon's answer breaks the deploy protocol: " + what);
}

json parsed(const std::string& body, const char* route) {
  json document = json::parse(body, nullptr, false);
  if (!document.is_object())
    broken(std::string("the answer of ") + route + " is not a JSON object");
  return document;
}

std::optional<Digest256> digest_of(const json& value) {
  Digest256 digest{};
  if (value.is_string() && digest_from_hex(value.get<std::string>(), digest)) return digest;
  return std::nullopt;
}

// New for each begin, so that the daemon tells a replayed begin from a retry.
std::string nonce() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1)
    throw std::runtime_error("no random bytes for a deploy");
  return Crypto_Basic::bytes_to_hex(Bytes(random, random + sizeof random));
}

}  // namespace

OrvClient::Answer post_authenticated(OrvClient& client, const std::string& route,
                                     std::string plaintext) {
  const AES_CBC& session = client.session();
  return client.post_plain(route, DeployMac(session).seal(session, route, std::move(plaintext)));
}

OrvClient::Answer send_authenticated(OrvClient& client, const std::string& route,
                                     const json& request) {
  OrvClient::Answer answer = post_authenticated(client, route, request.dump());
  if (answer.status == 200) answer.body = client.session().decrypt(std::move(answer.body));
  return answer;
}

DeployOutcome deploy(OrvClient& client, const std::string& module, const DeployContent& content,
                     const DeployOptions& options) {
  json begin = {{"module", module},
                {"format", 1},
                {"bytes", content.stream.size()},
                {"entries", content.entries},
                {"digest", digest_hex(content.digest)},
                {"force", options.force},
                {"nonce", nonce()}};
  if (!options.replaces.empty()) begin["replaces"] = options.replaces;
  OrvClient::Answer begun = send_authenticated(client, "/api/v1/deploy_begin", begin);
  if (begun.status != 200) return refused(std::move(begun));
  const json opened = parsed(begun.body, "deploy_begin");
  const json& current = opened.contains("current") ? opened["current"] : json();
  if (opened.value("unchanged", false)) {
    DeployOutcome outcome;
    outcome.kind = DeployOutcome::Kind::kUnchanged;
    outcome.answer = {{"current", current}};
    return outcome;
  }
  UploadId upload{};
  if (!opened.contains("upload") || !opened["upload"].is_string() ||
      !upload_id_from_hex(opened["upload"].get<std::string>(), upload)) {
    broken("deploy_begin named no upload");
  }
  const std::size_t chunk_bytes =
      std::min(kChunkBytes, opened.value("chunk_bytes", std::size_t{0}));
  if (chunk_bytes == 0) broken("deploy_begin named no chunk size");

  const DeployMac mac(client.session());
  const std::string id = upload_id_hex(upload);
  std::uint64_t index = 0;
  for (std::size_t at = 0; at < content.stream.size(); at += chunk_bytes, ++index) {
    const std::string_view data = std::string_view(content.stream).substr(at, chunk_bytes);
    // The bytes follow a line of JSON as they are: in JSON they would need
    // base64, a third more to send, and most of the time of both sides.
    std::string plaintext =
        json{{"upload", id}, {"index", index}, {"mac", digest_hex(mac.chunk(upload, index, data))}}
            .dump();
    plaintext += '\n';
    plaintext += data;
    OrvClient::Answer taken =
        post_authenticated(client, "/api/v1/deploy_chunk", std::move(plaintext));
    if (taken.status != 200) return refused(std::move(taken));
  }

  DeployCommitFacts facts;
  facts.module = module;
  facts.force = options.force;
  if (!options.force) facts.replaces = digest_of(current);
  facts.bytes = content.stream.size();
  facts.entries = content.entries;
  facts.content = content.digest;
  facts.chunks = index;
  OrvClient::Answer committed = send_authenticated(
      client, "/api/v1/deploy_commit",
      {{"upload", id}, {"chunks", index}, {"mac", digest_hex(mac.commit(upload, facts))}});
  if (committed.status != 200) return refused(std::move(committed));
  json answer = parsed(committed.body, "deploy_commit");
  const auto digest = digest_of(answer.value("digest", json()));
  const auto answer_mac = digest_of(answer.value("mac", json()));
  if (!digest || !answer_mac || *answer_mac != mac.committed(upload, *digest)) {
    broken("the commit's answer does not match its MAC");
  }
  answer.erase("mac");
  DeployOutcome outcome;
  outcome.kind = DeployOutcome::Kind::kDeployed;
  outcome.answer = std::move(answer);
  return outcome;
}

}  // namespace vesk::client
