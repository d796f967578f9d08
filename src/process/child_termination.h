#pragma once

#include <boost/process/child.hpp>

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

}  // namespace vesk
