#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vesk {

// Reaps children that end by themselves soon after they end. The daemon
// installs no SIGCHLD handling, so without it an ended script stays a zombie,
// holding its pid, until someone happens to test or kill its task.
//
// Each child has exactly one owner (a process task or a record of the process
// list), and only the owner's running test may reap it: that test is how
// Boost.Process learns the exit, and a reap behind its back would make it
// report the child wrongly later. So this thread reaps nothing itself. Every
// period it peeks whether any child of the process has ended, without reaping
// (waitid with WNOWAIT), and only then calls `sweep`, which runs the owners'
// running tests under the locks that guard them. While no child ends, a
// period costs one system call, whatever the number of children.
class ChildReaper {
 public:
  static constexpr std::chrono::milliseconds kDefaultPeriod{250};

  // `sweep` runs on the reaper's thread; exceptions it raises are dropped
  // (the next period tries again).
  explicit ChildReaper(std::function<void()> sweep,
                       std::chrono::milliseconds period = kDefaultPeriod);
  // Stops the thread.
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Starts the thread. Does nothing when it runs already or after stop().
  void start();
  // Wakes the thread and joins it; it ends at once unless a sweep is under
  // way, which it finishes first. Idempotent; must not be called from
  // `sweep`.
  void stop();

 private:
  void run();
  // True when some child of this process has ended and awaits reaping.
  static bool some_child_ended();

  const std::function<void()> sweep_;
  const std::chrono::milliseconds period_;
  // Guards stopping_ and thread_; never held while sweep_ runs.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vesk
