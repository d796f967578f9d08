#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace vesk::console {

// What the page can ask the daemons to change.
// kForget forgets one ended script by its pid and start time, so that it can
// never hit a running script the kernel gave the same pid; kPrune forgets
// every ended script of the daemon.
enum class Change { kStart, kKill, kClear, kCreate, kDelete, kForget, kPrune };

struct ChangeRequest {
  Change change;
  std::string daemon;   // a target as the daemons' entries name it
  std::string module;   // start, create, delete
  int pid = 0;          // kill, forget
  std::string started;  // forget: the script's "started" as list reports it
  // kill: the chain of restarts to end instead of a pid, 0 for none.
  std::uint64_t chain = 0;
};

// One read of a script's kept output: from `from` on, the script named by
// its pid and start as list reports them.
struct OutputQuery {
  std::string daemon;
  long long pid = 0;
  std::string started;
  std::uint64_t from = 0;
};

// The daemons behind the console. The answers have the shapes `orvctl --json`
// prints for several targets: an array with one entry per daemon in target
// order, `{"daemon": TARGET, "result": ...}` or `{"daemon": TARGET, "error": ...}`.
//
// Called from the HTTP server's request threads, several at a time.
class Daemons {
 public:
  virtual ~Daemons() = default;

  // Ask every daemon and wait for all answers.
  virtual nlohmann::json list() = 0;
  virtual nlohmann::json procs() = 0;
  // What the page shows, at once, without waiting for any daemon:
  // {"now": ms, "daemons": [state_json(...), ...]} in target order, "now"
  // being the console's clock for judging the entries' times.
  virtual nlohmann::json state() = 0;
  // One entry for the daemon the request names, once that daemon's state
  // shows the change's effect; throws std::invalid_argument
  // when no target has that name.
  virtual nlohmann::json change(const ChangeRequest& request) = 0;
  // The entry of the daemon the query names, its result the output route's
  // read as orvctl logs sees it (ctl::output_command); throws
  // std::invalid_argument when no target has that name.
  virtual nlohmann::json output(const OutputQuery& query);
};

}  // namespace vesk::console
