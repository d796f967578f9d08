#pragma once

#include <condition_variable>
#include <mutex>

namespace vesk {

// The latch the main thread sleeps on until a termination signal arrives.
// Once released it stays released: a signal that came before wait() began,
// while the service was still starting, ends the wait at once instead of
// being forgotten.
struct Cv_wait {
  std::mutex mutex;  // guards flag
  std::condition_variable cond;
  bool flag = false;

  void notify();
  void wait();
};

}  // namespace vesk
