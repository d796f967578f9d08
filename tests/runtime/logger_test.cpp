/*
 * Checks the text of a log line through the static Logger::format_line, and the level filter
 * through the shared Logger instance. The format tests pass in a fixed time and need no setup. The
 * singleton test captures standard output and depends on its order of calls, since the first
 * init() cannot be taken back.
 */
#include "runtime/logger.h"

#include <gtest/gtest.h>

#include <ctime>

using vesk::Logger;
using vesk::LogLevel;

namespace {

// A wall-clock time in the local zone, with the given milliseconds.
std::chrono::system_clock::time_point local_time(int hour, int minute, int second, int millis) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so month 4 is May and the lines begin with
  // 2024-05-01.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out whether daylight saving applies, so the hour stays as
  // given in any zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::milliseconds(millis);
}

}  // namespace

TEST(LoggerFormat, PadsMillisecondsToThreeDigits) {
  const struct {
    int millis;
    const char* expected;
  } cases[] = {
      {0, "2024-05-01 13:04:05.000 [INFO] Clear Orv"},
      {7, "2024-05-01 13:04:05.007 [INFO] Clear Orv"},
      {42, "2024-05-01 13:04:05.042 [INFO] Clear Orv"},
      {999, "2024-05-01 13:04:05.999 [INFO] Clear Orv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(Logger::format_line(local_time(13, 4, 5, c.millis), vesk::INFO, "Clear Orv"),
              c.expected);
  }
}

TEST(LoggerFormat, NamesEveryLevelAndUnknownValues) {
  const struct {
    int level;
    const char* name;
  } cases[] = {{0, "[DEBUG]"},    {1, "[INFO]"},    {2, "[WARNING]"}, {3, "[ERROR]"},
               {4, "[CRITICAL]"}, {7, "[UNKNOWN]"}, {-1, "[UNKNOWN]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string line =
        Logger::format_line(local_time(0, 0, 0, 0), static_cast<LogLevel>(c.level), "m");
    // The prefix is 24 characters: 10 for the date, a space, 12 for the time with milliseconds,
    // and a space.
    EXPECT_EQ(line.substr(24), std::string(c.name) + " m");
  }
}

TEST(LoggerFormat, KeepsMessageBytesAsTheyAre) {
  const auto when = local_time(23, 59, 59, 1);
  EXPECT_EQ(Logger::format_line(when, vesk::INFO, ""), "2024-05-01 23:59:59.001 [INFO] ");
  EXPECT_EQ(Logger::format_line(when, vesk::INFO, "收到\n终止"),
            "2024-05-01 23:59:59.001 [INFO] 收到\n终止");
}

// The singleton is process-wide, so its whole configuration story is one test.
TEST(LoggerSingleton, FiltersUntilInitAndAppliesOnlyTheFirstInit) {
  Logger& logger = Logger::getInstance();
  EXPECT_EQ(&logger, &Logger::getInstance());

  testing::internal::CaptureStdout();
  // Has to run before init(): the default filter drops DEBUG but lets INFO through.
  logger.log(vesk::DEBUG, "dropped before init");
  logger.log(vesk::INFO, "kept before init");
  logger.init(vesk::DEBUG, true);
  logger.log(vesk::DEBUG, "debug after init");
  // If this call took effect, the INFO line after it would be filtered out.
  logger.init(vesk::ERROR, false);
  logger.log(vesk::INFO, "info after second init");
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out.find("dropped before init"), std::string::npos);
  EXPECT_NE(out.find("[INFO] kept before init\n"), std::string::npos);
  EXPECT_NE(out.find("[DEBUG] debug after init\n"), std::string::npos);
  EXPECT_NE(out.find("[INFO] info after second init\n"), std::string::npos);
}
