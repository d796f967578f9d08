#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "client/orv_client.h"
#include "crypto/sha256.h"

namespace vesk::client {

// A module's content as a deploy sends it: the stream of its entries
// (modules/content_format.h), made once and sent to every daemon as it is.
struct DeployContent {
  std::string stream;
  std::uint64_t entries = 0;
  Digest256 digest{};
  std::uint64_t files = 0;
  std::uint64_t file_bytes = 0;
};

// The most bytes of content one chunk carries: its sealed request fits the
// daemon's limit on a request body.
constexpr std::size_t kChunkBytes = 32000;

struct DeployOptions {
  // Replace whatever the module holds, even what it holds already.
  bool force = false;
  // What the module must hold for the deploy to go ahead: "" anything,
  // "none" no module, else a prefix of its digest.
  std::string replaces;
};

// How one daemon took a deploy.
struct DeployOutcome {
  enum class Kind { kDeployed, kUnchanged, kRefused };
  Kind kind = Kind::kRefused;
  // kRefused: the daemon's answer as it came.
  OrvClient::Answer refusal{0, ""};
  // kDeployed: the commit's answer, checked against its MAC; kUnchanged:
  // {"current": DIGEST}.
  nlohmann::json answer;
};

// Posts `plaintext` to a deploy or module route as they take a body: sealed
// and authenticated (DeployMac::seal). The answer as it came.
OrvClient::Answer post_authenticated(OrvClient& client, const std::string& route,
                                     std::string plaintext);
// The same for a JSON document, with the answer's body opened when the
// status is 200.
OrvClient::Answer send_authenticated(OrvClient& client, const std::string& route,
                                     const nlohmann::json& request);

// Deploys `content` as module `module` through the deploy routes: begins,
// sends the chunks, commits. A daemon's refusal is returned; a failure to
// reach it, and an answer that breaks the protocol (a commit whose MAC does
// not match), throw std::runtime_error.
DeployOutcome deploy(OrvClient& client, const std::string& module, const DeployContent& content,
                     const DeployOptions& options);

}  // namespace vesk::client
