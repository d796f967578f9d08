#include "ctl/commands.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "ctl/output.h"
#include "ctl/status_output.h"
#include "modules/modules.h"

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
    return CommandResult{
        Verdict::kRefused, refusal_json(reading.answer.status, error), error, {}, true};
  }
  if (reading.answer.status != 200) return refused(reading.answer);
  return std::nullopt;
}

CommandResult plain(const OrvClient::Answer& answer) {
  if (!answer_ok(answer)) return refused(answer);
  return {Verdict::kDone, answer_json(answer), answer.body + "\n"};
}

// The protocol's refusals stay as they come; a line for a person goes with them.
CommandResult explained(CommandResult result, const std::string& explanation) {
  if (result.verdict != Verdict::kRefused || explanation.empty()) return result;
  result.explanation = explanation;
  result.json["explanation"] = explanation;
  return result;
}

std::string why_start_failed(const OrvClient::Answer& answer) {
  const std::string& text = answer.body;
  if (answer.status != 400) return "";
  if (text.starts_with("Target init script ") && text.ends_with(" not exists")) {
    return "the module has no run script: no module of that name is in the daemon's subsystem "
           "directory, or its _run.sh is missing (orvctl create MODULE makes both)";
  }
  if (text == "orvd is stopping") return "the daemon is shutting down; start it once it is back";
  if (text.starts_with("execve failed")) {
    return "the daemon could not run bash for the script (is bash on the daemon's PATH?)";
  }
  return "";
}

std::string why_create_failed(const OrvClient::Answer& answer) {
  if (answer.status == 400) {
    // The name itself orvctl has checked before it asked.
    return "module creation failed: a module of that name exists already, or the daemon could "
           "not write its files (permissions, a full disk)";
  }
  if (answer.status == 500 && answer.body.starts_with("filesystem error")) {
    return "module creation failed: the daemon's file system refused to make the module's "
           "directory, for the reason above";
  }
  return "";
}

std::string why_delete_failed(const OrvClient::Answer& answer) {
  if (answer.status != 400) return "";
  return "module deletion failed: the daemon could not remove everything below the module's "
         "directory, for the reason above (what it removed stays removed)";
}

constexpr int kStillRunningStatus = 409;
const char* const kCannotForget =
    "this daemon cannot forget ended scripts (an older orvd, or another implementation of the "
    "protocol)";

CommandResult refusal(int status, const std::string& error) {
  return {Verdict::kRefused, refusal_json(status, error), error, {}, true};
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
    overview.status = refusal(200, kUnreadableStatus);
  }
  return overview;
}

namespace {

// A daemon whose status shows no chains (an older orvd, another
// implementation) ignores a start's "restart" member and reads no chain in
// a kill: nothing is asked of it on the belief that it restarts.
std::optional<CommandResult> refused_without_chains(DaemonSession& session, const char* nothing) {
  const StatusReading reading = read_status(session);
  if (reading.document && reading.document->contains("chains")) return std::nullopt;
  if (!reading.document && reading.answer.status != 200 &&
      reading.answer.status != kNotListedStatus) {
    return refused(reading.answer);
  }
  return refusal(reading.answer.status,
                 std::string("this daemon does not restart scripts (its status shows no chains: "
                             "an older orvd, or another implementation of the protocol); ") +
                     nothing);
}

}  // namespace

CommandResult start_command(DaemonSession& session, const std::string& module,
                            OrvClient::Output output, const nlohmann::json& restart) {
  if (!restart.is_null()) {
    if (auto refused = refused_without_chains(session, "nothing started")) {
      return std::move(*refused);
    }
  }
  const auto answer =
      request(session, [&](OrvClient& c) { return c.start(module, output, restart); });
  return explained(plain(answer), why_start_failed(answer));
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
    return refusal(kNotListedStatus, error);
  }
  return plain(request(session, [&](OrvClient& c) { return c.kill(pid); }));
}

