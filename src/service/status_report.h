#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "process/exit_record.h"
#include "service/module_counts.h"

namespace vesk::Http {

// The answer of the status route, this implementation's addition to the
// protocol: one JSON document, sealed like list_mods.
//
// {"daemon": {"version", "pid", "started", "now", "address", "subsystem"},
//  "tasks": [CHILD, ...], "startup": [CHILD, ...], "counters": [COUNT, ...]}
// CHILD: {"pid", "module", "command", "state": "running" | "exited",
//         "exit_status" (only after an exit), "signal" (only after a signal),
//         "started", "ended" (null while running)}
// COUNT: {"module", "starts", "last_started" (null before the first),
//         "ends": {"exit_zero", "exit_nonzero", "signal", "operator_kill"},
//         "last_end": {"ended", "exit_status" | "signal"} or null}
//   what the daemon has counted of a module since it started, until it was
//   deleted (ModuleCounts), in the order of the module names' bytes.
// Times are UTC, RFC 3339 with milliseconds: "2026-12-14T17:03:58.123Z".
// "address" is the URL the daemon logs ("http://HOST:PORT"); "now" is the
// daemon's clock, so that a reader can compute ages without trusting its own.
// Text that is not UTF-8 (paths) is written with U+FFFD in place of the
// invalid bytes.
// A captured child has "output": {"bytes", "dropped", "open"}; the document
// then ends with "output": the store's totals (orv_output.cpp writes them).
// A task that a chain of restarts started has "chain": its id, last; the
// document then ends with "chains" and "chain_counters" (orv_restarts.cpp).

// What the store keeps of a captured child's output.
struct OutputFacts {
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  bool open = false;
};

struct DaemonFacts {
  std::string version;
  int pid = 0;
  ExitRecord::Clock::time_point started;
  std::string address;
  std::string subsystem;
};

// Writes the document child by child, so that the daemon can write its tasks
// straight from where it keeps them, under its lock, instead of copying
// thousands of them out first. Every task comes before every startup child,
// and every startup child before every module's counts; `expected_bytes`
// sizes the text once (see size_hint).
class StatusWriter {
 public:
  StatusWriter(const DaemonFacts& daemon, ExitRecord::Clock::time_point now,
               std::size_t expected_bytes);
  // `chain`: the id of the chain of restarts the task belongs to, 0 for none.
  void add_task(int pid, std::string_view module, std::string_view command,
                const ExitRecord& record, const OutputFacts* output = nullptr,
                std::uint64_t chain = 0);
  void add_startup(int pid, std::string_view module, std::string_view command,
                   const ExitRecord& record, const OutputFacts* output = nullptr);
  void add_counts(std::string_view module, const ModuleCount& count);
  // A JSON object written after "counters", as the member "output".
  void set_output_totals(std::string object) { output_totals_ = std::move(object); }
  // A member written after "output", in the order added; `json` is its value's text.
  void add_member(std::string_view name, std::string_view json);
  std::string finish() &&;

  // Room for one child's entry: its texts and a frame large enough for the
  // member names, numbers and two times.
  static std::size_t size_hint(std::string_view module, std::string_view command);

 private:
  void add(int pid, std::string_view module, std::string_view command, const ExitRecord& record,
           const OutputFacts* output);

  // Opens the array of `section`, closing those before it.
  void enter(int section);
  // The comma before an entry that is not its array's first.
  void next_entry();

  std::string out_;
  std::string output_totals_;
  std::string members_;  // ",\"NAME\":VALUE" each
  int section_ = 0;      // 0 tasks, 1 startup, 2 counters
  bool first_in_array_ = true;
};

// "2026-12-14T17:03:58.123Z".
std::string rfc3339_utc(ExitRecord::Clock::time_point time);

// The module of a run-script path "…/MODULE/_run.sh"; "" for another path.
// The view points into `path`.
std::string_view module_of_run_script(std::string_view path);

}  // namespace vesk::Http
