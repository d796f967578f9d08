#include "runtime/clone_vfork.h"

#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

// glibc's own name for clone(). The thread sanitizer intercepts clone() and
// treats every call as a fork, running its after-fork bookkeeping in the
// child, which with CLONE_VM would undo the parent's; this name reaches the
// same glibc function past the interceptor.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

namespace vesk {

namespace {

// The child's stack, in the launching thread's frame: that thread is
// suspended until the child has called execve or exited. The child side makes
// only raw system calls, a few hundred bytes deep.
constexpr std::size_t kChildStackBytes = 16 * 1024;

// Every signal, glibc's internal ones included, is blocked in the launching
// thread while the child runs in its memory: a handler run in the child would
// run on the parent's data. The child sets its own mask before execve.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    const unsigned long all = ~0UL;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved_, sizeof saved_);
  }
  ~AllSignalsBlocked() {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved_, nullptr, sizeof saved_);
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  unsigned long saved_ = 0;
};

}  // namespace

pid_t clone_vfork(ChildSide child, void* arg) {
  alignas(64) std::array<unsigned char, kChildStackBytes> stack;
  AllSignalsBlocked blocked;
  // SIGCHLD as the exit signal: an ordinary child to waitpid and to reapers.
  return __clone(child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, arg);
}

}  // namespace vesk
