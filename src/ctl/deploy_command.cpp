#include "ctl/deploy_command.h"

#include <algorithm>
#include <vector>

#include "ctl/modules_output.h"
#include "ctl/output.h"
#include "ctl/status_output.h"

namespace vesk::ctl {

namespace {

using client::OrvClient;
using nlohmann::json;

constexpr int kNoRoute = 404;
constexpr int kConflict = 409;

template <typename Call>
auto request(DaemonSession& session, Call call) {
  try {
    return call(session.client());
  } catch (const std::exception& e) {
    session.fail(e);
  }
}

CommandResult refusal(int status, const std::string& error) {
  return {Verdict::kRefused, refusal_json(status, error), error};
}

// The daemon's refusal of a deploy, with what the operator can do about it.
CommandResult deploy_refused(const OrvClient::Answer& answer) {
  // The library's own answer to a route it does not have has no body.
  if (answer.status == kNoRoute && answer.body.empty()) {
    return refusal(kNoRoute,
                   "this daemon cannot take deploys (an older orvd, or another implementation of "
                   "the protocol)");
  }
  std::string error = answer.body;
  if (answer.status == kConflict) {
    error += " (orvctl modules shows what it holds; --force replaces it)";
  }
  return refusal(answer.status, error);
}

std::string deployed_line(const std::string& module, const json& answer) {
  std::string line = "deployed " + module + " " + short_digest(answer["digest"]) + " (" +
                     std::to_string(answer.value("files", 0ull)) + " files, " +
                     size_text(answer.value("bytes", 0ull)) + "), ";
  line += answer["replaced"].is_string() ? "replacing " + short_digest(answer["replaced"])
          : answer.contains("replaced_problem")
              ? "replacing what could not be summed up (" +
                    terminal_safe(answer.value("replaced_problem", "")) + ")"
              : std::string("a new module");
  return line + "\n";
}

// The pids of the module's scripts that run now, started through the routes.
std::vector<long long> running_scripts(DaemonSession& session, const std::string& module) {
  std::vector<long long> pids;
  const auto answer = request(session, [](OrvClient& c) { return c.status(); });
  if (answer.status == 200) {
    if (const auto status = parse_status(answer.body)) {
      for (const json& task : (*status)["tasks"]) {
        if (task.value("module", "") == module && task.value("state", "") == "running") {
          pids.push_back(task["pid"].get<long long>());
        }
      }
      return pids;
    }
  }
  // Without the status route every listed script of the module is taken for
  // running: a kill of one that ended is answered "OK" and does nothing.
  const auto listed = request(session, [](OrvClient& c) { return c.list_mods(); });
  if (listed.status == 200) {
    for (const ListedScript& script : parse_list(listed.body)) {
      if (script.module == module) pids.push_back(script.pid);
    }
  }
  return pids;
}

// Starts (or restarts) the module once its content is in place; adds to the
// result what it did, and turns it into a refusal when the start failed.
void after_deploy(DaemonSession& session, const DeployPlan& plan, CommandResult& result) {
  if (plan.after == AfterDeploy::kRestart) {
    json killed = json::array();
    for (const long long pid : running_scripts(session, plan.module)) {
      const auto answer =
          request(session, [&](OrvClient& c) { return c.kill(static_cast<int>(pid)); });
      if (answer_ok(answer)) killed.push_back(pid);
    }
    result.json["killed"] = killed;
    if (!killed.empty()) {
      std::string line = "killed";
      for (const json& pid : killed) {
        line += ' ';
        line += std::to_string(pid.get<long long>());
      }
      result.text += line;
      result.text += '\n';
    }
  }
  if (plan.after == AfterDeploy::kStart && !result.json.value("changed", true)) {
    // Nothing new to run: a second copy of what runs already is not what a
    // deploy run again asks for.
    const auto running = running_scripts(session, plan.module);
    if (!running.empty()) {
      result.json["started"] = false;
      result.json["running"] = running;
      result.text += "a script of " + plan.module + " runs already (pid " +
                     std::to_string(running.front()) + "): not started again\n";
      return;
    }
  }
  const auto started = request(session, [&](OrvClient& c) { return c.start(plan.module); });
  result.json["started"] = answer_ok(started);
  if (answer_ok(started)) {
    result.text += "started " + plan.module + "\n";
    return;
  }
  result.verdict = Verdict::kRefused;
  result.json["ok"] = false;
  result.json["start_error"] = started.body;
  result.text += "but orvd did not start it: " + started.body;
}

}  // namespace

std::size_t deploy_connections(const client::DeployContent& content) {
  // The key and IV, the begin, the chunks and the commit; a start after them.
  constexpr std::size_t kRequestsPerConnection = 10000;
  const std::size_t requests =
      5 + (content.stream.size() + client::kChunkBytes - 1) / client::kChunkBytes;
  return (requests + kRequestsPerConnection - 1) / kRequestsPerConnection;
}

CommandResult deploy_command(DaemonSession& session, const DeployPlan& plan) {
  const client::DeployOutcome outcome = request(session, [&](OrvClient& c) {
    try {
      return client::deploy(c, plan.module, *plan.content, plan.options);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(e.what()) +
                               "; the deploy did not finish there: the module holds what it held "
                               "unless its commit was taken (orvctl modules shows which)");
    }
  });
  const std::string content_digest = digest_hex(plan.content->digest);
  CommandResult result;
  switch (outcome.kind) {
    case client::DeployOutcome::Kind::kRefused:
      return deploy_refused(outcome.refusal);
    case client::DeployOutcome::Kind::kUnchanged:
      result.json = {{"ok", true},
                     {"module", plan.module},
                     {"changed", false},
                     {"digest", outcome.answer["current"]},
                     {"content_digest", content_digest}};
      result.text = plan.module + " holds " + short_digest(outcome.answer["current"]) +
                    " already: nothing sent\n";
      break;
    case client::DeployOutcome::Kind::kDeployed:
      result.json = outcome.answer;
      result.json["ok"] = true;
      result.json["changed"] = true;
      result.text = deployed_line(plan.module, outcome.answer);
      break;
  }
  if (plan.after != AfterDeploy::kNothing) after_deploy(session, plan, result);
  return result;
}

