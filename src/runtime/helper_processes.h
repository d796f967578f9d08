#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "runtime/unique_fd.h"

namespace vesk {

// The helper processes (ssh) that orvctl started and must not outlive it, and
// the private directories they use. A directory is registered in the same
// step that creates it, and a process in the same step that forks it, so an
// ending of orvctl cannot fall between the two and leave either behind. A
// file or socket in such a directory is made under the same lock
// (make_in_dir), since one made while end_all() empties the directory would
// keep it from being removed.
//
// end_all() is the last cleanup before orvctl exits (on a signal, an uncaught
// error or a failed output). Once it began, a thread that calls any other
// member waits for the exit instead of returning: worker threads still
// setting up targets start no new ssh behind its back, and threads whose ssh
// it ended do not go on to report that as their target's failure.
class HelperProcesses {
 public:
  // The one registry of the process. It is never destroyed, so a signal that
  // arrives while main() returns still finds it.
  static HelperProcesses& instance();

  // mkdtemp(`pattern`) and registers the directory; throws runtime_error
  // when it cannot be made.
  std::string make_dir(std::string pattern);
  // Creates the new file `path` (mode 0600, close-on-exec) for writing;
  // an invalid fd when it cannot, with errno set.
  UniqueFd create_file(const std::string& path);
  // Runs `make_fn`, which makes something in a registered directory (a
  // file, a bound socket), under the lock that end_all() takes to begin: what
  // it makes is there before the cleanup empties the directory, or is never
  // made. Made outside the lock, it could appear after the cleanup has listed
  // the directory and keep it from being removed.
  template <typename MakeFn>
  auto make_in_dir(MakeFn make_fn);
  // Removes the directory with its contents and forgets it.
  void remove_dir(const std::string& dir);

  // Runs `start_fn` (which forks and returns the child's pid, or -1) and
  // registers the pid, under one lock.
  template <typename StartFn>
  pid_t start(StartFn start_fn);
  // Forgets `pid`: the caller now ends and reaps it. Until then a cleanup
  // may signal it, so the caller must not reap it before (waitid's WNOWAIT
  // can watch for its exit), lest the pid be reused.
  void release(pid_t pid);

  // Ends (helper_ending_signal(), then SIGKILL after a short grace) and reaps every
  // registered process and removes every registered directory. A second
  // call, from any thread, waits until the first one has finished and
  // returns false; the call that did the work returns true.
  bool end_all();

 private:
  HelperProcesses() = default;
  // With `lock` held: returns while end_all() has not begun, else releases
  // the lock and waits for the process to exit.
  void wait_for_exit_once_ending(std::unique_lock<std::mutex>& lock);

  enum class State { kRunning, kEnding, kEnded };

  std::mutex mutex_;  // guards state_, processes_ and dirs_
  std::condition_variable ended_;
  State state_ = State::kRunning;
  std::set<pid_t> processes_;
  std::set<std::string> dirs_;
};

// Blocks those of SIGINT, SIGTERM, SIGHUP and SIGQUIT that were not ignored
// at start (a shell's background job, nohup) in the calling thread and in
// every thread it creates afterwards, and starts a thread that waits for them
// and then runs HelperProcesses::end_all() and exits with 128 + the signal
// number. An ignored one stays ignored, in orvctl and in the helpers it
// starts, which inherit the disposition. Call it early, before any other
// thread exists; later calls do nothing. Children must unblock the signals
// themselves (the SSH forward does) since the mask is inherited across exec.
void install_interrupt_cleanup();

// The signal that asks a helper to end: SIGTERM, unless orvctl was started
// with SIGTERM ignored, which its helpers inherit and ssh keeps, so that only
// SIGKILL ends them. Async-signal-safe.
int helper_ending_signal();

// For an ending of orvctl that does not come from a signal: runs
// HelperProcesses::end_all(). When a signal's cleanup is already running, it
// never returns, so that the signal's exit status wins and exiting does not
// cut that cleanup short.
void finish_cleanup();

// finish_cleanup(), then exits with `status` at once (_exit after flushing
// stdio): for endings while other threads may still run.
[[noreturn]] void exit_after_cleanup(int status);

// Sends helper_ending_signal(), waits up to `grace_ms` for the exit, then
// SIGKILL; always reaps.
void end_and_reap(pid_t pid, int grace_ms);

template <typename MakeFn>
auto HelperProcesses::make_in_dir(MakeFn make_fn) {
  std::unique_lock lock(mutex_);
  wait_for_exit_once_ending(lock);
  return make_fn();
}

template <typename StartFn>
pid_t HelperProcesses::start(StartFn start_fn) {
  std::unique_lock lock(mutex_);
  wait_for_exit_once_ending(lock);
  const pid_t pid = start_fn();
  if (pid > 0) processes_.insert(pid);
  return pid;
}

}  // namespace vesk
