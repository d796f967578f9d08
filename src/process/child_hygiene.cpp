#include "process/child_hygiene.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vesk {
namespace {

// glibc's syscall() stores a failure in errno, which here is the waiting
// thread's: harmless, since the launch reads errno only from the plan.
long raw_call(long number, long a = 0, long b = 0, long c = 0, long d = 0) noexcept {
  return ::syscall(number, a, b, c, d);
}

// The kernel's directory entry, as getdents64 returns it.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t next_offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// The descriptor a /proc/self/fd entry names, or -1 for "." and "..".
long descriptor_named(const char* name) noexcept {
  if (*name == '\0') return -1;
  long fd = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return -1;
    fd = fd * 10 + (*name - '0');
  }
  return fd;
}

// Closes every descriptor above 2 that /proc/self/fd lists; false when the
// directory cannot be read (no /proc). The listing is read again until a
// pass closes nothing, so that closing while reading loses no entry.
bool close_listed_descriptors() noexcept {
  const long dir = raw_call(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[1024];
  for (bool closed_any = true; closed_any;) {
    closed_any = false;
    if (raw_call(SYS_lseek, dir, 0, SEEK_SET) < 0) break;
    for (;;) {
      const long got = raw_call(SYS_getdents64, dir, reinterpret_cast<long>(buffer), sizeof buffer);
      if (got < 0) {
        raw_call(SYS_close, dir);
        return false;
      }
      if (got == 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
        at += entry->length;
        const long fd = descriptor_named(entry->name);
        if (fd > 2 && fd != dir) {
          raw_call(SYS_close, fd);
          closed_any = true;
        }
      }
    }
  }
  raw_call(SYS_close, dir);
  return true;
}

// The child has its own copy of the descriptor table (no CLONE_FILES), so
// closing touches nothing of the parent's, and a failed execve ends the child
// anyway. The cost must follow the descriptors that are open, never the
// limit on how many could be: in a container that limit can be 10^9.
void close_inherited_descriptors() noexcept {
  if (raw_call(SYS_close_range, 3, ~0U, 0) == 0) return;  // Linux 5.9
  if (close_listed_descriptors()) return;
  // Neither close_range nor /proc: every number up to the soft limit.
  rlimit limit{};
  // RLIMIT_NOFILE cannot exceed the kernel's nr_open, whose default this is.
  rlim_t highest = rlim_t{1} << 20;
  if (raw_call(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&limit)) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    highest = limit.rlim_cur;
  }
  for (rlim_t fd = 3; fd < highest; ++fd) raw_call(SYS_close, static_cast<long>(fd));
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
  if (plan.error_fd >= 0 && raw_call(SYS_dup3, plan.error_fd, STDERR_FILENO, 0) < 0) {
    fail(plan, ExecPlan::Failure::Output);
  }
  close_inherited_descriptors();
  if (plan.descriptor_limit.rlim_max != 0) {
    raw_call(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(&plan.descriptor_limit), 0);
  }
  reset_signal_dispositions();
  unblock_all_signals();
  raw_call(SYS_execve, reinterpret_cast<long>(plan.program), reinterpret_cast<long>(plan.argv),
           reinterpret_cast<long>(plan.envp));
  fail(plan, ExecPlan::Failure::Exec);
}

}  // namespace vesk
