#include "process/child_reaper.h"

#include <sys/wait.h>

#include <exception>
#include <utility>

namespace vesk {

ChildReaper::ChildReaper(std::function<void()> sweep, std::chrono::milliseconds period)
    : sweep_(std::move(sweep)), period_(period) {}

ChildReaper::~ChildReaper() {
  stop();
}

void ChildReaper::start() {
  std::lock_guard lock(mutex_);
  if (stopping_ || thread_.joinable()) return;
  thread_ = std::thread(&ChildReaper::run, this);
}

void ChildReaper::stop() {
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    finished = std::move(thread_);
  }
  wake_.notify_all();
  if (finished.joinable()) finished.join();
}

void ChildReaper::run() {
  std::unique_lock lock(mutex_);
  // The flag is read under the mutex that stop() sets it under, so a stop
  // between two waits is seen by the next one and never lost.
  while (!wake_.wait_for(lock, period_, [this] { return stopping_; })) {
    lock.unlock();
    try {
      if (some_child_ended()) sweep_();
    } catch (const std::exception&) {
      // A running test that fails now fails again for the route that runs
      // it next, which reports it; the reaper has nobody to tell.
    }
    lock.lock();
  }
}

bool ChildReaper::some_child_ended() {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so its owner's running test still
  // collects the exit status. ECHILD (no children at all) reads as nothing.
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid != 0;
}

}  // namespace vesk
