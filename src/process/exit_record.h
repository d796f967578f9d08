#pragma once

#include <chrono>
#include <optional>

namespace vesk {

// When a child started and, once its owner has seen it end (a running test
// or a kill that reaped it), when and how it ended. Plain data: whoever owns
// the child guards it with the child.
struct ExitRecord {
  using Clock = std::chrono::system_clock;
  using OrderClock = std::chrono::steady_clock;

  Clock::time_point started{};
  // Set once, by note_end(); later calls keep the first end.
  std::optional<Clock::time_point> ended;
  // After the end exactly one of these is set: the exit status (0-255) or the
  // number of the signal that ended the child.
  std::optional<int> exit_status;
  std::optional<int> signal;
  // When the end was noted by a clock that never steps back, set with
  // `ended`: which ends came first. The wall clock can be stepped (NTP, an
  // operator), and then a script that ended a moment ago would sort among
  // the oldest.
  std::optional<OrderClock::time_point> end_order;

  static ExitRecord starting_now() { return ExitRecord{Clock::now(), {}, {}, {}, {}}; }
  bool has_ended() const { return ended.has_value(); }
  // Records the end from a wait status as waitpid() reports it, unless an end
  // is recorded already.
  void note_end(int wait_status, Clock::time_point at = Clock::now());
};

}  // namespace vesk
