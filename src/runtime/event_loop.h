#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/unique_fd.h"

struct epoll_event;

namespace vesk {

// One thread that waits on many descriptors (epoll, level-triggered) and on
// timers at once, and runs their handlers one after the other. Whatever
// would otherwise need a thread per descriptor or per timer waits here.
//
// Descriptors are watched and unwatched only on the loop's own thread (from
// a handler, or in a function given to post()); post() and call_at() may be
// called from any thread. Handlers must not block: they hold up every other
// descriptor and timer of the loop.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Handler = std::function<void(std::uint32_t events)>;
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  // `thread_name` is what /proc/PID/task/TID/comm shows (at most 15 bytes).
  explicit EventLoop(std::string thread_name);
  // stop(); what was posted and not run is destroyed without running.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the thread. Raises std::system_error when the descriptors or the
  // thread cannot be made. Does nothing when it runs already or after stop().
  void start();
  // Wakes the thread and joins it; a handler under way finishes first. From
  // then on nothing runs: post() and call_at() refuse. Idempotent; must not
  // be called from the loop's thread.
  void stop();

  // Loop thread only. Calls `handler` with the epoll events each time `fd`
  // is ready for `events` (EPOLLIN, ...; EPOLLERR and EPOLLHUP always count)
  // until unwatch(fd). Raises std::system_error when epoll refuses it.
  void watch(int fd, std::uint32_t events, Handler handler);
  // Loop thread only. After it, the handler of `fd` is not called again,
  // even for an event already collected; it may be called from that handler.
  void unwatch(int fd);
  // Loop thread only. Arms a watched descriptor again with `events`: after
  // an event of a watch with EPOLLONESHOT, nothing more comes until this.
  void rearm(int fd, std::uint32_t events);

  // Runs `task` on the loop's thread soon, in the order posted. False, and
  // `task` destroyed unrun, when the loop has stopped.
  bool post(Task task);
  // Runs `task` on the loop's thread once `when` has come; returns an id for
  // cancel(), or 0 when the loop has stopped. Timers due at the same moment
  // run in the order they were set.
  TimerId call_at(Clock::time_point when, Task task);
  // Cancels a timer that has not run yet; false when it has run, runs now,
  // or is unknown.
  bool cancel(TimerId id);

  // Whether the caller is the loop's thread.
  bool on_loop_thread() const;

 private:
  struct Watch {
    int fd;
    Handler handler;
  };

  void run();
  void wake();
  // Runs every timer that is due; returns how long until the next one, or
  // nothing for none.
  std::optional<std::chrono::nanoseconds> run_due_timers();
  // epoll_pwait2 (Linux 5.11), whose timeout is a timespec, so that a timer
  // microseconds away is not rounded up to a millisecond; epoll_wait before.
  int wait_for_events(epoll_event* events, int count,
                      std::optional<std::chrono::nanoseconds> timeout);

  const std::string thread_name_;
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: a timer was set or the loop must stop
  std::thread thread_;
  // Set by the loop thread itself, read by any.
  std::atomic<std::thread::id> loop_thread_id_{};

  // Loop thread only: the watches by the id their events carry, so that an
  // event collected for a descriptor unwatched (and perhaps reused) since is
  // recognised as stale.
  std::unordered_map<std::uint64_t, Watch> watches_;
  std::unordered_map<int, std::uint64_t> watch_of_fd_;
  std::uint64_t next_watch_ = 1;
  bool has_pwait2_ = true;

  // Guards the members below.
  std::mutex mutex_;
  bool started_ = false;
  bool stopping_ = false;
  TimerId next_timer_ = 1;
  // Keyed by (when, id): the order in which due timers run.
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
  std::unordered_map<TimerId, Clock::time_point> timer_due_;
};

}  // namespace vesk
