#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::Http {

// The log's lines for the requests a front door refuses: one line a second
// at most, whatever a flood of bad requests does, with the number of the
// refusals left out since the last line, and those of a flood's last second
// on a line of their own once that second has passed (not only with the next
// refusal, which may come days later). A line names the peer and what was
// refused (never anything the client sent).
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{1};

  // The line to log for this refusal, or "" while the last one is younger
  // than kEvery.
  std::string line(const std::string& peer, int peer_port, const std::string& refusal,
                   Clock::time_point now);
  // Logs line(...) when it is not empty.
  void log(const std::string& peer, int peer_port, const std::string& refusal);
  // `text`, with the number of those left out before it, or "" while the
  // last line is younger than kEvery: for lines worded otherwise.
  std::string throttled(std::string text, Clock::time_point now);
  void log(std::string text);

  // The line for the refusals left out, once kEvery has passed since the
  // last line; "" while there are none or it has not.
  std::string overdue(Clock::time_point now);
  // When overdue() will have a line, if ever.
  std::optional<Clock::time_point> due();
  // Logs overdue(now) when it is not empty.
  void flush(Clock::time_point now);

 private:
  std::mutex mutex_;
  bool logged_ = false;
  Clock::time_point last_;
  std::size_t left_out_ = 0;
};

// The log every front door that logs its refusals shares.
RefusalLog& refusal_log();

}  // namespace vesk::Http