CommandResult kill_chain_command(DaemonSession& session, std::uint64_t chain) {
  if (auto refused = refused_without_chains(session, "nothing ended")) return std::move(*refused);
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

std::optional<nlohmann::json> local_status_document(DaemonSession& session) {
  const Target& target = session.target();
  const bool on_socket =
      target.transport == Target::Transport::kUnix ||
      (target.transport == Target::Transport::kSsh && !target.socket_path.empty());
  if (!on_socket) return std::nullopt;
  const auto answer = request(session, [](OrvClient& c) { return c.local_status(); });
  if (answer.status == kNotListedStatus) return std::nullopt;
  if (answer.status != 200) {
    session.fail(
        std::runtime_error("the local status route answered " + std::to_string(answer.status)));
  }
  if (auto document = parse_status(answer.body)) return document;
  session.fail(std::runtime_error("the local status route's answer is not readable"));
}

CommandResult create_command(DaemonSession& session, const std::string& module) {
  const auto answer = request(session, [&](OrvClient& c) { return c.crt_mod(module); });
  return explained(plain(answer), why_create_failed(answer));
}

namespace {

// The pids of the module's running scripts, as the status route shows them;
// nullopt from a daemon without the route. `waiting` gets the ids of the
// module's chains of restarts that wait to start it again.
std::optional<std::vector<long long>> running_scripts(DaemonSession& session,
                                                      const std::string& module,
                                                      std::vector<long long>* waiting = nullptr) {
  const StatusReading reading = read_status(session);
  if (!reading.document) return std::nullopt;
  std::vector<long long> running;
  for (const nlohmann::json& task : (*reading.document)["tasks"]) {
    if (task.value("module", "") == module && task.value("state", "") == "running") {
      running.push_back(task["pid"].get<long long>());
    }
  }
  // A daemon without chains has no such member.
  const auto chains = reading.document->find("chains");
  if (waiting == nullptr || chains == reading.document->end() || !chains->is_array()) {
    return running;
  }
  for (const nlohmann::json& chain : *chains) {
    if (chain.is_object() && chain.value("module", "") == module &&
        chain.value("state", "") == "waiting" && chain.contains("id")) {
      waiting->push_back(chain["id"].get<long long>());
    }
  }
  return running;
}

std::string pids_text(const std::vector<long long>& pids) {
  std::string text;
  for (const long long pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
  return text;
}

CommandResult refusal_naming(const std::string& error, const char* member,
                             const std::vector<long long>& pids) {
  CommandResult result = refusal(kStillRunningStatus, error);
  result.json[member] = pids;
  return result;
}

// Kills each of `pids` through the kill route; the first refusal, if any.
std::optional<CommandResult> kill_each(DaemonSession& session, const std::vector<long long>& pids) {
  for (const long long pid : pids) {
    const auto killed =
        request(session, [&](OrvClient& c) { return c.kill(static_cast<int>(pid)); });
    if (!answer_ok(killed)) return refused(killed);
  }
  return std::nullopt;
}

// How often a forced delete looks again for scripts started while it worked.
constexpr int kLateLooks = 3;

}  // namespace

CommandResult delete_command(DaemonSession& session, const std::string& module, bool kill_running) {
  // The daemon deletes the directory and leaves its scripts running, listed
  // under a module that no longer exists.
  // A chain that waits keeps the module running as much as a script that
  // runs; the daemon's deletion ends it.
  std::vector<long long> waiting;
  const std::optional<std::vector<long long>> running = running_scripts(session, module, &waiting);
  if (!running) {
    // Nothing says which listed ones still run, and the pid of one that
    // ended may be another script's by now: nothing is killed on a guess.
    const auto listed = request(session, [](OrvClient& c) { return c.list_mods(); });
    if (listed.status != 200) return refused(listed);
    std::vector<long long> pids;
    for (const ListedScript& script : parse_list(listed.body)) {
      if (script.module == module) pids.push_back(script.pid);
    }
    if (!pids.empty()) {
      return refusal_naming("the module " + module + " has listed scripts (pid " + pids_text(pids) +
                                ") and this daemon does not say which still run; nothing "
                                "deleted: kill those that do first (orvctl kill PID)" +
                                (kill_running ? ", which --force does not guess at here" : ""),
                            "listed", pids);
    }
  } else if (!running->empty() && !kill_running) {
    CommandResult refused = refusal_naming(
        "the module " + module + " has running scripts (pid " + pids_text(*running) + ")" +
            (waiting.empty() ? ""
                             : " and chains of restarts waiting to start it again (chain " +
                                   pids_text(waiting) + ")") +
            "; nothing deleted: kill them first, or delete --force, which does",
        "running", *running);
    if (!waiting.empty()) refused.json["waiting_chains"] = waiting;
    return refused;
  } else if (!waiting.empty() && !kill_running) {
    return refusal_naming("the module " + module +
                              " has chains of restarts waiting to start it again (chain " +
                              pids_text(waiting) +
                              "); nothing deleted: end them first (orvctl kill --chain ID), or "
                              "delete --force, which deletes and so ends them",
                          "waiting_chains", waiting);
  } else if (auto failed = kill_each(session, *running)) {
    return std::move(*failed);
  }
  const auto answer = request(session, [&](OrvClient& c) { return c.del_mod(module); });
  if (!answer_ok(answer) || !running) return explained(plain(answer), why_delete_failed(answer));
  // A start that came between the look and the deletion left a script of a
  // module that is gone: it is killed too, or named.
  for (int look = 0; look < kLateLooks; ++look) {
    const std::optional<std::vector<long long>> late = running_scripts(session, module);
    if (!late || late->empty()) return plain(answer);
    if (!kill_running) {
      return refusal_naming("the module " + module +
                                " is deleted, but scripts of it started "
                                "meanwhile still run (pid " +
                                pids_text(*late) + "): kill them with orvctl kill PID",
                            "running", *late);
    }
    if (auto failed = kill_each(session, *late)) return std::move(*failed);
  }
  const std::optional<std::vector<long long>> left = running_scripts(session, module);
  if (!left || left->empty()) return plain(answer);
  return refusal_naming("the module " + module +
                            " is deleted, but scripts of it are still "
                            "being started (pid " +
                            pids_text(*left) + " runs): kill them with orvctl kill PID",
                        "running", *left);
}

std::string module_name_problem(const std::string& name) {
  bool sendable = true;
  try {
    // Requests carry the name as JSON text, which must be UTF-8.
    (void)nlohmann::json(name).dump();
  } catch (const nlohmann::json::type_error&) {
    sendable = false;
  }
  if (sendable && Modules::is_mod_name(name)) return "";
  // DEL is no control character to JSON, but one to a terminal.
  std::string shown = json_text(name);
  for (std::size_t at; (at = shown.find('\x7f')) != std::string::npos;) {
    shown.replace(at, 1, "\\u007f");
  }
  return shown +
         " cannot be a module name: a module name is one directory name, not empty, . or .., "
         "without / and without control characters, in UTF-8";
}

}  // namespace vesk::ctl
