#include "ssh/ssh_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vesk::ssh {
namespace {

long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
  return ::syscall(number, a, b, c, d);
}

// The kernel's own sigaction layout; with SIG_DFL no restorer is needed.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};

// A handler of orvctl's would run in ssh after execve as the default action,
// and an ignored SIGPIPE is orvctl's own doing; every other ignored signal is
// as orvctl's parent left it, so that ssh spares a Ctrl-C that spares orvctl.
void reset_signal_dispositions() noexcept {
  KernelSigaction none{};
  none.handler = SIG_DFL;
  for (long number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    KernelSigaction current{};
    if (raw_call(SYS_rt_sigaction, number, 0, reinterpret_cast<long>(&current),
                 static_cast<long>(sizeof current.mask)) != 0) {
      continue;
    }
    if (current.handler == SIG_DFL || (current.handler == SIG_IGN && number != SIGPIPE)) continue;
    raw_call(SYS_rt_sigaction, number, reinterpret_cast<long>(&none), 0,
             static_cast<long>(sizeof none.mask));
  }
}

[[noreturn]] void fail() noexcept {
  const char message[] = "cannot run the ssh command\n";
  raw_call(SYS_write, STDERR_FILENO, reinterpret_cast<long>(message), sizeof message - 1);
  for (;;) raw_call(SYS_exit, 127);
}

}  // namespace

int exec_ssh_in_child(void* opaque_plan) noexcept {
  const SshExecPlan& plan = *static_cast<const SshExecPlan*>(opaque_plan);
  // A backstop for a parent that dies without running its cleanup (SIGKILL).
  raw_call(SYS_prctl, PR_SET_PDEATHSIG, plan.death_signal);
  if (raw_call(SYS_getppid) != plan.parent) {
    for (;;) raw_call(SYS_exit, 127);
  }
  // Moved above the standard numbers first, so that placing one cannot
  // overwrite another that sits where it goes; dup3 clears close-on-exec.
  const int fds[3] = {plan.stdin_fd, plan.stdout_fd, plan.stderr_fd};
  long moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = raw_call(SYS_fcntl, fds[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail();
  }
  for (int i = 0; i < 3; ++i) {
    if (raw_call(SYS_dup3, moved[i], i, 0) < 0) fail();
  }
  // Sockets other threads opened without close-on-exec must not live on in ssh.
  raw_call(SYS_close_range, 3, ~0U, 0);
  reset_signal_dispositions();
  const unsigned long empty = 0;
  raw_call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0,
           static_cast<long>(sizeof empty));
  raw_call(SYS_execve, reinterpret_cast<long>(plan.program), reinterpret_cast<long>(plan.argv),
           reinterpret_cast<long>(plan.envp));
  fail();
}

}  // namespace vesk::ssh
