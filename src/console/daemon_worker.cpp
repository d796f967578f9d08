#include "console/daemon_worker.h"

#include <exception>

#include "ctl/output.h"

namespace vesk::console {

DaemonWorker::DaemonWorker(ctl::Target target, const ctl::SessionSettings& settings)
    : target_(std::move(target)),
      label_(target_.label()),
      settings_(settings),
      thread_([this] { work(); }) {}

DaemonWorker::~DaemonWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::future<nlohmann::json> DaemonWorker::submit(ctl::Command command) {
  std::packaged_task<nlohmann::json()> job(
      [this, command = std::move(command)] { return carry_out(command); });
  std::future<nlohmann::json> result = job.get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return result;
}

void DaemonWorker::work() {
  for (;;) {
    std::packaged_task<nlohmann::json()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  session_.reset();
}

nlohmann::json DaemonWorker::carry_out(const ctl::Command& command) {
  try {
    if (!session_) session_ = std::make_unique<ctl::DaemonSession>(target_, settings_);
    return ctl::daemon_result_json(label_, command(*session_).json);
  } catch (const std::exception& e) {
    session_.reset();
    return ctl::daemon_error_json(label_, e.what());
  }
}

}  // namespace vesk::console
