#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "process/exit_record.h"

namespace vesk {

// When and how often a script that ended is started again.
struct RestartPolicy {
  using Duration = std::chrono::milliseconds;
  // Failure: an exit status other than 0, or a death by a signal that no
  // kill of the operator's sent. Always: every end the operator did not ask for.
  enum class When { kFailure, kAlways };
  // More starts than `count` within `interval` end the chain.
  struct StartLimit {
    unsigned count = 5;
    Duration interval{60000};
    bool operator==(const StartLimit&) const = default;
  };

  // Larger values are taken as these: a day between starts is as good as
  // never to anyone waiting for them, and a start limit counts at most this
  // many starts (each one a time kept per chain).
  static constexpr Duration kLongest{24 * 60 * 60 * 1000};
  static constexpr unsigned kMostStarts = 1000;
  static constexpr Duration kDefaultDelay{1000};
  static constexpr Duration kDefaultMaxDelay{60000};

  When when = When::kFailure;
  // Before the first restart after a healthy run; each restart after a quick
  // end waits twice as long as the one before, up to `max_delay`. A script
  // that ran longer than `max_delay` was healthy.
  Duration delay = kDefaultDelay;
  Duration max_delay = kDefaultMaxDelay;
  // None: no limit.
  std::optional<StartLimit> start_limit = StartLimit{};

  bool operator==(const RestartPolicy&) const = default;
};

struct ChainSnapshot;

// One script kept running: the children started one after the other for one
// start request, and what decides whether and when the next one starts. Plain
// state with no lock and no timer of its own: the owner of its children
// guards it with them, and `changed` (given at construction) is told when the
// chain begins to wait, so that the owner's one timer starts the next child,
// and when it ends by itself. Never sleeps, never starts anything itself.
class RestartChain {
 public:
  using Clock = std::chrono::steady_clock;
  // Running: a child runs. Waiting: until next_start(). The others are the
  // chain's end: it gave up (the start limit was reached), the operator or
  // the daemon's stop ended it, or (restarts on failure) the script succeeded.
  enum class State { kRunning, kWaiting, kGaveUp, kStopped, kDone };
  // Called, under the owner's lock, each time the chain begins to wait, and
  // when it gives up or is done (not at stop()).
  using Changed = std::function<void(RestartChain&)>;

  // How many children of one chain its owner keeps listed, the latest
  // included: a script in a crash loop must not push every other script's
  // end out of the list.
  static constexpr std::size_t kListedChildren = 10;
  // The least wait after a restart that could not launch its child.
  static constexpr RestartPolicy::Duration kFailedLaunchWait{1000};

  RestartChain(std::uint64_t id, std::string module, RestartPolicy policy, Changed changed);
  RestartChain(const RestartChain&) = delete;
  RestartChain& operator=(const RestartChain&) = delete;

  // A child was started (the first, or a restart): the chain runs.
  void started(pid_t pid, ExitRecord::Clock::time_point at, Clock::time_point now = Clock::now());
  // The running child ended by itself, as `end` says: the chain waits for
  // its next start, or it has ended (done, or gave up). Ignored unless the
  // chain runs: an end the operator caused is told by stop() first.
  void child_ended(const ExitRecord& end, Clock::time_point now = Clock::now());
  // A restart could not launch its child (`error`): counted as a start that
  // failed at once, and the next waits at least kFailedLaunchWait.
  void start_failed(std::string error, Clock::time_point now = Clock::now());
  // The operator's kill, or the daemon's stop: no child is started any more.
  // False when the chain had ended already.
  bool stop();

  std::uint64_t id() const { return id_; }
  const std::string& module() const { return module_; }
  const RestartPolicy& policy() const { return policy_; }
  State state() const { return state_; }
  bool live() const { return state_ == State::kRunning || state_ == State::kWaiting; }
  // The running child's pid, or -1.
  pid_t pid() const { return state_ == State::kRunning ? latest_pid_ : -1; }
  // The latest child, running or not, by its pid and start; -1 before the first.
  pid_t latest_pid() const { return latest_pid_; }
  ExitRecord::Clock::time_point latest_started() const { return latest_started_; }
  // Whether the chain's latest child is this one.
  bool is_latest(pid_t pid, ExitRecord::Clock::time_point started) const {
    return pid == latest_pid_ && started == latest_started_;
  }
  ExitRecord::Clock::time_point first_started() const { return first_started_; }
  // Starts after the first, those that failed to launch included.
  std::uint64_t restarts() const { return restarts_; }
  // How the latest child ended; none before the first end.
  const std::optional<ExitRecord>& last_end() const { return last_end_; }
  // Why the latest restart could not launch; empty once a child started.
  const std::string& last_error() const { return last_error_; }
  // While waiting: when the next child starts, and how long the wait is.
  Clock::time_point next_start() const { return next_start_; }
  RestartPolicy::Duration delay() const { return delay_; }
  // How many times the delay is doubled for the next wait: what each end
  // costs, bounded by the doublings up to the maximum.
  unsigned doublings() const { return quick_ends_; }

  // The owner's timer for the wait, to cancel it at a stop; 0 for none.
  std::uint64_t timer = 0;

  // What the accessors above say now, copied, to be shown without the lock.
  ChainSnapshot snapshot() const;

 private:
  // The chain's end: it starts nothing more.
  void finish(State state);
  // One more start (or a launch that failed), for the start limit's window.
  void count_start(Clock::time_point now);
  // Waits before the next start, or gives up when that start would pass the
  // limit.
  void wait_or_give_up(Clock::time_point now, RestartPolicy::Duration least = {});
  // The wait before the next start after a quick end: the delay doubled for
  // each quick end in a row before this one, at most max_delay.
  RestartPolicy::Duration next_delay() const;

  const std::uint64_t id_;
  const std::string module_;
  const RestartPolicy policy_;
  const Changed changed_;
  State state_ = State::kWaiting;
  pid_t latest_pid_ = -1;
  ExitRecord::Clock::time_point latest_started_{};
  ExitRecord::Clock::time_point first_started_{};
  Clock::time_point running_since_{};
  std::uint64_t starts_ = 0;
  std::uint64_t restarts_ = 0;
  // Quick ends in a row: how many times the delay has doubled.
  unsigned quick_ends_ = 0;
  std::optional<ExitRecord> last_end_;
  std::string last_error_;
  Clock::time_point next_start_{};
  RestartPolicy::Duration delay_{0};
  // The latest starts, at most the limit's count of them: the window's.
  std::deque<Clock::time_point> recent_starts_;
};

struct ChainSnapshot {
  std::uint64_t id = 0;
  std::string module;
  RestartPolicy policy;
  RestartChain::State state = RestartChain::State::kWaiting;
  pid_t pid = -1;
  pid_t latest_pid = -1;
  ExitRecord::Clock::time_point latest_started{};
  ExitRecord::Clock::time_point first_started{};
  std::uint64_t restarts = 0;
  std::optional<ExitRecord> last_end;
  std::string last_error;
  RestartChain::Clock::time_point next_start{};
  RestartPolicy::Duration delay{0};
};

// "running", "waiting", "gave-up", "stopped", "done".
const char* state_name(RestartChain::State state);
// "failure", "always".
const char* when_name(RestartPolicy::When when);

}  // namespace vesk