CommandResult modules_command(DaemonSession& session) {
  const auto answer =
      request(session, [](OrvClient& c) { return c.fetch_sealed("/api/v1/modules"); });
  if (answer.status == kNoRoute) {
    return refusal(kNoRoute,
                   "this daemon has no modules route (an older orvd, or another implementation of "
                   "the protocol)");
  }
  if (answer.status != 200) return refusal(answer.status, answer.body);
  json document = json::parse(answer.body, nullptr, false);
  if (!document.is_object() || !document.contains("modules") || !document["modules"].is_array()) {
    session.fail(std::runtime_error("the modules route's answer is not readable"));
  }
  return {Verdict::kDone, document, modules_table(document)};
}

CommandResult show_command(DaemonSession& session, const std::string& module) {
  const auto answer = request(session, [&](OrvClient& c) {
    return client::send_authenticated(c, "/api/v1/module", {{"module", module}, {"texts", true}});
  });
  if (answer.status == kNoRoute && answer.body.empty()) {
    return refusal(kNoRoute,
                   "this daemon has no module route (an older orvd, or another implementation of "
                   "the protocol)");
  }
  if (answer.status != 200) return refusal(answer.status, answer.body);
  const json document = json::parse(answer.body, nullptr, false);
  if (!document.is_object())
    session.fail(std::runtime_error("the module route's answer is not readable"));
  std::string text = "module " + module + "  " + short_digest(document.value("digest", json())) +
                     "  " + std::to_string(document.value("files", 0ull)) + " files, " +
                     size_text(document.value("bytes", 0ull)) + "\n";
  for (const auto& [file, key] :
       {std::pair{"README.md", "readme"}, std::pair{"_run.sh", "run_script"}}) {
    text += std::string("--- ") + file;
    const json& content = document.value(key, json());
    if (!content.is_string()) {
      text += " (none)\n";
      continue;
    }
    text +=
        document.value(std::string(key) + "_truncated", false) ? " (its first 256 KiB)\n" : "\n";
    const std::string& bytes = content.get_ref<const std::string&>();
    text += terminal_safe(bytes);
    if (!bytes.empty() && bytes.back() != '\n') text += "\n\\ no line feed at the end\n";
  }
  return {Verdict::kDone, document, text};
}

}  // namespace vesk::ctl
