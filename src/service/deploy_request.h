#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "crypto/deploy_mac.h"
#include "modules/deploy_store.h"
#include "modules/module_survey.h"

namespace vesk::Http {

// The documents of the deploy and module routes, this implementation's
// addition to the protocol (each sealed like every other request):
//
// deploy_begin  {"module": NAME, "format": 1, "bytes": N, "entries": N,
//                "digest": HEX, "force": BOOL, "replaces": "none"|HEX,
//                "nonce": TEXT (16 to 64 characters, new for each begin)}
//               ("format", "force" and "replaces" may be left out)
// deploy_chunk  {"upload": HEX, "index": N, "mac": HEX}, a line feed, then
//               the chunk's bytes as they are (not JSON)
// deploy_commit {"upload": HEX, "chunks": N, "mac": HEX}
// module        {"module": NAME, "texts": BOOL}
//
// Other members are ignored.

// A request the route refuses with status 400; what() is the answer.
class BadDeployRequest : public std::invalid_argument {
 public:
  using invalid_argument::invalid_argument;
};

DeployStore::Begin parse_deploy_begin(const nlohmann::json& doc);

struct DeployChunk {
  UploadId upload{};
  std::uint64_t index = 0;
  std::string_view data;  // into the opened plaintext
  Digest256 mac{};
};
// Reads the opened plaintext of a chunk; a first line that is not one JSON
// document fails as a bad envelope does (parse_opened), so that the route
// tells nobody whether a forged ciphertext's padding was valid.
DeployChunk parse_deploy_chunk(std::string_view plaintext);

struct DeployCommit {
  UploadId upload{};
  std::uint64_t chunks = 0;
  Digest256 mac{};
};
DeployCommit parse_deploy_commit(const nlohmann::json& doc);

struct ModuleRequest {
  std::string module;
  bool texts = false;
};
ModuleRequest parse_module_request(const nlohmann::json& doc);

// The answers' documents.
// {"unchanged": true, "current": HEX} or
// {"upload": HEX, "chunk_bytes": N, "current": HEX|null}
nlohmann::json begun_json(const DeployStore::Begun& begun);
// {"module", "digest", "content_digest", "replaced": HEX|null,
//  "readme": "sent"|"kept"|"written", "files", "bytes", "deployed": TIME, "mac",
//  and "replaced_problem" where a forced deploy replaced what could not be
//  summed up}
nlohmann::json committed_json(const DeployStore::Committed& committed);
// {"name", "digest": HEX|null, "files", "bytes", "running": N,
//  "deployed": TIME|null, "deployed_by", "deployed_digest", "content_digest"
//  (null without a deploy), "problem" (only when it cannot be read)}
nlohmann::json module_json(const content::ModuleSurvey::Facts& facts, int running);

// The status of a refusal's answer.
int status_of(content::Refused::Reason reason);

}  // namespace vesk::Http
