#include "console/daemon_worker.h"

#include <exception>

#include "ctl/deploy_command.h"
#include "ctl/output.h"

namespace vesk::console {

// The new thread enters work() at once, so thread_ has to be initialised after the members that
// work() uses.
DaemonWorker::DaemonWorker(ctl::Target target, const ctl::SessionSettings& settings)
    : target_(std::move(target)),
      label_(target_.label()),
      settings_(settings),
      thread_([this] { work(); }) {}

DaemonWorker::~DaemonWorker() {
  {
    // Set under the mutex so that work() cannot miss it between its check and its wait. Jobs
    // already queued still run, as work() looks at jobs_ before stopping_.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::future<nlohmann::json> DaemonWorker::submit(ctl::Command command) {
  return queue([this, command = std::move(command)] { return carry_out(command); });
}

std::future<nlohmann::json> DaemonWorker::submit_change(ctl::Command command) {
  return queue([this, command = std::move(command)] {
    nlohmann::json entry = carry_out(command);
    // A daemon that failed the change would fail a refresh the same way, after
    // as long a wait: record the failure instead.
    if (entry.contains("error")) {
      store(entry, entry, entry);
    } else {
      // Done before the entry is returned, so the state watch() hands out is already renewed when
      // the caller's future becomes ready.
      refresh();
    }
    return entry;
  });
}

std::future<nlohmann::json> DaemonWorker::queue(std::function<nlohmann::json()> job) {
  std::packaged_task<nlohmann::json()> task(std::move(job));
  std::future<nlohmann::json> result = task.get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(task));
  }
  wake_.notify_one();
  return result;
}

DaemonState DaemonWorker::watch() {
  bool idle = false;
  DaemonState state;
  {
    std::lock_guard lock(mutex_);
    const Steady::time_point now = Steady::now();
    idle = now >= watched_until_;
    watched_until_ = now + kWatchWindow;
    state = state_;
  }
  // Only past the watch window does the worker sleep without a time limit; within it, the worker
  // wakes for next_refresh_ by itself.
  if (idle) wake_.notify_one();
  return state;
}

void DaemonWorker::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      std::packaged_task<nlohmann::json()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    const Steady::time_point now = Steady::now();
    if (now >= watched_until_) {
      // A spurious wake-up does no harm, because the loop checks every condition again.
      wake_.wait(lock);
    } else if (now < next_refresh_) {
      wake_.wait_until(lock, next_refresh_);
    } else {
      lock.unlock();
      refresh();
      lock.lock();
    }
  }
  lock.unlock();
  session_.reset();
}

ctl::DaemonSession& DaemonWorker::session() {
  if (!session_) session_ = std::make_unique<ctl::DaemonSession>(target_, settings_);
  return *session_;
}

nlohmann::json DaemonWorker::carry_out(const ctl::Command& command) {
  try {
    return ctl::daemon_result_json(label_, command(session()).json);
  } catch (const std::exception& e) {
    session_.reset();
    return ctl::daemon_error_json(label_, e.what());
  }
}

void DaemonWorker::refresh() {
  {
    std::lock_guard lock(mutex_);
    if (!state_.silent_since) state_.silent_since = DaemonState::Clock::now();
  }
  // One reading of the status route serves all three; a daemon without the
  // route refuses the status part (404) and shows no version or uptime.
  try {
    ctl::Overview overview = ctl::overview_command(session());
    nlohmann::json modules = ctl::daemon_result_json(label_, ctl::modules_command(session()).json);
    store(ctl::daemon_result_json(label_, std::move(overview.list.json)),
          ctl::daemon_result_json(label_, std::move(overview.procs.json)),
          ctl::daemon_result_json(label_, std::move(overview.status.json)));
    store_modules(std::move(modules));
  } catch (const std::exception& e) {
    session_.reset();
    const nlohmann::json failed = ctl::daemon_error_json(label_, e.what());
    store(failed, failed, failed);
    store_modules(failed);
  }
}

void DaemonWorker::store_modules(nlohmann::json modules) {
  std::lock_guard lock(mutex_);
  state_.modules = std::move(modules);
}

void DaemonWorker::store(nlohmann::json list, nlohmann::json procs, nlohmann::json status) {
  std::lock_guard lock(mutex_);
  if (!list.contains("error") || !procs.contains("error")) {
    state_.answered = DaemonState::Clock::now();
    state_.silent_since.reset();
  } else if (!state_.silent_since) {
    state_.silent_since = DaemonState::Clock::now();
  }
  state_.list = std::move(list);
  state_.procs = std::move(procs);
  state_.status = std::move(status);
  // Counted from the end of the refresh, so a slow daemon still gets the full pause, and the
  // refresh after a change postpones the next periodic one.
  next_refresh_ = Steady::now() + kRefreshInterval;
}

}  // namespace vesk::console
