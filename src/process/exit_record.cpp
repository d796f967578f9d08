#include "process/exit_record.h"

#include <sys/wait.h>

namespace vesk {

void ExitRecord::note_end(int wait_status, Clock::time_point at) {
  if (ended) return;
  ended = at;
  end_order = OrderClock::now();
  if (WIFSIGNALED(wait_status)) {
    signal = WTERMSIG(wait_status);
  } else {
    // A child reaped behind its owner's back reads as status 0 (Boost.Process
    // stores 0 on ECHILD), like an exit 0.
    exit_status = WEXITSTATUS(wait_status);
  }
}

}  // namespace vesk
