#include "front_door/connection_table.h"

namespace vesk::Http {

void ConnectionTable::park(Id id, Entry entry) {
  unpark(id);
  deadlines_.emplace(entry.deadline, id);
  if (entry.answered_all) {
    answered_.emplace(entry.deadline, id);
  } else {
    std::set<Id>& owed = owed_[entry.holder];
    if (!owed.empty()) holders_.erase({owed.size(), *owed.rbegin()});
    owed.insert(id);
    holders_.emplace(owed.size(), *owed.rbegin());
  }
  by_bytes_.emplace(entry.bytes, id);
  bytes_ += entry.bytes;
  entries_.emplace(id, std::move(entry));
}

void ConnectionTable::unpark(Id id) {
  const auto found = entries_.find(id);
  if (found == entries_.end()) return;
  const Entry& entry = found->second;
  deadlines_.erase({entry.deadline, id});
  if (entry.answered_all) {
    answered_.erase({entry.deadline, id});
  } else {
    const auto owed = owed_.find(entry.holder);
    holders_.erase({owed->second.size(), *owed->second.rbegin()});
    owed->second.erase(id);
    if (owed->second.empty()) {
      owed_.erase(owed);
    } else {
      holders_.emplace(owed->second.size(), *owed->second.rbegin());
    }
  }
  by_bytes_.erase({entry.bytes, id});
  bytes_ -= entry.bytes;
  entries_.erase(found);
}

std::optional<ConnectionTable::Id> ConnectionTable::expired(Clock::time_point now) const {
  if (deadlines_.empty() || deadlines_.begin()->first > now) return std::nullopt;
  return deadlines_.begin()->second;
}

std::optional<ConnectionTable::Clock::time_point> ConnectionTable::next_deadline() const {
  if (deadlines_.empty()) return std::nullopt;
  return deadlines_.begin()->first;
}

std::optional<ConnectionTable::Id> ConnectionTable::to_make_room() const {
  if (!answered_.empty()) return answered_.begin()->second;
  if (holders_.empty()) return std::nullopt;
  return holders_.rbegin()->second;
}

std::optional<ConnectionTable::Id> ConnectionTable::largest() const {
  if (by_bytes_.empty()) return std::nullopt;
  return by_bytes_.rbegin()->second;
}

}  // namespace vesk::Http
