/*
 * Checks a throttle that returns the line to write, or an empty string if the last one is less
 * than a second old. What it leaves out is counted, and the count goes out with the next line or,
 * through due and overdue, on its own. The time is an argument, so nothing here has to wait.
 */
#include "front_door/refusal_log.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vesk::Http::RefusalLog;

TEST(RefusalLog, LogsOneLineASecondAtMostAndCountsTheRestInTheNext) {
  RefusalLog log;
  const RefusalLog::Clock::time_point start{};
  EXPECT_EQ(log.line("127.0.0.1", 4242, "400 Bad Request: refused x", start),
            "refused a request from 127.0.0.1 port 4242: 400 Bad Request: refused x");
  EXPECT_EQ(log.line("127.0.0.1", 4243, "400 Bad Request: refused x", start + 10ms), "");
  EXPECT_EQ(log.line("uid 1000 pid 7", 0, "413 y", start + 999ms), "");
  // The second runs from the last line written, not from the refusals dropped at 10ms and 999ms,
  // so exactly 1s is enough. Port 0 leaves the port out of the text.
  EXPECT_EQ(log.line("uid 1000 pid 7", 0, "413 y", start + 1s),
            "refused a request from uid 1000 pid 7: 413 y (and 2 more refused since the last "
            "such line)");
  EXPECT_EQ(log.line("::1", 80, "431 z", start + 2s), "refused a request from ::1 port 80: 431 z");
}

TEST(RefusalLog, ThrottlesLinesWordedOtherwise) {
  RefusalLog log;
  const RefusalLog::Clock::time_point start{};
  EXPECT_EQ(log.throttled("ORV.x refused a", start), "ORV.x refused a");
  EXPECT_EQ(log.throttled("ORV.x refused b", start + 500ms), "");
  EXPECT_EQ(log.throttled("ORV.x refused c", start + 1500ms),
            "ORV.x refused c (and 1 more refused since the last such line)");
}

TEST(RefusalLog, CountsTheRefusalsLeftOutOnALineOfTheirOwnOnceTheSecondHasPassed) {
  RefusalLog log;
  const RefusalLog::Clock::time_point start{};
  EXPECT_FALSE(log.due());
  log.line("127.0.0.1", 4242, "400 x", start);
  EXPECT_FALSE(log.due());  // nothing left out
  EXPECT_EQ(log.overdue(start + 5s), "");
  log.line("127.0.0.1", 4243, "400 x", start + 10ms);
  log.line("127.0.0.1", 4244, "400 x", start + 20ms);
  EXPECT_EQ(log.due(), start + 1s);
  EXPECT_EQ(log.overdue(start + 999ms), "");
  // Handing out the count clears it. This line starts no new second either: the refusal at 1500ms
  // below is still written.
  EXPECT_EQ(log.overdue(start + 1s), "refused 2 more requests since the last such line");
  EXPECT_FALSE(log.due());
  EXPECT_EQ(log.overdue(start + 2s), "");
  // The next refusal has its line at once, with nothing counted twice.
  EXPECT_EQ(log.line("::1", 80, "431 z", start + 1500ms),
            "refused a request from ::1 port 80: 431 z");
}

}  // namespace
