#include "process/child_hygiene.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vesk {
namespace {

// Descriptors are marked close-on-exec rather than closed: Boost reports a
// failed execve through a pipe that must stay open until execve itself.
void mark_descriptors_cloexec() noexcept {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack CLOSE_RANGE_CLOEXEC; walk the descriptor table.
  rlimit limit{};
  // RLIMIT_NOFILE cannot exceed the kernel's nr_open, whose default this is.
  rlim_t highest = rlim_t{1} << 20;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    highest = limit.rlim_cur;
  }
  for (rlim_t fd = 3; fd < highest; ++fd) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
}

// An ignored disposition (SIGPIPE, typically) survives execve and would
// silently change how the script reacts to a closed pipe.
void reset_signal_dispositions() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    // SIGKILL, SIGSTOP and the C library's internal signals refuse; that is fine.
    ::sigaction(signal_number, &default_action, nullptr);
  }
}

// The daemon blocks SIGINT and SIGTERM in every thread and takes them on a
// dedicated one; the mask is inherited across execve and would make the
// script deaf to them.
void unblock_all_signals() noexcept {
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

}  // namespace

void ChildHygiene::prepare_for_exec() noexcept {
  mark_descriptors_cloexec();
  reset_signal_dispositions();
  unblock_all_signals();
}

}  // namespace vesk
