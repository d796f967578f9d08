#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "ctl/daemon_session.h"
#include "ctl/target.h"
#include "exporter/session_pool.h"
#include "metrics/daemon_metrics.h"

namespace vesk::exporter {

// The reads behind the exporter's scrapes. A scrape reads its targets at
// most kMaxConcurrentTargets at a time, on threads of its own that end with
// it, and returns within its bound: a target not read by then reads as down,
// and its read goes on in the background, its session kept for the next
// scrape. Reads of one target that overlap (two Prometheus servers, or a
// scrape while the last one's read still waits) share one read, so a
// daemon that hangs is never asked more than once at a time.
//
// Reads that outlive their scrapes each hold a thread until their daemon
// answers or their session's time-out ends them: at most kMaxReadsInFlight
// run at a time. A target whose read cannot start for that reads as down
// in a scrape, and a probe of it is refused.
//
// Called from the HTTP server's request threads, several at a time.
class Scraper {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxReadsInFlight = 64;

  // `settings` must outlive the scraper; `log` gets a line when a daemon goes
  // down (with the reason) and when it is back.
  Scraper(const ctl::SessionSettings& settings, std::size_t max_idle_sessions, std::ostream& log);
  // Waits for the reads still running.
  ~Scraper();
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  // Returns within `bound`, a reading for every target in target order.
  std::vector<metrics::DaemonReading> scrape(const std::vector<ctl::Target>& targets,
                                             std::chrono::milliseconds bound);
  // The reading of one target within `bound`, or none when its read cannot
  // start because kMaxReadsInFlight reads of other targets are running.
  std::optional<metrics::DaemonReading> probe(const ctl::Target& target,
                                              std::chrono::milliseconds bound);

 private:
  // The scrape behind both; `refused` tells whether a target's read could
  // not start.
  std::vector<metrics::DaemonReading> scrape(const std::vector<ctl::Target>& targets,
                                             std::chrono::milliseconds bound, bool& refused);
  // The shared read of `target`, started by this call when none is running;
  // none when no read may start.
  std::optional<std::shared_future<metrics::DaemonReading>> read(const ctl::Target& target);
  void note(const metrics::DaemonReading& reading);
  void worker_ended();

  SessionPool pool_;
  std::ostream& log_;

  std::mutex reads_mutex_;  // guards reads_: the reads in flight, by target
  std::map<std::string, std::shared_future<metrics::DaemonReading>> reads_;

  std::mutex log_mutex_;  // guards log_ and down_
  std::map<std::string, bool> down_;

  // The scrapes' threads are detached, so that one still waiting for a
  // daemon after its scrape has answered needs nobody to join it; the
  // destructor waits for the count to reach zero instead.
  std::mutex workers_mutex_;  // guards workers_running_
  std::condition_variable workers_ended_;
  std::size_t workers_running_ = 0;
};

// The bound Prometheus puts on a scrape (its X-Prometheus-Scrape-Timeout-Seconds
// header, `header` here) less half a second for the answer's way back, and
// at least that half second; kDefaultBound when the header is absent or not
// a positive number.
constexpr std::chrono::milliseconds kDefaultBound{10000};
std::chrono::milliseconds scrape_bound(const std::string& header);

}  // namespace vesk::exporter
