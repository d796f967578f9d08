#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <thread>
#include <vector>

#include "ctl/fan_out.h"

namespace vesk::ctl {

enum class OutputFormat { kHuman, kJson };
// One target prints its result as it is; several are grouped per target.
enum class Grouping { kOneTarget, kPerTarget };

// The `--json` document of a run: the one target's value, or an array of
// {"daemon", "result"} / {"daemon", "error"} objects (output.h). With one
// target that failed there is no value: null.
nlohmann::json outcomes_json(const std::vector<TargetOutcome>& outcomes, Grouping grouping);

// Writes a run's output: results on `out`, and refusals and failures on
// `err` (one line each, "orvctl: " first, and a line that explains a
// protocol's refusal), or with several targets in their target's section on
// `out`, then the summary line on `err`; returns the exit status (0, 1, 2).
// RunReport, all at once.
int report(const std::vector<TargetOutcome>& outcomes, OutputFormat format, Grouping grouping,
           std::ostream& out, std::ostream& err);

// "orvctl: N daemons: D done, R refused, U unreachable\n".
std::string summary_line(const std::vector<TargetOutcome>& outcomes);
// `text` with a line end, unless it has one.
std::string line_of(const std::string& text);

enum class Progress { kHidden, kShown };

// A run's output, written while the run goes on. For people, each target's
// section is printed the moment its outcome is in (add), so with several
// targets the sections come in the order the daemons answered, each under its
// "==> TARGET <==" heading; the `--json` document keeps the targets' order and
// is printed by finish(). With several targets finish() ends with one line on
// `err`:
//   orvctl: N daemons: D done, R refused, U unreachable
// (U counts every target that failed, whatever the reason). With
// Progress::kShown (for a terminal on `err`), a run that lasts over a second
// shows "orvctl: K/N daemons done" on `err`, redrawn in place and erased
// before anything else is written and at the end.
class RunReport {
 public:
  RunReport(OutputFormat format, Grouping grouping, std::size_t total, std::ostream& out,
            std::ostream& err, Progress progress = Progress::kHidden);
  ~RunReport();
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // One target's outcome; safe to call from several threads at once.
  void add(const TargetOutcome& outcome);
  // After the run, with every outcome in target order; returns the exit status.
  int finish(const std::vector<TargetOutcome>& outcomes);
  // Whether the progress line is on `err` right now.
  bool showing_progress();

 private:
  void draw_progress_locked();
  void erase_progress_locked();
  void stop_progress();

  const OutputFormat format_;
  const Grouping grouping_;
  const std::size_t total_;
  std::ostream& out_;
  std::ostream& err_;
  // Guards the streams and the members below.
  std::mutex mutex_;
  std::size_t done_ = 0;
  bool printed_section_ = false;
  std::size_t progress_width_ = 0;  // of the progress line on screen; 0 = none
  std::condition_variable_any progress_wakeup_;
  std::jthread progress_thread_;  // last: it uses the members above
};

}  // namespace vesk::ctl
