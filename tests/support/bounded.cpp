/*
 * Puts time limits on test steps, by waiting on a future that a detached thread fulfils or by
 * polling.
 */
#include "support/bounded.h"

#include <future>
#include <memory>
#include <thread>

namespace orv_test {

bool finishes_within(std::chrono::milliseconds limit, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The thread shares ownership of the promise, so a call that ends after the timeout still finds
  // it alive.
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  return finished.wait_for(limit) == std::future_status::ready;
}

bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a zero limit gets one try.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orv_test
