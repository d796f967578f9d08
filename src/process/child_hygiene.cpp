#include "process/child_hygiene.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {
namespace {

// glibc's syscall() stores a failure in errno, which here is the waiting
// thread's: harmless, since the launch reads errno only from the plan.
long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
  return ::syscall(number, a, b, c, d);
}

// Descriptors are marked close-on-exec rather than closed: a failed execve
// leaves nothing that needs undoing, and marking needs no walk of the table
// on any kernel since 5.11.
void mark_descriptors_cloexec() noexcept {
  if (raw_call(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack CLOSE_RANGE_CLOEXEC; walk the descriptor table.
  rlimit limit{};
  // RLIMIT_NOFILE cannot exceed the kernel's nr_open, whose default this is.
  rlim_t highest = rlim_t{1} << 20;
  if (raw_call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    highest = limit.rlim_cur;
  }
  for (rlim_t fd = 3; fd < highest; ++fd) {
    raw_call(SYS_fcntl, static_cast<long>(fd), F_SETFD, FD_CLOEXEC);
  }
}

// The kernel's own sigaction layout; with SIG_DFL no restorer is needed.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// An ignored disposition (SIGPIPE, typically) survives execve and would
// silently change how the script reacts to a closed pipe. The kernel is asked
// directly: glibc refuses to touch its internal signals (32 and 33), yet an
// ignored disposition for them, inherited from whoever started the daemon,
// survives execve like any other. A handler's disposition is reset too: the
// parent blocks every signal around the launch, so none runs in this child.
void reset_signal_dispositions() noexcept {
  KernelSigaction action{};
  action.handler = SIG_DFL;
  for (long signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    raw_call(SYS_rt_sigaction, signal_number, reinterpret_cast<long>(&action), 0,
             static_cast<long>(sizeof action.mask));
  }
}

// The daemon blocks SIGINT and SIGTERM in every thread and takes them on a
// dedicated one, and the launch blocks everything; the mask is inherited
// across execve and would make the script deaf to them.
void unblock_all_signals() noexcept {
  const unsigned long empty = 0;
  raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0,
           static_cast<long>(sizeof empty));
}

[[noreturn]] void fail(ExecPlan& plan, ExecPlan::Failure failure) noexcept {
  plan.error = errno;
  plan.failure = failure;
  for (;;) raw_call(SYS_exit, 127);
}

}  // namespace

int exec_in_child(void* opaque_plan) noexcept {
  ExecPlan& plan = *static_cast<ExecPlan*>(opaque_plan);
  if (plan.output_fd == STDOUT_FILENO) {
    // Already in place, but marked close-on-exec like every descriptor the
    // daemon opens.
    if (raw_call(SYS_fcntl, STDOUT_FILENO, F_SETFD, 0) != 0) fail(plan, ExecPlan::Failure::Output);
  } else if (plan.output_fd >= 0) {
    if (raw_call(SYS_dup3, plan.output_fd, STDOUT_FILENO, 0) < 0) {
      fail(plan, ExecPlan::Failure::Output);
    }
  }
  mark_descriptors_cloexec();
  reset_signal_dispositions();
  unblock_all_signals();
  raw_call(SYS_execve, reinterpret_cast<long>(plan.program), reinterpret_cast<long>(plan.argv),
           reinterpret_cast<long>(plan.envp));
  fail(plan, ExecPlan::Failure::Exec);
}

}  // namespace vesk
