#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "runtime/unique_fd.h"

namespace vesk::ssh {

// The one thread that serves every SshForward of the process: it accepts
// their connections, starts the ssh for each and reaps it, so that a process
// keeping a hundred forwards open between uses (the exporter's sessions)
// holds one thread for them, not a hundred. The ssh processes it starts get
// their parent-death signal from this thread, which lives as long as the
// process.
class ForwardLoop {
 public:
  using Handler = std::function<void()>;
  static constexpr std::chrono::milliseconds kAcceptPause{100};

  // Started on first use, with every signal blocked: the signals that end
  // orvctl go to its own interrupt thread, never here.
  static ForwardLoop& instance();

  // On the loop thread only (in a handler or a job of run()): calls
  // `handler` there whenever `fd` can be read, until unwatch(fd). A handler
  // may unwatch its own descriptor; no call for a descriptor comes after
  // its unwatch, even if the number is reused at once.
  void watch(int fd, Handler handler);
  // The same for the listening socket `fd`: accepts its connections and
  // hands each to `accepted` there. While the process has no descriptor to
  // accept with, the listener rests for kAcceptPause between tries, its
  // connections waiting in the backlog: it stays ready, and watched at once
  // again it would keep this thread spinning.
  void watch_listener(int fd, std::function<void(UniqueFd)> accepted);
  void unwatch(int fd);

  // Runs `job` on the loop thread and returns once it has run, rethrowing
  // what it threw. From the loop thread itself, runs it at once.
  void run(const std::function<void()>& job);

 private:
  struct Watch {
    std::uint32_t generation;
    Handler handler;
  };

  using Clock = std::chrono::steady_clock;

  ForwardLoop();
  void loop();
  void run_jobs();
  void accept_from(int fd, const std::function<void(UniqueFd)>& accepted);
  void rest(int fd);
  // Watches again the listeners whose rest is over; how long until the
  // next one's is (-1: none rests).
  int wake_rested();

  const pid_t owner_;  // the process whose thread serves it
  UniqueFd epoll_;
  UniqueFd wake_;     // an eventfd: jobs are waiting
  std::mutex mutex_;  // guards jobs_
  std::deque<std::packaged_task<void()>> jobs_;
  // Only the loop thread touches these.
  std::unordered_map<int, Watch> watches_;
  std::multimap<Clock::time_point, std::uint64_t> resting_;  // listeners out of the set, by key
  std::uint32_t next_generation_ = 1;
  std::thread::id loop_id_;
};

}  // namespace vesk::ssh
