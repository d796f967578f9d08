#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/commands.h"
#include "ctl/daemon_session.h"
#include "ctl/fan_out.h"
#include "ctl/output_page.h"
#include "ctl/report.h"
#include "ctl/target.h"

namespace vesk::ctl {

// What `orvctl logs` is to show of a script's output.
struct LogsOptions {
  // A pid (digits only), or a module: its latest script whose output is kept.
  // Digits that name no script with output kept name a module when one of
  // that name has some.
  std::string script;
  // Whether digits may name a pid: not with several targets, where a pid
  // names a script on one host only and digits are a module's name.
  bool pids = true;
  bool follow = false;
  // Only the last this many lines of what is kept.
  std::optional<std::size_t> lines;
  // Only what was read at or after this moment, by the daemon's clock:
  // `since_age` before its "now", or the time `since` ("2026-12-14T17:03:58Z").
  std::optional<std::chrono::seconds> since_age;
  std::optional<std::chrono::system_clock::time_point> since;
  // Both streams when neither is set.
  bool only_stdout = false;
  bool only_stderr = false;
  // How long a follower waits before asking again when nothing came: what
  // following costs the daemon, an answered request this often per script
  // followed, and how late a line may show.
  std::chrono::milliseconds poll_interval{250};
};

// Where the output goes. Targets' threads call it at once: each kind
// serialises itself.
class LogsSink {
 public:
  virtual ~LogsSink() = default;
  virtual void chunk(const Target& target, const KeptScript& script, const OutputChunk& chunk) = 0;
  // `count` bytes from offset `at` on were no longer kept when asked for.
  virtual void gap(const Target& target, const KeptScript& script, std::uint64_t at,
                   std::uint64_t count) = 0;
  // What came so far is to be seen now.
  virtual void flush() = 0;
  // Nothing more comes from this target.
  virtual void end(const Target& target, const KeptScript& script) = 0;
  // A script of a chain of restarts: {"chain": ID, "pid", "started"} before
  // each child's output, {"chain": ID, "state", "restarts", "last_exit"} once
  // the chain no longer runs or waits.
  virtual void chain(const Target& target, const KeptScript& script,
                     const nlohmann::json& event) = 0;
  // The output can take nothing more (a reader that went away, as in
  // `orvctl logs -f web | head`): following ends.
  virtual bool broken() = 0;
};

// One target, for people: the bytes exactly as the script wrote them on
// `out`, and notes of dropped bytes and of a chain's children on `err`.
std::unique_ptr<LogsSink> raw_logs_sink(std::ostream& out, std::ostream& err);
// Several targets, for people: each line on `out` after its daemon's label
// and ": ", whole lines only (a line's end waits for its newline, or the end,
// or its first kLabelledLineMax bytes go as a line of their own), control
// characters shown escaped so that none can move the cursor over a label;
// notes of dropped bytes on `err`.
std::unique_ptr<LogsSink> labelled_logs_sink(std::ostream& out, std::ostream& err);
inline constexpr std::size_t kLabelledLineMax = 64 * 1024;
// What labelled_logs_sink shows of a line's bytes: tab as it is; every other
// C0 control character, DEL and the C1 controls (U+0080 to U+009F) as \xHH
// or \u00HH.
std::string visible(std::string_view bytes);
// `--json`: one object a line for each chunk (output_page.h's chunk_json,
// with "daemon" for several targets), for each gap ({"pid", "started",
// "offset", "dropped"}) and for each event of a chain (LogsSink::chain).
std::unique_ptr<LogsSink> json_logs_sink(std::ostream& out, Grouping grouping);

// Finds the script, writes what is kept of its output (filtered as asked)
// into `sink`, and with `follow` goes on until the script's output has
// ended: the script and whatever it started holding its pipes are gone.
// A script that a chain of restarts started: for a module, the output of
// each of the chain's children still listed, oldest first (-n counting
// across them); with `follow`, each later child's as it starts, until the
// chain no longer runs or waits.
// Refused (status 404) when no output is kept for it, with the reason: the
// script was started without capture, or forgotten, or the daemon keeps
// none. Throws TargetError.
CommandResult logs_command(DaemonSession& session, const LogsOptions& options, LogsSink& sink);

// One read of the output route, for the browser console: {"pid",
// "started", "module", "state", "open", "listed", "bytes", "dropped",
// "from", "next", "now", "chunks": [chunk_json...]}, every chunk with its
// "base64", or the refusal.
CommandResult output_command(DaemonSession& session, long long pid, const std::string& started,
                             std::uint64_t from);

// "chain 1: pid 4180 started 2026-12-14T17:03:58.123Z", or "chain 1 gave
// up after 4 restarts (the last exited 1)": a chain event for people.
std::string chain_event_text(const nlohmann::json& event);

// The last `count` lines of `chunks`, a trailing line without newline
// counted as one.
std::vector<OutputChunk> last_lines(std::vector<OutputChunk> chunks, std::size_t count);

// Runs `orvctl logs` on every target at once (each follower on a thread of
// its own), refusals and failures on `err` ("orvctl: " first, with the
// daemon's label for several), the summary line for several; returns the
// exit status.
int run_logs(const std::vector<Target>& targets, const SessionSettings& settings,
             const LogsOptions& options, OutputFormat format, std::ostream& out, std::ostream& err);

}  // namespace vesk::ctl
