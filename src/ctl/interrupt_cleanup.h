#pragma once

#include <sys/types.h>

#include <string>

namespace vesk::ctl {

// The helper processes (ssh) that orvctl started and must not outlive it, with
// the private directory each one uses. A process is added right after it is
// started and removed once its owner has ended and reaped it.
//
// On SIGINT or SIGTERM (after install_interrupt_cleanup()) every registered
// process is ended and reaped and its directory removed before orvctl exits
// with 128 + the signal number.
class HelperProcesses {
 public:
  static HelperProcesses& instance();

  // Runs `start` (which forks and returns the child's pid) and registers the
  // pid under one lock, so that an interrupt cannot fall between the two.
  template <typename StartFn>
  pid_t start_registered(const std::string& dir, StartFn start);
  void remove(pid_t pid);
  // Ends (SIGTERM, then SIGKILL after a short grace) and reaps every
  // registered process and removes its directory.
  void end_all();

 private:
  void lock();
  void unlock();
  void add_locked(pid_t pid, const std::string& dir);
};

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// creates afterwards, and starts a thread that waits for them and then runs
// HelperProcesses::end_all() and exits. Call it early, before any
// other thread exists; later calls do nothing. Children must unblock the signals themselves (the
// SSH forward does) since the mask is inherited across exec.
void install_interrupt_cleanup();

// Sends SIGTERM, waits up to `grace_ms` for the exit, then SIGKILL; always reaps.
void end_and_reap(pid_t pid, int grace_ms);

template <typename StartFn>
pid_t HelperProcesses::start_registered(const std::string& dir, StartFn start) {
  lock();
  pid_t pid = -1;
  try {
    pid = start();
    if (pid > 0) add_locked(pid, dir);
  } catch (...) {
    unlock();
    throw;
  }
  unlock();
  return pid;
}

}  // namespace vesk::ctl
