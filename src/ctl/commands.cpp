#include "ctl/commands.h"

#include <algorithm>

#include "ctl/output.h"

namespace vesk::ctl {

namespace {

using client::OrvClient;

// The status orvctl reports when it refuses a kill on the daemon's behalf.
constexpr int kNotListedStatus = 404;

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

CommandResult plain(const OrvClient::Answer& answer) {
  if (!answer_ok(answer)) return refused(answer);
  return {Verdict::kDone, answer_json(answer), answer.body + "\n"};
}

}  // namespace

CommandResult list_command(DaemonSession& session) {
  const auto answer = request(session, [](OrvClient& c) { return c.list_mods(); });
  if (answer.status != 200) return refused(answer);
  return {Verdict::kDone, list_json(answer.body), list_table(answer.body)};
}

CommandResult procs_command(DaemonSession& session) {
  const auto answer = request(session, [](OrvClient& c) { return c.get_list(); });
  if (answer.status != 200) return refused(answer);
  return {Verdict::kDone, procs_json(answer.body), procs_table(answer.body)};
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
