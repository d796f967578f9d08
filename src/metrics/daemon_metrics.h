#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ctl/daemon_session.h"
#include "ctl/target.h"
#include "metrics/exposition.h"

namespace vesk::metrics {

// What one look at one daemon found, for its metrics.
struct DaemonReading {
  // The target as orvctl names it: the `daemon` label.
  std::string daemon;
  // The session was made (the daemon answered and the key fits) and the
  // daemon answered the status route.
  bool up = false;
  // The status document; none from a daemon without the route, which shows
  // only as up.
  std::optional<nlohmann::json> status;
  // How long the look took, connecting included.
  std::chrono::duration<double> took{};
  // Why the daemon is not up, for the log; never in the metrics, so that a
  // changing message makes no new series.
  std::string error;
};

// Reads the status document through `session`: unsealed where the daemon
// serves it on its socket, else sealed, fetching the session key when the
// session has none yet; throws ctl::TargetError. `took` is left to the
// caller, who knows when connecting began.
DaemonReading read_daemon(ctl::DaemonSession& session);
// A session for read_daemon: the session key is fetched only if needed.
std::unique_ptr<ctl::DaemonSession> reading_session(const ctl::Target& target,
                                                    const ctl::SessionSettings& settings);
// Opens a session of its own and reads it: never throws for the daemon's
// failure, which comes back as a reading that is not up.
DaemonReading read_target(const ctl::Target& target, const ctl::SessionSettings& settings);
// A reading that is not up, for a daemon that failed or was not reached in
// time.
DaemonReading down_reading(std::string daemon, std::string error,
                           std::chrono::duration<double> took);

// The families for these daemons, in a fixed order: the daemons' own
// (orvd_up, orvd_build_info, orvd_start_time_seconds, orvd_scripts,
// orvd_startup_processes, orvd_scrape_duration_seconds), then those of
// their modules, then those of the scripts' kept output (bytes and dropped
// bytes per module, memory held and the budget), then those of the chains
// of restarts (chains by module and state, restarts and chains that gave
// up). No pid ever becomes a label: pids are unbounded.
std::vector<Family> families_of(const std::vector<DaemonReading>& readings);

// The exposition text for these daemons.
std::string metrics_text(const std::vector<DaemonReading>& readings);

}  // namespace vesk::metrics
