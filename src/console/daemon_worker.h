#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "console/daemon_state.h"
#include "ctl/commands.h"
#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::console {

// One daemon behind the console, worked on by a thread of its own that keeps
// the session (and over SSH its forward) open from one request to the next,
// so that refreshing the page does not start ssh and fetch the session key
// every time. A session that failed is dropped
// and made anew for the next job (a restarted daemon has new session keys).
//
// While someone watches it, the thread also refreshes the daemon's state on
// its own every kRefreshInterval, so that reading it never waits for the
// daemon: a daemon that does not answer delays only its own state.
class DaemonWorker {
 public:
  static constexpr std::chrono::milliseconds kRefreshInterval{1000};
  // Refreshing goes on this long after the last watch(): with no page open,
  // the daemon is not asked.
  static constexpr std::chrono::seconds kWatchWindow{10};

  // `settings` must outlive the worker.
  DaemonWorker(ctl::Target target, const ctl::SessionSettings& settings);
  // Finishes the queued jobs, ends the session on the worker thread, joins.
  ~DaemonWorker();
  DaemonWorker(const DaemonWorker&) = delete;
  DaemonWorker& operator=(const DaemonWorker&) = delete;

  const std::string& label() const { return label_; }

  // Queues `command`; the future holds the daemon's entry of the multi-target
  // `--json` array: {"daemon", "result"} or {"daemon", "error"}.
  std::future<nlohmann::json> submit(ctl::Command command);
  // As submit(), for a command that changes the daemon: the future is ready
  // only once the state has been refreshed after it, so that whoever made
  // the change sees its effect in the next watch().
  std::future<nlohmann::json> submit_change(ctl::Command command);

  // The state as last refreshed, without waiting for the daemon; keeps the
  // worker refreshing it for kWatchWindow.
  DaemonState watch();

 private:
  using Steady = std::chrono::steady_clock;
  std::future<nlohmann::json> queue(std::function<nlohmann::json()> job);
  void work();
  // Connects on first use and after a failure dropped the session.
  ctl::DaemonSession& session();
  nlohmann::json carry_out(const ctl::Command& command);
  void refresh();
  void store(nlohmann::json list, nlohmann::json procs, nlohmann::json status);
  void store_modules(nlohmann::json modules);

  const ctl::Target target_;
  const std::string label_;
  const ctl::SessionSettings& settings_;
  std::unique_ptr<ctl::DaemonSession> session_;  // used only on thread_

  std::mutex mutex_;  // guards everything below but thread_
  std::condition_variable wake_;
  std::deque<std::packaged_task<nlohmann::json()>> jobs_;
  bool stopping_ = false;
  DaemonState state_;
  Steady::time_point watched_until_{};
  Steady::time_point next_refresh_{};
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace vesk::console
