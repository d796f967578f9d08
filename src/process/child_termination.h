#pragma once

#include <boost/process/child.hpp>
#include <chrono>
#include <vector>

namespace vesk {

// Boost 1.74's child::terminate() follows SIGKILL with a non-blocking wait,
// which almost always runs before the kernel has finished the child and so
// leaves a zombie; its destructor inherits the flaw. These helpers wait.

// Sends SIGKILL to a child just observed running and reaps it before
// returning. A failed kill raises process_error "terminate error"; the wait is
// made all the same.
void kill_and_reap(boost::process::child& child);

// For destructors: kills and reaps `child` if it still runs, ignoring errors.
void kill_and_reap_if_running(boost::process::child& child) noexcept;

// Sends SIGKILL to `child` if its running test says it runs, without waiting;
// true when the signal was sent. A failed kill raises process_error
// "terminate error", a failed running test "running error".
bool kill_if_running(boost::process::child& child);

// Waits until `child`, which has been sent SIGKILL or has ended, is reaped.
void reap(boost::process::child& child) noexcept;

// How long a stop waits, all together, for the children kill_and_reap_all()
// has killed: SIGKILL ends any child that is not in uninterruptible sleep
// within milliseconds.
inline constexpr std::chrono::milliseconds kKilledChildrenPatience{500};

// Kills and reaps many children at once: SIGKILL to every child that runs
// first, so that they all die together, then the reaping of them all. A child
// that has not ended by `deadline` (one in uninterruptible sleep, which a
// SIGKILL reaches only when it wakes) is detached and left to the process's
// own parent once this process ends; so is a child whose kill fails (a
// set-user-ID program the daemon may not signal), so that nothing waits for
// it. Returns the first failed kill's error.
std::error_code kill_and_reap_all(const std::vector<boost::process::child*>& children,
                                  std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace vesk
