#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesk {

enum LogLevel : std::int32_t { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3, CRITICAL = 4 };

// Process-wide logger writing one flushed line per call to standard output.
// Usable before main() and from any thread; configured once by init().
class Logger {
 public:
  static Logger& getInstance();

  // First call wins; later calls change nothing.
  void init(LogLevel level, bool enabled);
  void log(LogLevel level, const std::string& message);

  // The line log() writes for `message` at time `when`, without the line end.
  static std::string format_line(std::chrono::system_clock::time_point when, LogLevel level,
                                 const std::string& message);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  constexpr Logger() = default;

  std::mutex mutex;  // guards the writing of lines and the configuration in init()
  // Read without the mutex by the filter. Atomic because the signal thread may
  // log while main() is still calling init().
  std::atomic<std::int32_t> min_level = INFO;
  std::atomic<bool> enabled = true;
  bool initialized = false;  // guarded by mutex
};

}  // namespace vesk
