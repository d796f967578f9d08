#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ctl {

// orvctl's view of the status route, orvd's own addition to the protocol
// (service/status_report.h has the document). Like output.h, these shapes
// are shared with the browser console: extend them, do not change them.

// The opened status document when it has the shape orvctl reads: a "daemon"
// object, and "tasks" and "startup" arrays of objects with a numeric "pid"
// and string "command", "state" and "started". nullopt otherwise.
std::optional<nlohmann::json> parse_status(const std::string& text);

// "running", "exited 3", "killed by 9" for one child of the document.
std::string state_text(const nlohmann::json& child);
// "45s", "3m12s", "2h", "2h5m", "4d", "4d3h": the two largest units, the
// second left out when zero; a negative duration reads as "0s".
std::string short_duration(std::chrono::seconds duration);
// "2026-12-14T17:03:58Z", with or without a fraction of a second.
std::optional<std::chrono::system_clock::time_point> parse_utc(const std::string& text);
// "2026-12-14T17:03:58.123Z", the form the daemon reads and writes times in.
std::string utc_text(std::chrono::system_clock::time_point time);
// "30s", "15m", "1h", "2d", "1h30m", "2d12h": whole numbers of days, hours,
// minutes and seconds, each unit at most once and larger units first.
// nullopt for any other text, and for a total beyond any clock's range.
std::optional<std::chrono::seconds> parse_duration(std::string_view text);

// What the document shows of one pid among the started scripts: the start
// times of those that have ended (each names one of them for the forget
// route) and whether a running script has it.
struct TasksOfPid {
  std::vector<std::string> ended_started;
  bool running = false;
};
TasksOfPid tasks_of_pid(const nlohmann::json& status, long long pid);
// The time `age` before the daemon's "now", as utc_text writes it (never
// before 1970: nothing ended earlier); nullopt when the document has no
// readable "now". Judged by the daemon's clock, so that the two machines'
// clocks need not agree.
std::optional<std::string> ended_before_time(const nlohmann::json& status,
                                             std::chrono::seconds age);

// The list and procs shapes of output.h with five more members:
// "exit_status" (number or null), "signal" (number or null), "started"
// (string), "ended" (string or null), and for list "state" ("running" or
// "exited"). procs keeps its "state" ("Alive" or "Dead"). A child whose
// output the daemon keeps also has "output": {"bytes", "dropped", "open"}.
nlohmann::json list_json_of_status(const nlohmann::json& status);
nlohmann::json procs_json_of_status(const nlohmann::json& status);
// PID  MODULE  STATE  SINCE  COMMAND, and PID  STATE  SINCE  COMMAND. SINCE is
// how long a child has run, or how long ago it ended, by the daemon's clock.
std::string list_table_of_status(const nlohmann::json& status);
std::string procs_table_of_status(const nlohmann::json& status);

// {"version", "pid", "started", "now", "address", "subsystem" (the daemon's
// section as it came), "uptime_seconds": number,
//  "tasks": {"running": n, "exited": n}, "startup": {"running": n, "exited": n}}
nlohmann::json status_json(const nlohmann::json& status);
// The same for people, one "name  value" line each.
std::string status_table(const nlohmann::json& status);

}  // namespace vesk::ctl
