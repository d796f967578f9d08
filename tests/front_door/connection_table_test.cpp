#include "front_door/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vesk::Http::ConnectionTable;
using Entry = ConnectionTable::Entry;

const auto t0 = ConnectionTable::Clock::time_point{} + 1h;

using Standing = ConnectionTable::Standing;

Entry owed(ConnectionTable::Clock::time_point since, const std::string& holder,
           std::size_t bytes = 10) {
  return {since + 10s, Standing::kOwed, since, holder, bytes};
}

TEST(ConnectionTable, ExpiresInTheOrderOfTheDeadlines) {
  ConnectionTable table;
  table.park(1, {t0 + 3s, Standing::kOwed, t0, "a", 10});
  table.park(2, {t0 + 1s, Standing::kOwed, t0, "a", 10});
  table.park(3, {t0 + 2s, Standing::kLingering, t0, "b", 10});
  EXPECT_EQ(table.next_deadline(), t0 + 1s);
  EXPECT_EQ(table.expired(t0), std::nullopt);
  EXPECT_EQ(table.expired(t0 + 1s), 2u);
  // A new step moves a deadline.
  table.park(2, {t0 + 5s, Standing::kOwed, t0, "a", 10});
  EXPECT_EQ(table.expired(t0 + 2s), 3u);
  table.unpark(3);
  EXPECT_EQ(table.expired(t0 + 2s), std::nullopt);
  EXPECT_EQ(table.next_deadline(), t0 + 3s);
}

// Takes out every connection to_make_room names at `now`, in order.
std::vector<ConnectionTable::Id> room_order(ConnectionTable& table,
                                            ConnectionTable::Clock::time_point now) {
  std::vector<ConnectionTable::Id> order;
  while (const auto victim = table.to_make_room(now)) {
    order.push_back(*victim);
    table.unpark(*victim);
  }
  return order;
}

TEST(ConnectionTable, MakesRoomWithTheLingeringThenTheLongIdleThenTheLeastProgress) {
  ConnectionTable table;
  const auto now = t0 + 10s;
  // The operator's: a connection just made, and one idle a moment between
  // its requests.
  table.park(1, owed(now, "operator"));
  table.park(2, {now + 5s, Standing::kIdle, now - 5ms, "operator", 10});
  // A flood's half heads from the same address, the oldest first, and one
  // idle for seconds.
  for (ConnectionTable::Id id = 10; id < 30; ++id) {
    table.park(id, owed(now - std::chrono::milliseconds(900 - 10 * id), "operator"));
  }
  table.park(40, {now + 3s, Standing::kIdle, now - 2s, "operator", 10});
  // Lingering after their last answers, the nearest deadline first.
  table.park(50, {now + 4s, Standing::kLingering, now - 1s, "operator", 10});
  table.park(51, {now + 2s, Standing::kLingering, now - 1s, "other", 10});
  std::vector<ConnectionTable::Id> expected = {51, 50, 40};  // lingering, then idle for a while
  for (ConnectionTable::Id id = 10; id < 30; ++id) expected.push_back(id);  // least progress
  expected.insert(expected.end(), {2, 1});  // the operator's, the newest last
  EXPECT_EQ(room_order(table, now), expected);
  EXPECT_EQ(table.size(), 0u);
}

TEST(ConnectionTable, AmongManyHoldersOfAFewEachTheLeastProgressGoesFirst) {
  ConnectionTable table;
  const auto now = t0 + 10s;
  // A flood from 1,000 addresses, one connection each, then the operator's.
  for (ConnectionTable::Id id = 1; id <= 1000; ++id) {
    table.park(id,
               owed(now - std::chrono::milliseconds(2000 - id), "127.0.1." + std::to_string(id)));
  }
  table.park(1001, owed(now, "127.0.0.1"));
  // And whoever holds a quarter goes first, least progress first.
  for (ConnectionTable::Id id = 2000; id < 2400; ++id) {
    table.park(id, owed(now - std::chrono::milliseconds(2400 - id), "127.0.0.2"));
  }
  const std::vector<ConnectionTable::Id> order = room_order(table, now);
  ASSERT_EQ(order.size(), 1401u);
  // Until it holds less than a quarter.
  for (ConnectionTable::Id k = 0; k < 60; ++k) EXPECT_EQ(order[k], 2000 + k);
  EXPECT_EQ(order.back(), 1001u);
}

TEST(ConnectionTable, CountsTheBytesOfEveryWaitingConnectionAndNamesTheLargest) {
  ConnectionTable table;
  table.park(1, owed(t0, "a", 100));
  table.park(2, owed(t0, "a", 700));
  table.park(3, {t0, Standing::kLingering, t0, "b", 300});
  EXPECT_EQ(table.bytes(), 1100u);
  EXPECT_EQ(table.largest(), std::make_pair(std::size_t{700}, ConnectionTable::Id{2}));
  table.park(2, owed(t0, "a", 50));
  EXPECT_EQ(table.bytes(), 450u);
  EXPECT_EQ(table.largest()->second, 3u);
  table.unpark(3);
  table.unpark(3);
  EXPECT_EQ(table.bytes(), 150u);
  EXPECT_EQ(table.largest()->second, 1u);
}

}  // namespace
