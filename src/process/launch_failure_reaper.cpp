#include "process/launch_failure_reaper.h"

#include <signal.h>
#include <sys/wait.h>

#include <boost/process/exception.hpp>
#include <cerrno>

namespace vesk {

void LaunchFailureReaper::throw_if_failed(const std::error_code& error) const {
  if (!error) return;
  switch (step_) {
    case Step::Exec:
      throw boost::process::process_error(error, "execve failed");
    case Step::Fork:
      throw boost::process::process_error(error, "fork() failed");
    case Step::Setup:
      break;
  }
  // Before the fork only the error-report pipe can fail.
  throw boost::process::process_error(error, "pipe(2) failed");
}

void LaunchFailureReaper::reap(int pid) noexcept {
  // The child normally exits on its own right after reporting; the SIGKILL
  // covers an error raised after a successful exec, when it would run on and
  // block this wait forever.
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

}  // namespace vesk
