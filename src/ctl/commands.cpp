#include "ctl/commands.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "ctl/output.h"
#include "ctl/status_output.h"

namespace vesk::ctl {

namespace {

using client::OrvClient;

// The status orvctl reports when it refuses a kill on the daemon's behalf.
constexpr int kNotListedStatus = 404;
constexpr const char* kStatusRoute = "/api/v1/status";

// One reading of the status route: its answer, and the opened document when
// the daemon serves the route and orvctl can read what it sent.
struct StatusReading {
  OrvClient::Answer answer;
  std::optional<nlohmann::json> document;
};

StatusReading read_status(DaemonSession& session) {
  StatusReading reading{request(session, [](OrvClient& c) { return c.fetch_plain(kStatusRoute); }),
                        std::nullopt};
  if (reading.answer.status != 200) return reading;
  try {
    reading.document = parse_status(session.client().session().decrypt(reading.answer.body));
  } catch (const std::exception&) {
    // Not an orvd document: the old routes below still serve list and procs.
  }
  return reading;
}

const char* const kUnreadableStatus = "the status route's answer is not readable";

// From the status document when there is one, otherwise (and silently, for
// a 404 of older daemons and other implementations) from the old routes.
CommandResult list_result(DaemonSession& session, const StatusReading& reading) {
  if (const auto& status = reading.document) {
    return {Verdict::kDone, list_json_of_status(*status), list_table_of_status(*status)};
  }
  const auto answer = request(session, [](OrvClient& c) { return c.list_mods(); });
  if (answer.status != 200) return refused(answer);
  return {Verdict::kDone, list_json(answer.body), list_table(answer.body)};
}

CommandResult procs_result(DaemonSession& session, const StatusReading& reading) {
  if (const auto& status = reading.document) {
    return {Verdict::kDone, procs_json_of_status(*status), procs_table_of_status(*status)};
  }
  const auto answer = request(session, [](OrvClient& c) { return c.get_list(); });
  if (answer.status != 200) return refused(answer);
  return {Verdict::kDone, procs_json(answer.body), procs_table(answer.body)};
}

// nullopt for a 200 whose document cannot be read: the caller decides.
std::optional<CommandResult> status_result(const StatusReading& reading) {
  if (const auto& status = reading.document) {
    return CommandResult{Verdict::kDone, status_json(*status), status_table(*status)};
  }
  if (reading.answer.status == kNotListedStatus) {
    const std::string error =
        "this daemon has no status route (an older orvd, or another implementation of the "
        "protocol)";
    return CommandResult{Verdict::kRefused, refusal_json(reading.answer.status, error), error};
  }
  if (reading.answer.status != 200) return refused(reading.answer);
  return std::nullopt;
}

CommandResult plain(const OrvClient::Answer& answer) {
  if (!answer_ok(answer)) return refused(answer);
  return {Verdict::kDone, answer_json(answer), answer.body + "\n"};
}

constexpr int kStillRunningStatus = 409;
const char* const kCannotForget =
    "this daemon cannot forget ended scripts (an older orvd, or another implementation of the "
    "protocol)";

CommandResult refusal(int status, const std::string& error) {
  return {Verdict::kRefused, refusal_json(status, error), error};
}

// A status reading that cannot serve the forget commands: refused, or, for a
// document orvctl cannot read, a protocol failure.
CommandResult unusable(DaemonSession& session, const StatusReading& reading) {
  if (reading.answer.status == kNotListedStatus) return refusal(kNotListedStatus, kCannotForget);
  if (reading.answer.status != 200) return refused(reading.answer);
  session.fail(std::runtime_error(kUnreadableStatus));
}

// Sends one forget request and adds what it removed to `removed`; a refusal
// comes back as the command's result.
std::optional<CommandResult> forget(DaemonSession& session, const nlohmann::json& what,
                                    long long& removed) {
  const auto answer = request(session, [&](OrvClient& c) { return c.forget(what); });
  if (answer.status == kNotListedStatus) return refusal(kNotListedStatus, kCannotForget);
  if (answer.status != 200) return refused(answer);
  try {
    removed += nlohmann::json::parse(answer.body).at("removed").get<long long>();
  } catch (const std::exception&) {
    session.fail(std::runtime_error("the forget route's answer is not readable"));
  }
  return std::nullopt;
}

CommandResult removed_result(long long removed) {
  return {Verdict::kDone,
          {{"ok", true}, {"removed", removed}},
          "removed " + std::to_string(removed) + "\n"};
}

}  // namespace

OrvClient::Answer request(DaemonSession& session,
                          const std::function<OrvClient::Answer(OrvClient&)>& call) {
  try {
    return call(session.client());
  } catch (const std::exception& e) {
    session.fail(e);
  }
}

CommandResult refused(const OrvClient::Answer& answer) {
  return {Verdict::kRefused, refusal_json(answer.status, answer.body), answer.body};
}

CommandResult list_command(DaemonSession& session) {
  return list_result(session, read_status(session));
}

CommandResult procs_command(DaemonSession& session) {
  return procs_result(session, read_status(session));
}

CommandResult status_command(DaemonSession& session) {
  if (auto result = status_result(read_status(session))) return std::move(*result);
  session.fail(std::runtime_error(kUnreadableStatus));
}

Overview overview_command(DaemonSession& session) {
  const StatusReading reading = read_status(session);
  Overview overview{list_result(session, reading), procs_result(session, reading), {}};
  if (auto status = status_result(reading)) {
    overview.status = std::move(*status);
  } else {
    overview.status = {Verdict::kRefused, refusal_json(200, kUnreadableStatus), kUnreadableStatus};
  }
  return overview;
}

CommandResult start_command(DaemonSession& session, const std::string& module,
                            OrvClient::Output output, const nlohmann::json& restart) {
  return plain(request(session, [&](OrvClient& c) { return c.start(module, output, restart); }));
}

CommandResult kill_command(DaemonSession& session, int pid) {
  const auto listed = request(session, [](OrvClient& c) { return c.list_mods(); });
  if (listed.status != 200) return refused(listed);
  const auto scripts = parse_list(listed.body);
  const bool known = std::any_of(scripts.begin(), scripts.end(),
                                 [&](const ListedScript& s) { return s.pid == pid; });
  if (!known) {
    const std::string error =
        "no started script has pid " + std::to_string(pid) + " (see orvctl list); nothing killed";
    return {Verdict::kRefused, refusal_json(kNotListedStatus, error), error};
  }
  return plain(request(session, [&](OrvClient& c) { return c.kill(pid); }));
}

CommandResult kill_chain_command(DaemonSession& session, std::uint64_t chain) {
  return plain(request(session, [&](OrvClient& c) { return c.kill_chain(chain); }));
}

CommandResult clear_command(DaemonSession& session) {
  return plain(request(session, [](OrvClient& c) { return c.clear(); }));
}

CommandResult forget_command(DaemonSession& session, int pid) {
  const StatusReading reading = read_status(session);
  if (!reading.document) return unusable(session, reading);
  const TasksOfPid tasks = tasks_of_pid(*reading.document, pid);
  const std::string pid_text = std::to_string(pid);
  if (tasks.ended_started.empty() && tasks.running) {
    return refusal(kStillRunningStatus, "the script with pid " + pid_text +
                                            " is still running; nothing forgotten (stop it "
                                            "first: orvctl kill " +
                                            pid_text + ")");
  }
  if (tasks.ended_started.empty()) {
    return refusal(kNotListedStatus, "no started script has pid " + pid_text +
                                         " (see orvctl list); nothing forgotten");
  }
  long long removed = 0;
  for (const std::string& started : tasks.ended_started) {
    if (auto declined = forget(session, {{"pid", pid}, {"started", started}}, removed)) {
      return std::move(*declined);
    }
  }
  return removed_result(removed);
}

CommandResult forget_started_command(DaemonSession& session, int pid, const std::string& started) {
  long long removed = 0;
  if (auto declined = forget(session, {{"pid", pid}, {"started", started}}, removed)) {
    return std::move(*declined);
  }
  return removed_result(removed);
}

CommandResult prune_command(DaemonSession& session, std::optional<std::chrono::seconds> age) {
  nlohmann::json what = {{"all", true}};
  if (age) {
    const StatusReading reading = read_status(session);
    if (!reading.document) return unusable(session, reading);
    const std::optional<std::string> before = ended_before_time(*reading.document, *age);
    if (!before) session.fail(std::runtime_error("the status route's answer has no readable now"));
    what = {{"ended_before", *before}};
  }
  long long removed = 0;
  if (auto declined = forget(session, what, removed)) return std::move(*declined);
  return removed_result(removed);
}

std::optional<nlohmann::json> status_document(DaemonSession& session) {
  StatusReading reading = read_status(session);
  if (reading.document) return std::move(reading.document);
  if (reading.answer.status == kNotListedStatus) return std::nullopt;
  if (reading.answer.status != 200) {
    session.fail(
        std::runtime_error("the status route answered " + std::to_string(reading.answer.status)));
  }
  session.fail(std::runtime_error(kUnreadableStatus));
}

CommandResult create_command(DaemonSession& session, const std::string& module) {
  return plain(request(session, [&](OrvClient& c) { return c.crt_mod(module); }));
}

CommandResult delete_command(DaemonSession& session, const std::string& module) {
  return plain(request(session, [&](OrvClient& c) { return c.del_mod(module); }));
}

}  // namespace vesk::ctl
