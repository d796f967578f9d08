/*
 * Mirrors each waiting connection's entry in several ordered sets, so that a question is answered
 * from the first or last element of one of them. park and unpark keep the sets in step: unpark
 * rebuilds every key from the stored entry, so a parked entry must not be altered in place, only
 * parked again.
 */
#include "front_door/connection_table.h"

namespace vesk::Http {

void ConnectionTable::park(Id id, Entry entry) {
  unpark(id);
  deadlines_.emplace(entry.deadline, id);
  if (entry.standing == Standing::kLingering) {
    lingering_.emplace(entry.deadline, id);
  } else {
    if (entry.standing == Standing::kIdle) idle_.emplace(entry.since, id);
    enter_progress(id, entry);
  }
  by_bytes_.emplace(entry.bytes, id);
  bytes_ += entry.bytes;
  // Last, because the move empties the entry that the keys above are built from.
  entries_.emplace(id, std::move(entry));
}

void ConnectionTable::unpark(Id id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  const Entry& entry = found->second;
  deadlines_.erase({entry.deadline, id});
  if (entry.standing == Standing::kLingering) {
    lingering_.erase({entry.deadline, id});
  } else {
    if (entry.standing == Standing::kIdle) idle_.erase({entry.since, id});
    leave_progress(id, entry);
  }
  by_bytes_.erase({entry.bytes, id});
  bytes_ -= entry.bytes;
  entries_.erase(found);
}

void ConnectionTable::enter_progress(Id id, const Entry& entry) {
  progress_.emplace(entry.since, id);
  std::set<Since>& mine = by_holder_[entry.holder];
  // The holder's key carries its count and its oldest connection, and an insertion changes at
  // least the count, so the old key has to go while it can still be computed.
  if (!mine.empty()) holders_.erase({mine.size(), *mine.begin()});
  mine.emplace(entry.since, id);
  holders_.insert({mine.size(), *mine.begin()});
}

void ConnectionTable::leave_progress(Id id, const Entry& entry) {
  progress_.erase({entry.since, id});
  const auto mine = by_holder_.find(entry.holder);
  holders_.erase({mine->second.size(), *mine->second.begin()});
  mine->second.erase({entry.since, id});
  if (mine->second.empty()) {
    by_holder_.erase(mine);
  } else {
    holders_.insert({mine->second.size(), *mine->second.begin()});
  }
}

std::optional<ConnectionTable::Id> ConnectionTable::expired(Clock::time_point now) const {
  if (deadlines_.empty() || deadlines_.begin()->first > now) return std::nullopt;
  return deadlines_.begin()->second;
}

std::optional<ConnectionTable::Clock::time_point> ConnectionTable::next_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

std::optional<ConnectionTable::Id> ConnectionTable::to_make_room(Clock::time_point now) const {
  if (!lingering_.empty()) return lingering_.begin()->second;
  if (!idle_.empty() && idle_.begin()->first + kIdleGrace <= now) return idle_.begin()->second;
  if (progress_.empty()) return std::nullopt;
  const HolderKey& busiest = *holders_.rbegin();
  // With 12 in progress, a holder of 3 qualifies (3 * 4 >= 12) and loses its oldest; if the
  // busiest has 2 (8 < 12), the oldest of all goes.
  if (busiest.count >= 2 && busiest.count * 4 >= progress_.size()) return busiest.oldest.second;
  return progress_.begin()->second;
}

std::optional<std::pair<std::size_t, ConnectionTable::Id>> ConnectionTable::largest() const {
  if (by_bytes_.empty()) return std::nullopt;
  // Among equal sizes the highest id is returned, since pairs compare bytes first.
  return *by_bytes_.rbegin();
}

}  // namespace vesk::Http
