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
// Whom to close for room, first to last:
// 1. one lingering after its last answer, the nearest deadline first:
//    nothing is lost with it;
// 2. one idle between requests for a while (kIdleGrace), the longest idle
//    first: its client has every answer, and one that asks again at once
//    (orvctl between the requests of a command, a follower between polls)
//    is not idle for that long;
// 3. of the rest, the one that has gone longest without progress (since it
//    was accepted, or last finished a request or an answer): of the holder
//    (an address, or a user on a Unix socket) that has a quarter of them or
//    more, when one has, else of all. A connection just made, or just
//    answered, is the last of its holder to go, so a flood closes its own
//    older connections before an operator's fresh one, even from the same
//    address, and even from many addresses; and a holder with many waiting
//    loses them before anyone with a few.
class ConnectionTable {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;  // in the order of admission

  static constexpr std::chrono::milliseconds kIdleGrace{1000};

  enum class Standing {
    kOwed,       // receiving a request, or sending its answer
    kIdle,       // between requests, every answer sent
    kLingering,  // answered for the last time
  };

  struct Entry {
    Clock::time_point deadline;
    Standing standing = Standing::kOwed;
    Clock::time_point since;  // its last progress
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
  std::optional<Id> to_make_room(Clock::time_point now) const;
  // The connection whose buffers hold the most, if one waits, and how much.
  std::optional<std::pair<std::size_t, Id>> largest() const;
  // The bytes every waiting connection's buffers hold together.
  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return entries_.size(); }

 private:
  using Since = std::pair<Clock::time_point, Id>;
  // A holder by how many of its connections wait (the most last) and, among
  // as many, by its oldest one's progress (the oldest last).
  struct HolderKey {
    std::size_t count;
    Since oldest;
    bool operator<(const HolderKey& other) const {
      return count != other.count ? count < other.count : other.oldest < oldest;
    }
  };

  void enter_progress(Id id, const Entry& entry);
  void leave_progress(Id id, const Entry& entry);

  std::unordered_map<Id, Entry> entries_;
  std::set<std::pair<Clock::time_point, Id>> deadlines_;
  std::set<std::pair<Clock::time_point, Id>> lingering_;  // by deadline
  std::set<Since> idle_;
  // Every waiting connection that is not lingering, by progress: all of
  // them, and each holder's.
  std::set<Since> progress_;
  std::unordered_map<std::string, std::set<Since>> by_holder_;
  std::set<HolderKey> holders_;
  std::set<std::pair<std::size_t, Id>> by_bytes_;
  std::size_t bytes_ = 0;
};

}  // namespace vesk::Http
