#pragma once

#include <boost/process/child.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "process/captured_output.h"
#include "process/exit_record.h"
#include "process/task_pool.h"

namespace vesk {

// The children the service launches itself (the start-up script), each with
// the command line it was launched from. Safe to use from several threads.
class ProcessList final : public TaskPool_Interf {
 public:
  struct SubProcess {
    boost::process::child child;
    std::string command_line;
    ExitRecord exit_record;
    // The sink's claim on its output, when it is captured.
    std::unique_ptr<OutputClaim> output_claim;
  };

  // One record as the status report shows it.
  struct Snapshot {
    int pid = 0;
    std::string command_line;
    ExitRecord exit_record;
    // The sink's id of its output (OutputClaim::id()); 0 when not captured.
    std::uint64_t output_id = 0;
  };

  ProcessList() = default;
  // Kills and reaps every child that still runs.
  ~ProcessList();
  ProcessList(const ProcessList&) = delete;
  ProcessList& operator=(const ProcessList&) = delete;

  // Launches the program `name` (a path, or a bare name looked up in PATH)
  // with `args`, each passed unchanged as one argument, without a shell. The
  // record's command line is `name` and `args` joined by single blanks; it is
  // logged before the launch, so a failed launch is logged too. Launch errors
  // propagate and add nothing. With a `sink`, the child's standard output
  // and error are pipes handed to it (see ProcessTask::Output::Capture);
  // otherwise they are the daemon's.
  void execute(std::string name, std::vector<std::string> args, const OutputSink& sink = nullptr);
  // One "pid\tAlive|Dead\tcommand line" line per record, oldest first, joined
  // by "\n". Reaps children that have ended; their records stay.
  std::string print();
  // Removes the records whose children no longer run, and forgets what
  // their sinks keep of their output.
  void check_and_clear() override;
  // Kills every child that still runs, all of them first, then reaps them
  // and removes all records. A child that does not end within half a second
  // of its kill is left unreaped. A failed kill raises "terminate error"
  // after the others are reaped; the records then stay.
  void CloseAll() override;
  // Runs the running test on every record, so that children that have ended
  // are reaped now; their records stay, shown as dead, until cleared.
  // Raises "running error" as print() does.
  void reap_ended();
  // Every record, oldest first, after its running test (like print()).
  std::vector<Snapshot> snapshot();

 private:
  // CloseAll() without the lock and the throw.
  std::error_code close_children() noexcept;
  // The running test, noting the end in the record when it has ended.
  static bool still_running(SubProcess& record);

  std::list<SubProcess> sub_processes_;
  // Guards sub_processes_; held across launches and blocking waits.
  std::mutex mutex_;
};

}  // namespace vesk
