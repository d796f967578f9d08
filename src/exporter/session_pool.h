#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "ctl/daemon_session.h"
#include "ctl/target.h"
#include "metrics/daemon_metrics.h"

namespace vesk::exporter {

// The sessions kept between scrapes, so that a scrape does not fetch the
// session key (and, over SSH, log in) anew each time: idle sessions, at most
// one per target, no thread of its own. A session is used by one read at a
// time; two reads of one target at once get a session each.
class SessionPool {
 public:
  using Clock = std::chrono::steady_clock;
  // A session unused this long is ended: a target that service discovery no
  // longer names must not keep its connection (and its ssh) for ever.
  static constexpr std::chrono::minutes kIdleLimit{10};

  // `settings` must outlive the pool. At most `max_idle` sessions are kept;
  // the one used longest ago goes first.
  SessionPool(const ctl::SessionSettings& settings, std::size_t max_idle);
  ~SessionPool();
  SessionPool(const SessionPool&) = delete;
  SessionPool& operator=(const SessionPool&) = delete;

  // Reads `target` through its idle session, or a new one. A kept session
  // that fails is tried once more with a new one: a daemon that restarted
  // has new session keys and is up all the same.
  metrics::DaemonReading read(const ctl::Target& target);

 private:
  struct Idle {
    ctl::Target target;
    std::unique_ptr<ctl::DaemonSession> session;
    Clock::time_point used;
  };
  std::unique_ptr<ctl::DaemonSession> take(const ctl::Target& target);
  void give_back(std::unique_ptr<ctl::DaemonSession> session);
  // Those over the limits, moved out to be ended without the lock held.
  std::list<Idle> expired(Clock::time_point now);

  const ctl::SessionSettings& settings_;
  const std::size_t max_idle_;
  std::mutex mutex_;  // guards idle_
  std::list<Idle> idle_;      // the most recently used last
};

}  // namespace vesk::exporter
