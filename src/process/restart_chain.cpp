#include "process/restart_chain.h"

#include <algorithm>
#include <utility>

namespace vesk {

RestartChain::RestartChain(std::uint64_t id, std::string module, RestartPolicy policy,
                           Changed changed)
    : id_(id), module_(std::move(module)), policy_(policy), changed_(std::move(changed)) {}

void RestartChain::started(pid_t pid, ExitRecord::Clock::time_point at, Clock::time_point now) {
  if (starts_ == 0) {
    first_started_ = at;
  } else {
    ++restarts_;
  }
  count_start(now);
  state_ = State::kRunning;
  latest_pid_ = pid;
  latest_started_ = at;
  running_since_ = now;
  last_error_.clear();
}

void RestartChain::child_ended(const ExitRecord& end, Clock::time_point now) {
  if (state_ != State::kRunning) return;
  last_end_ = end;
  const bool failed = end.signal.has_value() || end.exit_status.value_or(0) != 0;
  if (!failed && policy_.when == RestartPolicy::When::kFailure) {
    finish(State::kDone);
    if (changed_) changed_(*this);
    return;
  }
  // A child that ran longer than the longest wait was healthy: whatever it
  // met now, the back-off starts again from its beginning.
  if (now - running_since_ > policy_.max_delay) quick_ends_ = 0;
  wait_or_give_up(now);
}

void RestartChain::start_failed(std::string error, Clock::time_point now) {
  if (state_ != State::kWaiting) return;
  count_start(now);
  ++restarts_;
  last_error_ = std::move(error);
  // Nothing ran: retried at once, a launch that cannot succeed (a script
  // gone, no process or descriptor to spare) would only spin.
  wait_or_give_up(now, kFailedLaunchWait);
}

bool RestartChain::stop() {
  if (!live()) return false;
  finish(State::kStopped);
  return true;
}

void RestartChain::finish(State state) {
  state_ = state;
  // An ended chain may stay listed a long while with its children: the
  // window's starts no longer matter.
  recent_starts_ = {};
}

void RestartChain::count_start(Clock::time_point now) {
  ++starts_;
  if (!policy_.start_limit) return;
  recent_starts_.push_back(now);
  while (recent_starts_.size() > policy_.start_limit->count) recent_starts_.pop_front();
}

RestartPolicy::Duration RestartChain::next_delay() const {
  RestartPolicy::Duration delay = policy_.delay;
  // At most a few dozen doublings: the count stops once the maximum is
  // reached, and nothing doubles a delay of 0.
  for (unsigned i = 0; i < quick_ends_ && delay < policy_.max_delay && delay.count() > 0; ++i) {
    delay *= 2;
  }
  return std::min(delay, policy_.max_delay);
}

void RestartChain::wait_or_give_up(Clock::time_point now, RestartPolicy::Duration least) {
  delay_ = next_delay();
  // Once at the maximum, more quick ends change nothing: counted on, they
  // would make every later end cost more than the one before.
  if (delay_ < policy_.max_delay && delay_.count() > 0) ++quick_ends_;
  delay_ = std::max(delay_, least);
  next_start_ = now + delay_;
  if (const auto& limit = policy_.start_limit) {
    // The starts the window would hold at the next start, that one aside.
    const Clock::time_point window_begins = next_start_ - limit->interval;
    const auto in_window = std::count_if(recent_starts_.begin(), recent_starts_.end(),
                                         [&](Clock::time_point t) { return t > window_begins; });
    if (static_cast<unsigned>(in_window) >= limit->count) {
      finish(State::kGaveUp);
      if (changed_) changed_(*this);
      return;
    }
  }
  state_ = State::kWaiting;
  if (changed_) changed_(*this);
}

ChainSnapshot RestartChain::snapshot() const {
  return {id_,         module_,         policy_,        state_,    pid(),
          latest_pid_, latest_started_, first_started_, restarts_, last_end_,
          last_error_, next_start_,     delay_};
}

const char* state_name(RestartChain::State state) {
  switch (state) {
    case RestartChain::State::kRunning:
      return "running";
    case RestartChain::State::kWaiting:
      return "waiting";
    case RestartChain::State::kGaveUp:
      return "gave-up";
    case RestartChain::State::kStopped:
      return "stopped";
    case RestartChain::State::kDone:
      return "done";
  }
  return "";
}

const char* when_name(RestartPolicy::When when) {
  return when == RestartPolicy::When::kAlways ? "always" : "failure";
}

}  // namespace vesk
