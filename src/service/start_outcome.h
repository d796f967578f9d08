#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::Http {

// How the service's start-up ended, told by the worker thread to the thread
// that waits in start(). The first report counts; later ones are ignored.
class StartOutcome {
 public:
  void serving();
  void failed(std::string reason);
  // The waiter gives up: wait() returns as if serving had begun, and the
  // stop that follows ends whatever the start did begin.
  void given_up();
  // Blocks until a report came: the reason of a failure, or nothing when the
  // service serves or the start was given up.
  std::optional<std::string> wait();

 private:
  std::mutex mutex;  // guards reported and failure
  std::condition_variable cond;
  bool reported = false;
  std::optional<std::string> failure;
};

}  // namespace vesk::Http
