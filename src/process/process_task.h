#pragma once

#include <boost/process/child.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/captured_output.h"
#include "process/exit_record.h"
#include "process/restart_chain.h"
#include "process/task.h"

namespace vesk {

// One command run as a supervised child: launched without a shell, tested for
// liveness, killed with SIGKILL. Calls on one task must not overlap.
class ProcessTask final : public ITask {
 public:
  // Capture: standard output and error on pipes of their own, handed to the
  // sink at each start.
  enum class Output { Inherit, Discard, Capture };

  // `program` is a path, or a bare name looked up in PATH at each start.
  // `command_text` is only shown in listings; it takes no part in the launch.
  // `sink` is required with Output::Capture and unused otherwise.
  ProcessTask(std::string command_text, std::string program, std::vector<std::string> args,
              Output output, OutputSink sink = nullptr);
  // Kills and reaps a child that still runs.
  ~ProcessTask();
  ProcessTask(const ProcessTask&) = delete;
  ProcessTask& operator=(const ProcessTask&) = delete;

  // Raises std::runtime_error "Already Running" while the child runs, and
  // boost::process::process_error ("execve failed: ...") when the launch fails;
  // either way the current handle is kept. A captured child whose pipes the
  // sink refuses is killed and reaped, and the sink's error raised.
  void start() override;
  // Kills and reaps the child if it runs, then drops the handle; ends the
  // task's chain.
  void stop() override;
  // Reaps the child as a side effect once it has ended, and tells the
  // task's chain of that end (once).
  bool isRunning() override;

  // stop() in two halves, for callers that must not wait under a lock: sends
  // SIGKILL to the child if it runs and hands its handle over, to be reaped by
  // the caller (reap(), child_termination.h). Returns no handle when the child
  // has ended, whose end is then noted (and observed) first. The task is idle
  // afterwards, unless the kill raises "terminate error", which keeps the
  // handle in the task.
  std::optional<boost::process::child> kill_and_release();
  // Hands the current handle over as it is, running or not; the task is idle
  // afterwards.
  std::optional<boost::process::child> release();

  // Pid of the most recently started child; -1 before a start and after stop().
  int pid() const;
  const std::string& command_text() const { return command_text_; }
  const std::vector<std::string>& args() const { return args_; }
  // When the current child started and, once a running test or stop() has
  // seen it end, when and how; a default record before the first start.
  const ExitRecord& exit_record() const { return exit_record_; }
  // The sink's claim on the current child's output; null when the task does
  // not capture or has not started.
  OutputClaim* output_claim() const { return output_claim_.get(); }

  // The chain of restarts this task's child belongs to, told when the
  // child ends by itself; its owner starts the next child in a task of its
  // own. Set before the start. Null for a task that is not restarted.
  void join_chain(std::shared_ptr<RestartChain> chain) { chain_ = std::move(chain); }
  RestartChain* chain() const { return chain_.get(); }
  const std::shared_ptr<RestartChain>& shared_chain() const { return chain_; }

  // Called once per child, by the running test or stop() that first sees it
  // end, with the record filled in; it runs on that caller's thread, under
  // whatever lock the caller holds for the task.
  using EndObserver = std::function<void(const ProcessTask&)>;
  void observe_ends(EndObserver observer) { end_observer_ = std::move(observer); }

 private:
  boost::process::child launch(CapturedPipes& pipes) const;
  void note_end(int wait_status);

  std::optional<boost::process::child> child_;
  std::string command_text_;
  std::string program_;
  std::vector<std::string> args_;
  Output output_;
  OutputSink sink_;
  ExitRecord exit_record_;
  std::unique_ptr<OutputClaim> output_claim_;
  std::shared_ptr<RestartChain> chain_;
  EndObserver end_observer_;
};

}  // namespace vesk
