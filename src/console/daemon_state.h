#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vesk::console {

// What the console last learnt from one daemon. Its worker refreshes it on
// its own, so that the page reads every daemon's state at once, however long
// another daemon takes to answer.
struct DaemonState {
  using Clock = std::chrono::system_clock;

  // The daemon's entries of the multi-target `orvctl --json` arrays for list
  // and procs ({"daemon", "result"} or {"daemon", "error"}); null before the
  // first refresh has ended.
  nlohmann::json list;
  nlohmann::json procs;
  // The daemon's entry for `orvctl --json status` (version, uptime_seconds,
  // and "now", the daemon's clock when it answered); a refusal from a daemon
  // without the status route. null before the first refresh has ended.
  nlohmann::json status;
  // The daemon's entry for `orvctl --json modules` (each module's digest and
  // last deploy); a refusal from a daemon without the route. null before the
  // first refresh has ended.
  nlohmann::json modules;
  // When the daemon last answered a refresh.
  std::optional<Clock::time_point> answered;
  // When the refreshes that the daemon has not answered began: set when a
  // refresh starts, cleared when one is answered. A daemon that accepts
  // connections and never replies shows only here until the time-out ends.
  std::optional<Clock::time_point> silent_since;
};

// {"daemon": LABEL, "list": entry|null, "procs": entry|null, "status": entry|null,
//  "modules": entry|null, "answered": ms|null, "silent_since": ms|null}, times in milliseconds
// since the Unix epoch.
nlohmann::json state_json(const std::string& daemon, const DaemonState& state);

// Milliseconds since the Unix epoch, as state_json writes times.
long long epoch_ms(DaemonState::Clock::time_point time);

}  // namespace vesk::console
