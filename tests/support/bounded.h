#pragma once

#include <chrono>
#include <functional>

namespace orv_test {

// Runs `fn` on its own thread and waits at most `limit` for it. A call that
// hangs is reported as false and abandoned: the caller should fail the test
// and end the process, since the hung thread cannot be reclaimed.
bool finishes_within(std::chrono::milliseconds limit, std::function<void()> fn);

// Polls `condition` until it holds or `limit` passes.
bool eventually(std::chrono::milliseconds limit, const std::function<bool()>& condition);

}  // namespace orv_test
