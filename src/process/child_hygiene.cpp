#include "process/child_hygiene.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

// The kernel's own sigaction layout; with SIG_DFL no restorer is needed.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

void reset_with_kernel(int signal_number) noexcept {
  KernelSigaction action{};
  action.handler = SIG_DFL;
  // Every argument widened to long: syscall() is variadic.
  ::syscall(SYS_rt_sigaction, static_cast<long>(signal_number), &action, nullptr,
            static_cast<long>(sizeof action.mask));
}

// An ignored disposition (SIGPIPE, typically) survives execve and would
// silently change how the script reacts to a closed pipe.
void reset_signal_dispositions() noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    if (::sigaction(signal_number, &default_action, nullptr) == 0) continue;
    // glibc refuses to touch its internal signals (32 and 33), yet an
    // ignored disposition for them, inherited from whoever started the
    // daemon, survives execve like any other: ask the kernel directly.
    reset_with_kernel(signal_number);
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
