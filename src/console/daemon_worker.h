#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "ctl/commands.h"
#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::console {

// One daemon behind the console, worked on by a thread of its own that keeps
// the session (and over SSH its forward) open from one request to the next,
// so that refreshing the page does not start ssh and fetch the session key
// every time. An SSH forward must be made and ended by one thread that
// outlives it; this thread is that thread. A session that failed is dropped
// and made anew for the next job (a restarted daemon has new session keys).
class DaemonWorker {
 public:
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

 private:
  void work();
  nlohmann::json carry_out(const ctl::Command& command);

  const ctl::Target target_;
  const std::string label_;
  const ctl::SessionSettings& settings_;
  std::unique_ptr<ctl::DaemonSession> session_;  // used only on thread_

  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<std::packaged_task<nlohmann::json()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace vesk::console
