#include "service/deploy_request.h"

#include <chrono>

#include "service/envelope.h"
#include "service/status_report.h"

namespace vesk::Http {

namespace {

using nlohmann::json;

const json& member(const json& doc, const char* name) {
  if (!doc.is_object()) throw BadDeployRequest("the request is not a JSON object");
  const auto found = doc.find(name);
  if (found == doc.end())
    throw BadDeployRequest(std::string("the request has no \"") + name + "\"");
  return *found;
}

std::string text_member(const json& doc, const char* name) {
  const json& value = member(doc, name);
  if (!value.is_string()) throw BadDeployRequest(std::string("\"") + name + "\" is not a string");
  return value.get<std::string>();
}

std::uint64_t count_member(const json& doc, const char* name) {
  const json& value = member(doc, name);
  if (!value.is_number_integer() ||
      (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
    throw BadDeployRequest(std::string("\"") + name + "\" is not a whole number of at least 0");
  }
  return value.get<std::uint64_t>();
}

bool flag_member(const json& doc, const char* name) {
  const auto found = doc.find(name);
  if (found == doc.end()) return false;
  if (!found->is_boolean())
    throw BadDeployRequest(std::string("\"") + name + "\" is not true or false");
  return found->get<bool>();
}

Digest256 digest_member(const json& doc, const char* name) {
  Digest256 digest{};
  if (!digest_from_hex(text_member(doc, name), digest)) {
    throw BadDeployRequest(std::string("\"") + name + "\" is not 64 hex digits");
  }
  return digest;
}

UploadId upload_member(const json& doc) {
  UploadId upload{};
  if (!upload_id_from_hex(text_member(doc, "upload"), upload)) {
    throw BadDeployRequest("\"upload\" is not 32 hex digits");
  }
  return upload;
}

json optional_digest(const std::optional<Digest256>& digest) {
  return digest ? json(digest_hex(*digest)) : json();
}

std::string time_text(std::int64_t ms) {
  return rfc3339_utc(ExitRecord::Clock::time_point(std::chrono::milliseconds(ms)));
}

}  // namespace

DeployStore::Begin parse_deploy_begin(const json& doc) {
  DeployStore::Begin begin;
  begin.module = text_member(doc, "module");
  if (doc.is_object() && doc.contains("format") && doc["format"] != 1) {
    throw BadDeployRequest("this daemon reads content of format 1 only");
  }
  begin.bytes = count_member(doc, "bytes");
  begin.entries = count_member(doc, "entries");
  begin.content = digest_member(doc, "digest");
  begin.force = flag_member(doc, "force");
  if (doc.contains("replaces")) begin.replaces = text_member(doc, "replaces");
  begin.nonce = text_member(doc, "nonce");
  if (begin.nonce.size() < 16 || begin.nonce.size() > 64) {
    throw BadDeployRequest("\"nonce\" is not 16 to 64 characters");
  }
  return begin;
}

DeployChunk parse_deploy_chunk(std::string_view plaintext) {
  const std::size_t line_end = plaintext.find('\n');
  const json doc = parse_opened(plaintext.substr(0, line_end));
  if (line_end == std::string_view::npos)
    throw BadDeployRequest("the chunk has no bytes after its line");
  DeployChunk chunk;
  chunk.upload = upload_member(doc);
  chunk.index = count_member(doc, "index");
  chunk.mac = digest_member(doc, "mac");
  chunk.data = plaintext.substr(line_end + 1);
  return chunk;
}

DeployCommit parse_deploy_commit(const json& doc) {
  DeployCommit commit;
  commit.upload = upload_member(doc);
  commit.chunks = count_member(doc, "chunks");
  commit.mac = digest_member(doc, "mac");
  return commit;
}

ModuleRequest parse_module_request(const json& doc) {
  ModuleRequest request;
  request.module = text_member(doc, "module");
  if (!DeployStore::valid_module(request.module)) {
    throw BadDeployRequest("invalid module name " + content::quoted(request.module));
  }
  request.texts = flag_member(doc, "texts");
  return request;
}

json begun_json(const DeployStore::Begun& begun) {
  if (begun.unchanged) return {{"unchanged", true}, {"current", optional_digest(begun.current)}};
  return {{"upload", upload_id_hex(begun.upload)},
          {"chunk_bytes", begun.chunk_bytes},
          {"current", optional_digest(begun.current)}};
}

json committed_json(const DeployStore::Committed& committed) {
  json document = {{"module", committed.module},
                   {"digest", digest_hex(committed.digest)},
                   {"content_digest", digest_hex(committed.content)},
                   {"replaced", optional_digest(committed.replaced)},
                   {"readme", committed.readme},
                   {"files", committed.files},
                   {"bytes", committed.bytes},
                   {"deployed", time_text(committed.deployed_ms)},
                   {"mac", digest_hex(committed.mac)}};
  if (!committed.replaced_problem.empty())
    document["replaced_problem"] = committed.replaced_problem;
  return document;
}

json module_json(const content::ModuleSurvey::Facts& facts, int running) {
  json module = {{"name", facts.name},
                 {"digest", json()},
                 {"files", 0},
                 {"bytes", 0},
                 {"running", running},
                 {"deployed", json()},
                 {"deployed_by", json()},
                 {"deployed_digest", json()},
                 {"content_digest", json()}};
  if (facts.summary) {
    module["digest"] = digest_hex(facts.summary->digest);
    module["files"] = facts.summary->files;
    module["bytes"] = facts.summary->bytes;
  } else {
    module["problem"] = facts.problem;
  }
  if (facts.deployed) {
    module["deployed"] = time_text(facts.deployed->deployed_ms);
    module["deployed_by"] = facts.deployed->by;
    module["deployed_digest"] = digest_hex(facts.deployed->digest);
    module["content_digest"] = digest_hex(facts.deployed->content);
  }
  return module;
}

int status_of(content::Refused::Reason reason) {
  using Reason = content::Refused::Reason;
  switch (reason) {
    case Reason::kInvalid:
      return 400;
    case Reason::kTooLarge:
      return 413;
    case Reason::kConflict:
      return 409;
    case Reason::kNotFound:
      return 404;
    case Reason::kBusy:
      return 503;
    case Reason::kNoSpace:
      return 507;
    case Reason::kFailed:
      return 500;
  }
  return 500;
}

}  // namespace vesk::Http
