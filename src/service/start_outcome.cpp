/*
 * Passes one start-up verdict from the reporting thread to the waiting one, as a flag and an
 * optional reason under one mutex.
 */
#include "service/start_outcome.h"

namespace vesk::Http {

void StartOutcome::serving() {
  {
    std::lock_guard lock(mutex);
    if (reported) return;
    reported = true;
  }
  cond.notify_all();
}

void StartOutcome::given_up() {
  serving();
}

void StartOutcome::failed(std::string reason) {
  {
    std::lock_guard lock(mutex);
    if (reported) return;
    reported = true;
    failure = std::move(reason);
  }
  cond.notify_all();
}

std::optional<std::string> StartOutcome::wait() {
  std::unique_lock lock(mutex);
  // The predicate also covers a report made before the wait began.
  cond.wait(lock, [&] { return reported; });
  return failure;
}

}  // namespace vesk::Http
