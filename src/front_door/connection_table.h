#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace vesk::Http {

// The gate's ordered view of the connections that wait (none that a
// serving thread holds): when each one's deadline falls, which one to close
// when descriptors run short, and which when their buffers pass the budget.
// Every decision and every change is O(log n); nothing is scanned.
//
// Whom to close for room: first one whose client has every answer it asked
// for (lingering, or idle between requests), the one whose deadline is
// nearest; then, of the holder (an address, or a user on a Unix socket)
// with the most waiting connections, the newest. So a flood of connections
// closes its own before anyone else's, and an operator's connection that
// waits halfway through its request outlives any number of answered ones.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;  // in the order of admission

  struct Entry {
    Clock::time_point deadline;
    bool answered_all = false;
    std::string holder;
    std::size_t bytes = 0;
  };

  // Enters `id` as waiting with `entry`, in place of what it had before.
  void park(Id id, Entry entry);
  // Takes `id` out, if it is in.
  void unpark(Id id);

  // The waiting connection whose deadline is nearest, if that has passed.
  std::optional<Id> expired(Clock::time_point now) const;
  std::optional<Clock::time_point> next_deadline() const;
  // The connection to close to make room, if one waits.
  std::optional<Id> to_make_room() const;
  // The connection whose buffers hold the most, if one waits.
  std::optional<Id> largest() const;
  // The bytes every waiting connection's buffers hold together.
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<Id, Entry> entries_;
  std::set<std::pair<Clock::time_point, Id>> deadlines_;
  std::set<std::pair<Clock::time_point, Id>> answered_;
  // The connections still owed an answer, by holder; and each holder as how
  // many it has and its newest, so that the last is the one to close (of two
  // holders with as many, the one with the newer connection).
  std::unordered_map<std::string, std::set<Id>> owed_;
  std::set<std::pair<std::size_t, Id>> holders_;
  std::set<std::pair<std::size_t, Id>> by_bytes_;
  std::size_t bytes_ = 0;
};

}  // namespace vesk::Http
