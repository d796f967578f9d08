#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace vesk::Http {

// The log's lines for the requests a front door refuses: one line a second
// at most, whatever a flood of bad requests does, with the number of the
// refusals left out since the last line. A line names the peer and what was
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

 private:
  std::mutex mutex_;
  bool logged_ = false;
  Clock::time_point last_;
  std::size_t left_out_ = 0;
};

}  // namespace vesk::Http
