#include "front_door/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using vesk::Http::ConnectionTable;
using Entry = ConnectionTable::Entry;

const auto t0 = ConnectionTable::Clock::time_point{} + 1h;

TEST(ConnectionTable, ExpiresInTheOrderOfTheDeadlines) {
  ConnectionTable table;
  table.park(1, {t0 + 3s, false, "a", 10});
  table.park(2, {t0 + 1s, false, "a", 10});
  table.park(3, {t0 + 2s, true, "b", 10});
  EXPECT_EQ(table.next_deadline(), t0 + 1s);
  EXPECT_EQ(table.expired(t0), std::nullopt);
  EXPECT_EQ(table.expired(t0 + 1s), 2u);
  // A new step moves a deadline.
  table.park(2, {t0 + 5s, false, "a", 10});
  EXPECT_EQ(table.expired(t0 + 2s), 3u);
  table.unpark(3);
  EXPECT_EQ(table.expired(t0 + 2s), std::nullopt);
  EXPECT_EQ(table.next_deadline(), t0 + 3s);
}

TEST(ConnectionTable, MakesRoomWithTheAnsweredFirstThenTheBusiestHoldersNewest) {
  ConnectionTable table;
  table.park(1, {t0 + 9s, false, "operator", 10});
  for (ConnectionTable::Id id = 2; id <= 5; ++id) table.park(id, {t0 + 9s, false, "flood", 10});
  table.park(6, {t0 + 4s, true, "flood", 10});
  table.park(7, {t0 + 2s, true, "operator", 10});
  // Lingering or idle, nearest deadline first: nothing is lost with them.
  EXPECT_EQ(table.to_make_room(), 7u);
  table.unpark(7);
  EXPECT_EQ(table.to_make_room(), 6u);
  table.unpark(6);
  // Then the holder of the most, newest first, never the operator's by age.
  for (const ConnectionTable::Id expected : {5u, 4u, 3u}) {
    EXPECT_EQ(table.to_make_room(), expected);
    table.unpark(expected);
  }
  // One each: the newest of the two.
  EXPECT_EQ(table.to_make_room(), 2u);
  table.unpark(2);
  EXPECT_EQ(table.to_make_room(), 1u);
  table.unpark(1);
  EXPECT_EQ(table.to_make_room(), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

TEST(ConnectionTable, CountsTheBytesOfEveryWaitingConnectionAndNamesTheLargest) {
  ConnectionTable table;
  table.park(1, {t0, false, "a", 100});
  table.park(2, {t0, false, "a", 700});
  table.park(3, {t0, true, "b", 300});
  EXPECT_EQ(table.bytes(), 1100u);
  EXPECT_EQ(table.largest(), 2u);
  table.park(2, {t0, false, "a", 50});
  EXPECT_EQ(table.bytes(), 450u);
  EXPECT_EQ(table.largest(), 3u);
  table.unpark(3);
  table.unpark(3);
  EXPECT_EQ(table.bytes(), 150u);
  EXPECT_EQ(table.largest(), 1u);
}

}  // namespace
