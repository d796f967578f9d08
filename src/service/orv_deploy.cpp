// The deploy routes (deploy_begin, deploy_chunk, deploy_commit) and the two
// read-only routes of modules (modules, module), this implementation's
// addition to the protocol beside the nine.
#include <map>

#include "runtime/logger.h"
#include "service/deploy_request.h"
#include "service/envelope.h"
#include "service/orv_task.h"
#include "service/status_report.h"

namespace {

using nlohmann::json;
using vesk::content::Refused;

// The bytes of content one chunk carries: its request, them after a line of
// JSON, encrypted, written as hex after the tag's 64 hex digits, fits the
// front door's limit on a request body (RequestLimits::body_bytes, 64 KiB,
// not a constant expression) with room to spare.
constexpr std::size_t kChunkBytes = 32000;
constexpr std::size_t kChunkLineBytes = 256;
static_assert(64 + 2 * ((kChunkBytes + kChunkLineBytes) / 16 + 1) * 16 <= 64 * 1024);

// What a module's show holds of its README and _run.sh at most.
constexpr std::size_t kShownBytes = 256 << 10;

void answer(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/plain");
}

std::string dump(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string short_digest(const std::optional<vesk::Digest256>& digest) {
  return digest ? vesk::digest_hex(*digest).substr(0, 12) : std::string("nothing");
}

}  // namespace

vesk::DeployLimits OrvTask::deploy_limits() {
  vesk::DeployLimits limits;
  limits.chunk_bytes = kChunkBytes;
  return limits;
}

template <typename Work>
void OrvTask::deploy_route(const httplib::Request& req, httplib::Response& res,
                           vesk::Http::RefusalLog& refusals, Work work) {
  try {
    auto plaintext = deploys->mac().open(*cipher, req.path, req.body);
    // Every body without a valid tag gets this one answer: whatever was
    // forged (a tag, the padding, the content) is never looked at.
    if (!plaintext) throw std::runtime_error(vesk::Http::kEnvelopeFailure);
    work(std::move(*plaintext));
  } catch (const Refused& e) {
    answer(res, vesk::Http::status_of(e.reason()), e.what());
  } catch (const std::exception& e) {
    answer(res, 400, e.what());
  }
  if (res.status != 200) {
    // So that an operator sees tampering, replays and failed deploys, not
    // only the commits that went through; a flood of them, as a count.
    refusals.log("ORV." + req.path.substr(req.path.rfind('/') + 1) + " refused a request of " +
                 req.remote_addr + " (" + std::to_string(res.status) + "): " + res.body);
  }
}

void OrvTask::handle_deploy_begin(const httplib::Request& req, httplib::Response& res) {
  deploy_route(req, res, deploy_refusals.begin, [&](std::string plaintext) {
    const auto begun =
        deploys->begin(vesk::Http::parse_deploy_begin(vesk::Http::parse_opened(plaintext)));
    answer(res, 200, cipher->encrypt(dump(vesk::Http::begun_json(begun))));
  });
}

void OrvTask::handle_deploy_chunk(const httplib::Request& req, httplib::Response& res) {
  deploy_route(req, res, deploy_refusals.chunk, [&](std::string plaintext) {
    // Not a JSON document: the chunk's bytes follow its line of JSON as they are.
    const auto chunk = vesk::Http::parse_deploy_chunk(plaintext);
    deploys->chunk(chunk.upload, chunk.index, chunk.data, chunk.mac);
    answer(res, 200, "OK");
  });
}

void OrvTask::handle_deploy_commit(const httplib::Request& req, httplib::Response& res) {
  deploy_route(req, res, deploy_refusals.commit, [&](std::string plaintext) {
    const auto commit = vesk::Http::parse_deploy_commit(vesk::Http::parse_opened(plaintext));
    const auto committed =
        deploys->commit(commit.upload, commit.chunks, commit.mac, req.remote_addr);
    vesk::Logger::getInstance().log(vesk::INFO, "ORV.deploy was called by " + req.remote_addr +
                                                    " (" + committed.module + " " +
                                                    short_digest(committed.digest) + ", replaced " +
                                                    short_digest(committed.replaced) + ")");
    answer(res, 200, cipher->encrypt(dump(vesk::Http::committed_json(committed))));
  });
}

std::map<std::string, int> OrvTask::running_by_module() {
  std::map<std::string, int> running;
  for (const auto& record : process_list.snapshot()) {
    if (!record.exit_record.has_ended()) {
      ++running[std::string(vesk::Http::module_of_run_script(record.command_line))];
    }
  }
  std::lock_guard lock(tasks_mutex);
  for (const auto& task : tasks) {
    if (!task->exit_record().has_ended() && !task->args().empty()) {
      ++running[std::string(vesk::Http::module_of_run_script(task->args().front()))];
    }
  }
  return running;
}

void OrvTask::handle_modules(const httplib::Request&, httplib::Response& res) {
  try {
    const auto all = deploys->survey().all();
    const auto running = running_by_module();
    json modules = json::array();
    for (const auto& facts : all) {
      const auto count = running.find(facts.name);
      modules.push_back(vesk::Http::module_json(facts, count == running.end() ? 0 : count->second));
    }
    const std::string now = vesk::Http::rfc3339_utc(std::chrono::system_clock::now());
    answer(res, 200, cipher->encrypt(dump({{"now", now}, {"modules", std::move(modules)}})));
  } catch (const std::exception& e) {
    answer(res, 500, e.what());
  }
}

void OrvTask::handle_module(const httplib::Request& req, httplib::Response& res) {
  deploy_route(req, res, deploy_refusals.module, [&](std::string plaintext) {
    const auto request = vesk::Http::parse_module_request(vesk::Http::parse_opened(plaintext));
    auto& survey = deploys->survey();
    const auto facts = survey.facts(request.module);
    if (!facts) {
      answer(res, 404, "no module " + vesk::content::quoted(request.module) + " on this daemon");
      return;
    }
    const auto running = running_by_module();
    const auto count = running.find(facts->name);
    json module = vesk::Http::module_json(*facts, count == running.end() ? 0 : count->second);
    if (request.texts) {
      for (const auto& [file, key] : {std::pair{vesk::content::kReadme, "readme"},
                                      std::pair{vesk::content::kRunScript, "run_script"}}) {
        bool truncated = false;
        const auto text = survey.top_file(request.module, file, kShownBytes, truncated);
        module[key] = text ? json(*text) : json();
        module[std::string(key) + "_truncated"] = truncated;
      }
    }
    answer(res, 200, cipher->encrypt(dump(module)));
  });
}
