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

}  // namespace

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

CommandResult start_command(DaemonSession& session, const std::string& module) {
  return plain(request(session, [&](OrvClient& c) { return c.start(module); }));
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

CommandResult clear_command(DaemonSession& session) {
  return plain(request(session, [](OrvClient& c) { return c.clear(); }));
}

CommandResult create_command(DaemonSession& session, const std::string& module) {
  return plain(request(session, [&](OrvClient& c) { return c.crt_mod(module); }));
}

CommandResult delete_command(DaemonSession& session, const std::string& module) {
  return plain(request(session, [&](OrvClient& c) { return c.del_mod(module); }));
}

}  // namespace vesk::ctl
