#include "runtime/logger.h"

#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace vesk {

namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case DEBUG:
      return "DEBUG";
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
    case CRITICAL:
      return "CRITICAL";
  }
  return "UNKNOWN";
}

}  // namespace

Logger& Logger::getInstance() {
  // Constant-initialised, so it works before main() and needs no construction order.
  static constinit Logger instance;
  return instance;
}

void Logger::init(LogLevel level, bool enable) {
  std::lock_guard lock(mutex);
  if (initialized) return;
  min_level.store(level, std::memory_order_relaxed);
  enabled.store(enable, std::memory_order_relaxed);
  initialized = true;
}

std::string Logger::format_line(std::chrono::system_clock::time_point when, LogLevel level,
                                const std::string& message) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  const auto millis = (ns / 1'000'000) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);

  std::ostringstream line;
  // The protocol's line format and level names: log readers match them byte for byte; do not
  // change them.
  line << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
       << millis << " [" << level_name(level) << "] " << message;
  return line.str();
}

void Logger::log(LogLevel level, const std::string& message) {
  if (min_level.load(std::memory_order_relaxed) > level ||
      !enabled.load(std::memory_order_relaxed)) {
    return;
  }
  const std::string line = format_line(std::chrono::system_clock::now(), level, message);
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

}  // namespace vesk
