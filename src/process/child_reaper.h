#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <thread>

#include "runtime/unique_fd.h"

namespace vesk {

// Reaps children that end by themselves soon after they end. Without it an
// ended script stays a zombie, holding its pid, until someone happens to test
// or kill its task.
//
// Each child has exactly one owner (a process task or a record of the process
// list), and only the owner's running test may reap it: that test is how
// Boost.Process learns the exit, and a reap behind its back would make it
// report the child wrongly later. So this thread reaps nothing itself. It
// sleeps on a signalfd for SIGCHLD and, each time a child has ended and is
// still unreaped (not already reaped by the route that killed it), calls
// `sweep`, which runs the owners' running tests under the locks that guard
// them. While no child ends the thread is never woken.
//
// SIGCHLD must be blocked in every thread of the process, for which
// take_child_signal() is called before any thread is created: a thread that
// has it unblocked, with the default disposition, makes the kernel discard
// the signals meant for the children it forks. Children start with an empty
// mask (see child_hygiene.h).
class ChildReaper {
 public:
  // `sweep` runs on the reaper's thread; exceptions it raises are dropped
  // (the next ended child tries again).
  // The name of the reaper's thread, as /proc/PID/task/TID/comm shows it.
  static constexpr const char* kThreadName = "child-reaper";

  explicit ChildReaper(std::function<void()> sweep);
  // Stops the thread.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Blocks SIGCHLD in the calling thread, and so in every thread it creates
  // later. Raises std::system_error.
  static void block_child_signal();
  // What the process does first: gives SIGCHLD its default disposition, then
  // blocks it as block_child_signal() does. A parent that ignores SIGCHLD
  // passes that on through exec, and then the kernel reaps every child
  // itself: no owner could ever learn how its child ended. Raises
  // std::system_error.
  static void take_child_signal();
  // A child of this process that has ended and is not reaped yet, left
  // unreaped for its owner: its pid, 0 when there is none, -1 when the kernel
  // cannot tell. Of several, the same one until it is reaped.
  static pid_t ended_child() noexcept;

  // Starts the thread. Does nothing when it runs already or after stop().
  // Raises std::system_error when the descriptors cannot be made.
  void start();
  // Wakes the thread and joins it; it ends at once unless a sweep is under
  // way, which it finishes first. Idempotent; must not be called from
  // `sweep`.
  void stop();

 private:
  void run();

  const std::function<void()> sweep_;
  // Guards stopping_, thread_ and the descriptors' creation.
  std::mutex mutex_;
  bool stopping_ = false;
  UniqueFd child_signals_;  // signalfd for SIGCHLD
  UniqueFd stop_event_;     // eventfd written by stop()
  std::thread thread_;
};

}  // namespace vesk
