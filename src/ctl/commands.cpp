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

// The status document when the daemon serves the status route; nullopt, and
// nothing said, when it answers otherwise (404 from older daemons and other
// implementations) or with something orvctl cannot read.
std::optional<nlohmann::json> fetch_status(DaemonSession& session) {
  const auto answer = request(session, [](OrvClient& c) { return c.fetch_plain(kStatusRoute); });
  if (answer.status != 200) return std::nullopt;
  try {
    return parse_status(session.client().session().decrypt(answer.body));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

CommandResult plain(const OrvClient::Answer& answer) {
  if (!answer_ok(answer)) return refused(answer);
  return {Verdict::kDone, answer_json(answer), answer.body + "\n"};
}

}  // namespace

CommandResult list_command(DaemonSession& session) {
  if (const auto status = fetch_status(session)) {
    return {Verdict::kDone, list_json_of_status(*status), list_table_of_status(*status)};
  }
  const auto answer = request(session, [](OrvClient& c) { return c.list_mods(); });
  if (answer.status != 200) return refused(answer);
  return {Verdict::kDone, list_json(answer.body), list_table(answer.body)};
}

CommandResult procs_command(DaemonSession& session) {
  if (const auto status = fetch_status(session)) {
    return {Verdict::kDone, procs_json_of_status(*status), procs_table_of_status(*status)};
  }
  const auto answer = request(session, [](OrvClient& c) { return c.get_list(); });
  if (answer.status != 200) return refused(answer);
  return {Verdict::kDone, procs_json(answer.body), procs_table(answer.body)};
}

CommandResult status_command(DaemonSession& session) {
  const auto answer = request(session, [](OrvClient& c) { return c.status(); });
  if (answer.status == kNotListedStatus) {
    const std::string error =
        "this daemon has no status route (an older orvd, or another implementation of the "
        "protocol)";
    return {Verdict::kRefused, refusal_json(answer.status, error), error};
  }
  if (answer.status != 200) return refused(answer);
  const auto status = parse_status(answer.body);
  if (!status) session.fail(std::runtime_error("the status route's answer is not readable"));
  return {Verdict::kDone, status_json(*status), status_table(*status)};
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
