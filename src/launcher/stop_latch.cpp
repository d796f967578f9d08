/*
 * A one-way latch: flag and reaction change under one mutex, so a release cannot slip between
 * on_release()'s check and its registration.
 */
#include "launcher/stop_latch.h"

#include <utility>

namespace vesk {

void Cv_wait::notify() {
  {
    std::lock_guard lock(mutex);
    // A second signal finds flag set and does not run the reaction again.
    const bool first = !flag;
    flag = true;
    if (first && reaction) reaction();
  }
  cond.notify_all();
}

void Cv_wait::wait() {
  std::unique_lock lock(mutex);
  cond.wait(lock, [this] { return flag; });
}

Cv_wait::Reaction Cv_wait::on_release(std::function<void()> action) {
  std::lock_guard lock(mutex);
  if (flag) {
    action();
  } else {
    reaction = std::move(action);
  }
  return Reaction(*this);
}

Cv_wait::Reaction::~Reaction() {
  std::lock_guard lock(latch_.mutex);
  latch_.reaction = nullptr;
}

}  // namespace vesk
