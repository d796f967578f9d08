/*
 * Reads many daemons at once without letting one that hangs hold up the answer. scrape() starts
 * detached threads that draw target indexes from a shared counter; each calls read(), which joins
 * the read in flight for that label or does one through the session pool, and puts the result in
 * the run's slot for that index. The caller waits for the slots until the deadline and fills the
 * empty ones with down readings. No mutex of the scraper is held while a daemon is being read.
 */
#include "exporter/scraper.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "ctl/fan_out.h"

namespace vesk::exporter {

namespace {

constexpr std::chrono::milliseconds kWayBack{500};
// Daemons named only by probes come and go; their up or down is forgotten
// past this many, so that the map stays bounded.
constexpr std::size_t kMaxRemembered = 4096;

// What one scrape shares with its threads, which may outlive it.
struct ScrapeRun {
  // A copy, as a thread may still use it when the caller's list is gone.
  std::vector<ctl::Target> targets;
  Scraper::Clock::time_point deadline;
  // The next index to take; it ends up past the last target, as each thread stops on an index out
  // of range.
  std::atomic<std::size_t> next{0};
  std::mutex mutex;  // guards results and filled
  std::condition_variable filled_up;
  std::vector<std::optional<metrics::DaemonReading>> results;
  std::size_t filled = 0;
  // Written and read under the mutex as well.
  bool refused = false;  // a target's read could not start
};

}  // namespace

std::chrono::milliseconds scrape_bound(const std::string& header) {
  double seconds = 0;
  const char* end = header.data() + header.size();
  const auto [last, error] = std::from_chars(header.data(), end, seconds);
  // The form !(seconds > 0) also refuses a NaN, which from_chars can parse; last != end refuses
  // "10s".
  if (header.empty() || error != std::errc() || last != end || !(seconds > 0)) {
    return kDefaultBound;
  }
  // Capped at an hour first, so that a huge value cannot overflow the conversion. "10" becomes
  // 10000 ms and returns 9500; "0.8" becomes 800, less 500 is 300, raised to 500.
  const auto bound =
      std::chrono::milliseconds(static_cast<long long>(std::min(seconds, 3600.0) * 1000));
  return std::max(bound - kWayBack, kWayBack);
}

Scraper::Scraper(const ctl::SessionSettings& settings, std::size_t max_idle_sessions,
                 std::ostream& log)
    : pool_(settings, max_idle_sessions), log_(log) {}

Scraper::~Scraper() {
  std::unique_lock lock(workers_mutex_);
  workers_ended_.wait(lock, [this] { return workers_running_ == 0; });
}

void Scraper::worker_ended() {
  // Notified under the lock: once the destructor holds it, this thread
  // touches nothing of the scraper any more.
  std::lock_guard lock(workers_mutex_);
  --workers_running_;
  workers_ended_.notify_all();
}

std::optional<std::shared_future<metrics::DaemonReading>> Scraper::read(const ctl::Target& target) {
  const std::string label = target.label();
  std::promise<metrics::DaemonReading> promise;
  std::shared_future<metrics::DaemonReading> shared;
  {
    std::lock_guard lock(reads_mutex_);
    // Looked up before the limit is checked, so a running read can be joined even when all places
    // are taken. Lookup and insertion share one lock, or two callers could both start a read.
    if (const auto running = reads_.find(label); running != reads_.end()) return running->second;
    if (reads_.size() >= kMaxReadsInFlight) return std::nullopt;
    shared = promise.get_future().share();
    reads_.emplace(label, shared);
  }
  metrics::DaemonReading reading;
  try {
    reading = pool_.read(target);
  } catch (const std::exception& e) {
    // The shared read must end whatever happens, or every later scrape of
    // the target would wait on it.
    reading = metrics::down_reading(label, e.what(), {});
  }
  note(reading);
  {
    std::lock_guard lock(reads_mutex_);
    // Erased before the promise is set: a caller woken by this reading that scrapes again starts a
    // new read instead of finding this one.
    reads_.erase(label);
  }
  promise.set_value(std::move(reading));
  return shared;
}

// Logs changes only. A daemon not seen before counts as up, so its first failure is logged and its
// first success is not.
void Scraper::note(const metrics::DaemonReading& reading) {
  std::lock_guard lock(log_mutex_);
  const auto known = down_.find(reading.daemon);
  const bool was_down = known != down_.end() && known->second;
  if (!reading.up && !was_down) {
    log_ << "orvctl exporter: " << reading.daemon << " is down: " << reading.error << std::endl;
  } else if (reading.up && was_down) {
    log_ << "orvctl exporter: " << reading.daemon << " answers again" << std::endl;
  }
  // Clears only when a new name would be added. Daemons still down are then logged as down once
  // more.
  if (down_.size() >= kMaxRemembered && known == down_.end()) down_.clear();
  down_[reading.daemon] = !reading.up;
}

std::vector<metrics::DaemonReading> Scraper::scrape(const std::vector<ctl::Target>& targets,
                                                    std::chrono::milliseconds bound) {
  bool refused = false;
  return scrape(targets, bound, refused);
}

std::optional<metrics::DaemonReading> Scraper::probe(const ctl::Target& target,
                                                     std::chrono::milliseconds bound) {
  bool refused = false;
  std::vector<metrics::DaemonReading> readings = scrape({target}, bound, refused);
  // With a single target, a refusal can only be its own.
  if (refused) return std::nullopt;
  return std::move(readings.front());
}

std::vector<metrics::DaemonReading> Scraper::scrape(const std::vector<ctl::Target>& targets,
                                                    std::chrono::milliseconds bound,
                                                    bool& refused) {
  // Taken before the threads start, so that starting them counts towards the bound.
  const Clock::time_point deadline = Clock::now() + bound;
  auto run = std::make_shared<ScrapeRun>();
  run->targets = targets;
  run->deadline = deadline;
  run->results.resize(targets.size());

  const std::size_t threads = std::min(targets.size(), ctl::kMaxConcurrentTargets);
  for (std::size_t t = 0; t < threads; ++t) {
    {
      std::lock_guard lock(workers_mutex_);
      // Counted before the thread exists, so the destructor cannot see zero while one is about to
      // run; a failed start takes it back.
      ++workers_running_;
    }
    try {
      std::thread([this, run] {
        const std::size_t count = run->targets.size();
        for (std::size_t i = run->next++; i < count && Clock::now() < run->deadline;
             i = run->next++) {
          const auto reading = read(run->targets[i]);
          // A read done by this thread is ready by now; the wait is for one that another scrape
          // started. If that is late, the slot stays empty.
          if (reading && reading->wait_until(run->deadline) != std::future_status::ready) continue;
          {
            std::lock_guard lock(run->mutex);
            if (reading) {
              run->results[i] = reading->get();
            } else {
              run->results[i] = metrics::down_reading(
                  run->targets[i].label(),
                  "not read: " + std::to_string(kMaxReadsInFlight) +
                      " reads of other daemons are still waiting for their answers",
                  {});
              run->refused = true;
            }
            ++run->filled;
          }
          run->filled_up.notify_all();
        }
        // This thread's last use of the scraper, which may be destroyed from here on; `run` is
        // kept alive by the thread's own pointer.
        worker_ended();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the targets it would have read show as not
      // read within the bound.
      worker_ended();
    }
  }

  std::vector<metrics::DaemonReading> readings;
  readings.reserve(targets.size());
  std::unique_lock lock(run->mutex);
  // Returns early once every slot is filled, and at once for an empty list.
  run->filled_up.wait_until(lock, deadline, [&] { return run->filled == targets.size(); });
  const std::chrono::duration<double> seconds = bound;
  std::vector<std::size_t> late;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (run->results[i]) {
      // Moved out under the run's lock, which a late thread also needs to fill its slot.
      readings.push_back(std::move(*run->results[i]));
      continue;
    }
    late.push_back(i);
    std::ostringstream why;
    why.precision(3);
    why << "no answer within the scrape's bound of " << seconds.count() << " s";
    readings.push_back(metrics::down_reading(targets[i].label(), why.str(), seconds));
  }
  refused = run->refused;
  lock.unlock();
  // Logged after the unlock, so that threads still finishing do not wait for the log. If a late
  // read succeeds afterwards, read() logs that the daemon answers again.
  for (const std::size_t i : late) note(readings[i]);
  return readings;
}

}  // namespace vesk::exporter
