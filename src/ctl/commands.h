#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "ctl/daemon_session.h"

namespace vesk::ctl {

// How one daemon's part of a command ended; orvctl exits with the worst.
enum class Verdict { kDone = 0, kRefused = 1, kFailed = 2 };

// One daemon's answer to one command, ready for both kinds of output.
struct CommandResult {
  Verdict verdict = Verdict::kDone;
  // The one-target `--json` value (output.h shapes).
  nlohmann::json json;
  // For people: the table or "OK\n" on standard output (kDone), or the
  // daemon's refusal text for standard error (kRefused).
  std::string text;
  // For a refusal whose text is the protocol's and says little to a person:
  // what it means and its likely causes, in one line. Also the "explanation"
  // member of `json`.
  std::string explanation = {};
  // Whether a refusal's text is orvctl's own, said with "orvctl: " as its
  // other messages are, rather than the daemon's answer as it came.
  bool own_text = false;
};

// One command against one connected daemon. Throws TargetError when the
// daemon cannot be reached or the protocol fails midway.
using Command = std::function<CommandResult(DaemonSession&)>;

// One call of the session's client; a failure to reach the daemon becomes
// a TargetError (DaemonSession::fail).
client::OrvClient::Answer request(
    DaemonSession& session,
    const std::function<client::OrvClient::Answer(client::OrvClient&)>& call);
// {"ok": false, ...} for people and programs, from an answer that is not 200.
CommandResult refused(const client::OrvClient::Answer& answer);

// One function per command; the browser console calls the same ones.
// list and procs read the status route when the daemon has it (STATE and
// SINCE, and the times in JSON); otherwise, silently, list_mods and get_list.
CommandResult list_command(DaemonSession& session);
CommandResult procs_command(DaemonSession& session);
// The daemon's own section of the status route and its counts of children;
// refused (status 404) by a daemon without the route.
CommandResult status_command(DaemonSession& session);
// list, procs and status together, from one reading of the status route
// when the daemon has it: what the console shows of a daemon at each
// refresh. An unreadable status document refuses only the status part.
struct Overview {
  CommandResult list;
  CommandResult procs;
  CommandResult status;
};
Overview overview_command(DaemonSession& session);
// Asks the daemon to keep the script's output unless told to discard it; a
// daemon that does not keep output (another implementation) ignores that.
// `restart`, when not null, is the start's "restart" member (restart_options.h).
CommandResult start_command(DaemonSession& session, const std::string& module,
                            client::OrvClient::Output output = client::OrvClient::Output::kKeep,
                            const nlohmann::json& restart = nullptr);
// Reads list_mods first: the daemon answers "OK" to a kill of any pid, so a
// pid it does not list is refused here (status 404) without sending the kill.
CommandResult kill_command(DaemonSession& session, int pid);
// Ends the chain of restarts with that id (status shows it), killing its
// child if one runs; refused (404) when no such chain runs or waits.
CommandResult kill_chain_command(DaemonSession& session, std::uint64_t chain);
CommandResult clear_command(DaemonSession& session);
// The forget route's commands. Each answers {"ok": true, "removed": N} and,
// for people, "removed N"; a daemon without the route (status 404 for the
// status route) is refused, as is a pid that no started script has (404).
// forget reads the status route and forgets, by pid and start time, every
// ended script with `pid`; a pid that only a running script has is refused
// (409) without a request to forget.
CommandResult forget_command(DaemonSession& session, int pid);
// The one ended script with that pid and start time, as the status route
// reports them: a script the kernel gave the same pid later is never hit (the
// daemon refuses a running one with 409).
CommandResult forget_started_command(DaemonSession& session, int pid, const std::string& started);
// Every ended script, or with `age` only those that ended longer ago than
// that by the daemon's clock (read from the status route first).
CommandResult prune_command(DaemonSession& session, std::optional<std::chrono::seconds> age);
// The opened status document, for monitoring; nullopt from a daemon without
// the route (status 404). Throws TargetError as every command does, and also
// for any other refusal or a document orvctl cannot read: a monitor has no
// older route to fall back on.
std::optional<nlohmann::json> status_document(DaemonSession& session);
// The same document from a daemon on a Unix socket (here, or through SSH),
// which serves it unsealed to whoever the socket lets in: no session key is
// needed. nullopt for a target on TCP and from a daemon without the route
// (status 404); throws TargetError as status_document does.
std::optional<nlohmann::json> local_status_document(DaemonSession& session);
CommandResult create_command(DaemonSession& session, const std::string& module);
// Refuses (409, naming the pids) while a script of the module runs, as the
// status route shows it, unless `kill_running`: they are then killed first;
// after the deletion, one started meanwhile is killed too, or named (409).
// From a daemon without the route, every listed script of the module is
// named and nothing deleted or killed, whatever `kill_running` says.
CommandResult delete_command(DaemonSession& session, const std::string& module,
                             bool kill_running = false);

// Why `name` cannot be a module name, in one line with the rule; empty when
// it can be one. orvctl asks no daemon about a name that cannot.
std::string module_name_problem(const std::string& name);

}  // namespace vesk::ctl
