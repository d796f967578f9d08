#pragma once

#include <thread>

#include "runtime/unique_fd.h"

namespace vesk {

// Turns SIGINT and SIGTERM into calls of `handler` on a dedicated thread.
//
// The reaction to a termination signal logs and releases the stop latch, and
// both take a mutex; run inside an asynchronous handler that could deadlock a
// thread interrupted while holding one. So the two signals are blocked and
// read from a signalfd instead: construct this before any other thread exists,
// so that every later thread inherits the blocked mask. Children undo the mask
// before exec (see process/child_hygiene.h). No asynchronous handler means no
// EINTR in the other threads either.
class TerminationSignals {
 public:
  using Handler = void (*)(int signum);

  explicit TerminationSignals(Handler handler);
  // Stops and joins the receiving thread. The signals stay blocked: a late
  // one must not kill a process that is already shutting down cleanly.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void receive(Handler handler);

  UniqueFd signal_fd;
  UniqueFd stop_fd;  // eventfd written by the destructor to end receive()
  std::thread receiver;
};

}  // namespace vesk
