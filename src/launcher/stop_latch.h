#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vesk {

// The latch the main thread sleeps on until a termination signal arrives.
// Once released it stays released: a signal that came before wait() began,
// while the service was still starting, ends the wait at once instead of
// being forgotten.
struct Cv_wait {
  // Keeps a reaction registered by on_release() for its own lifetime.
  class Reaction {
   public:
    explicit Reaction(Cv_wait& latch) : latch_(latch) {}
    ~Reaction();
    Reaction(const Reaction&) = delete;
    Reaction& operator=(const Reaction&) = delete;

   private:
    Cv_wait& latch_;
  };

  std::mutex mutex;  // guards flag and reaction
  std::condition_variable cond;
  bool flag = false;
  std::function<void()> reaction;

  void notify();
  void wait();
  // Runs `action` once if the latch is released while the returned object
  // lives: at once, on the calling thread, when it is released already, or
  // else on the thread that releases it. Start-up uses it to react to a
  // signal while the main thread is busy and cannot wait. The action runs
  // under `mutex`, so that none is still running once the object is gone;
  // it must not use the latch. One reaction at a time.
  [[nodiscard]] Reaction on_release(std::function<void()> action);
};

}  // namespace vesk
