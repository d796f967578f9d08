#include "launcher/stop_latch.h"

namespace vesk {

void Cv_wait::notify() {
  {
    std::lock_guard lock(mutex);
    flag = true;
  }
  cond.notify_all();
}

void Cv_wait::wait() {
  std::unique_lock lock(mutex);
  cond.wait(lock, [this] { return flag; });
}

}  // namespace vesk
