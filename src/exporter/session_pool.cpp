/*
 * Lends sessions to reads: read() takes the target's idle session out of the list or makes a new
 * one, uses it without the lock, and gives it back only after a success. A session in use is not
 * in the list, so no other read can get it. Limits are applied whenever one is taken or given
 * back.
 */
#include "exporter/session_pool.h"

#include <algorithm>
#include <exception>

namespace vesk::exporter {

SessionPool::SessionPool(const ctl::SessionSettings& settings, std::size_t max_idle)
    : settings_(settings), max_idle_(max_idle) {}

SessionPool::~SessionPool() = default;

std::unique_ptr<ctl::DaemonSession> SessionPool::take(const ctl::Target& target) {
  std::list<Idle> ended;
  std::unique_ptr<ctl::DaemonSession> session;
  {
    std::lock_guard lock(mutex_);
    // Trimmed before the search, so a session idle for 10 minutes is not handed out.
    ended = expired(Clock::now());
    const auto found = std::find_if(idle_.begin(), idle_.end(),
                                    [&](const Idle& idle) { return idle.target == target; });
    if (found != idle_.end()) {
      session = std::move(found->session);
      idle_.erase(found);
    }
  }
  return session;
}

void SessionPool::give_back(std::unique_ptr<ctl::DaemonSession> session) {
  std::list<Idle> ended;
  {
    std::lock_guard lock(mutex_);
    // Refers into the session, which stays alive below: the moves pass on only its pointer.
    const ctl::Target& target = session->target();
    const bool kept = std::any_of(idle_.begin(), idle_.end(),
                                  [&](const Idle& idle) { return idle.target == target; });
    // A second session of one target was made for a read that overlapped
    // another: one is enough to keep.
    if (kept) {
      ended.push_back(Idle{target, std::move(session), Clock::now()});
    } else {
      idle_.push_back(Idle{target, std::move(session), Clock::now()});
    }
    ended.splice(ended.end(), expired(Clock::now()));
  }
}

std::list<SessionPool::Idle> SessionPool::expired(Clock::time_point now) {
  std::list<Idle> out;
  // The front was used longest ago, so the loop can stop at the first one within both limits.
  while (!idle_.empty() && (idle_.size() > max_idle_ || now - idle_.front().used >= kIdleLimit)) {
    out.splice(out.end(), idle_, idle_.begin());
  }
  return out;
}

metrics::DaemonReading SessionPool::read(const ctl::Target& target) {
  const Clock::time_point began = Clock::now();
  const auto read_with = [&](std::unique_ptr<ctl::DaemonSession> session) {
    // If this throws, the session ends with the lambda's parameter and never returns to the pool.
    metrics::DaemonReading reading = metrics::read_daemon(*session);
    // Counted from before the first try, so a retry's time includes the failed one.
    reading.took = Clock::now() - began;
    give_back(std::move(session));
    return reading;
  };
  if (std::unique_ptr<ctl::DaemonSession> kept = take(target)) {
    try {
      return read_with(std::move(kept));
    } catch (const std::exception&) {
      // Dropped; a new session tells whether the daemon is down or only
      // restarted with new session keys.
    }
  }
  try {
    return read_with(metrics::reading_session(target, settings_));
  } catch (const std::exception& e) {
    return metrics::down_reading(target.label(), e.what(), Clock::now() - began);
  }
}

}  // namespace vesk::exporter
