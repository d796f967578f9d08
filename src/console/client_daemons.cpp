/*
 * Turns list, process and change requests into calls on one OrvClient per daemon and shapes the
 * answers as JSON. The public methods pick the daemons and hand ask() a small function, which it
 * runs under the daemon's lock once a session exists. Text answers are parsed into rows, and
 * refusals become an object with ok set to false. An exception becomes that daemon's error entry,
 * so the other daemons' entries are unaffected.
 */
#include "console/client_daemons.h"

#include <stdexcept>

namespace vesk::console {

namespace {

using client::OrvClient;
using nlohmann::json;

json refused(const OrvClient::Answer& answer) {
  return {{"ok", false}, {"status", answer.status}, {"error", answer.body}};
}

// "<pid> <command>\n" per task with an empty line between two tasks; the
// module is the directory that holds the run script.
json task_rows(const std::string& text) {
  json rows = json::array();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t blank = line.find(' ');
    if (line.empty() || blank == std::string::npos) continue;
    const std::string command = line.substr(blank + 1);
    std::string module;
    const std::size_t script = command.find("/_run.sh");
    if (script != std::string::npos) {
      // For "/srv/web/_run.sh", script is 8 and slash is 4, so the module is the 3 characters from
      // position 5, "web". With no earlier slash, npos + 1 wraps to 0 and the module starts at the
      // command's first character.
      const std::size_t slash = command.rfind('/', script - 1);
      module = command.substr(slash + 1, script - slash - 1);
    }
    rows.push_back(
        {{"pid", std::stoi(line.substr(0, blank))}, {"module", module}, {"command", command}});
  }
  return rows;
}

// "<pid>\t<Alive|Dead>\t<command>" per line.
json proc_rows(const std::string& text) {
  json rows = json::array();
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const std::size_t tab1 = line.find('\t');
    // Without a first tab, tab1 + 1 wraps to 0; this search then finds no tab either, and the line
    // is skipped.
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) continue;
    rows.push_back({{"pid", std::stoi(line.substr(0, tab1))},
                    {"state", line.substr(tab1 + 1, tab2 - tab1 - 1)},
                    {"command", line.substr(tab2 + 1)}});
  }
  return rows;
}

json sealed(const OrvClient::Answer& answer, json (*rows)(const std::string&)) {
  return answer.status == 200 ? rows(answer.body) : refused(answer);
}

json plain(const OrvClient::Answer& answer) {
  if (answer.status == 200 && answer.body == "OK") return {{"ok", true}};
  return refused(answer);
}

json do_list(OrvClient& c, const ChangeRequest&) {
  return sealed(c.list_mods(), task_rows);
}
json do_procs(OrvClient& c, const ChangeRequest&) {
  return sealed(c.get_list(), proc_rows);
}

json do_change(OrvClient& c, const ChangeRequest& r) {
  switch (r.change) {
    case Change::kStart:
      return plain(c.start(r.module));
    case Change::kKill:
      return plain(c.kill(r.pid));
    case Change::kClear:
      return plain(c.clear());
    case Change::kCreate:
      return plain(c.crt_mod(r.module));
    case Change::kDelete:
      return plain(c.del_mod(r.module));
  }
  throw std::invalid_argument("unknown change");
}

}  // namespace

ClientDaemons::ClientDaemons(std::vector<Target> targets, std::string private_key_path)
    : private_key_path_(std::move(private_key_path)) {
  for (Target& target : targets) {
    // Each Daemon sits behind a pointer because its mutex cannot be moved when the vector grows.
    // Nothing connects yet; ask() does that.
    daemons_.push_back(std::make_unique<Daemon>());
    daemons_.back()->target = std::move(target);
  }
}

ClientDaemons::~ClientDaemons() = default;

json ClientDaemons::ask(Daemon& daemon, Call call, const ChangeRequest& request) {
  std::lock_guard lock(daemon.mutex);
  try {
    if (!daemon.client) {
      auto fresh =
          std::make_unique<OrvClient>(daemon.target.host, daemon.target.port, private_key_path_);
      // The client is stored only after its handshake has succeeded, so a stored client has a
      // session.
      fresh->handshake();
      daemon.client = std::move(fresh);
    }
    return {{"daemon", daemon.target.name}, {"result", call(*daemon.client, request)}};
  } catch (const std::exception& e) {
    // Whatever was thrown, the next ask() begins with a new handshake. A refusal is returned, not
    // thrown, and keeps the session.
    daemon.client.reset();
    return {{"daemon", daemon.target.name}, {"error", e.what()}};
  }
}

json ClientDaemons::ask_all(Call call) {
  json entries = json::array();
  // Only fills the parameter: do_list and do_procs ignore the request.
  const ChangeRequest none{Change::kClear, "", "", 0};
  // Daemons are asked one after another, so a slow one delays those behind it; the entries keep
  // the order of the targets.
  for (auto& daemon : daemons_) entries.push_back(ask(*daemon, call, none));
  return entries;
}

json ClientDaemons::list() {
  return ask_all(do_list);
}
json ClientDaemons::procs() {
  return ask_all(do_procs);
}

json ClientDaemons::change(const ChangeRequest& request) {
  for (auto& daemon : daemons_) {
    if (daemon->target.name == request.daemon) return ask(*daemon, do_change, request);
  }
  // Thrown outside ask(), so it reaches the caller instead of becoming an error entry.
  throw std::invalid_argument("no daemon named '" + request.daemon + "'");
}

}  // namespace vesk::console
