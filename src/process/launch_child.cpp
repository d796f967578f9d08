#include "process/launch_child.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/process/exception.hpp>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "process/child_hygiene.h"
#include "process/descriptor_limit.h"
#include "runtime/unique_fd.h"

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

[[noreturn]] void raise_launch_error(int error, const char* step) {
  throw boost::process::process_error(std::error_code(error, std::system_category()), step);
}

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

// Returns the child's pid, or -1 with errno set when clone fails.
pid_t clone_for_exec(ExecPlan& plan) {
  alignas(64) std::array<unsigned char, kChildStackBytes> stack;
  AllSignalsBlocked blocked;
  // SIGCHLD as the exit signal: the child is an ordinary child to waitpid and
  // to the daemon's reaper.
  return __clone(exec_in_child, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                 &plan);
}

void reap_failed(pid_t pid) noexcept {
  while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

// One pipe for a captured stream. The write end is moved above 2, so that
// putting one stream's end in place in the child can never overwrite the
// other's (a daemon started with 1 or 2 closed gets those numbers back from
// pipe2). The read end is non-blocking for the reader's loop; the write end
// stays blocking, as a script expects of its output.
struct CapturePipe {
  UniqueFd read;
  UniqueFd write;
};

CapturePipe capture_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) raise_launch_error(errno, "pipe(2) failed");
  CapturePipe pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
  if (pipe.write.get() <= STDERR_FILENO) {
    UniqueFd moved(::fcntl(pipe.write.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) raise_launch_error(errno, "fcntl(2) failed");
    pipe.write = std::move(moved);
  }
  const int flags = ::fcntl(pipe.read.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    raise_launch_error(errno, "fcntl(2) failed");
  }
  return pipe;
}

}  // namespace

boost::process::child launch_child(const boost::filesystem::path& program,
                                   const std::vector<std::string>& args, ChildOutput output,
                                   CapturedPipes* captured) {
  // As Boost.Process's exe and args: the program's path is argv[0].
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  UniqueFd null_output;
  if (output == ChildOutput::Discard) {
    null_output = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_output) raise_launch_error(errno, "open(2) failed");
  }

  CapturePipe out;
  CapturePipe err;
  if (output == ChildOutput::Capture) {
    if (captured == nullptr)
      throw std::logic_error("a captured launch needs somewhere for its pipes");
    out = capture_pipe();
    err = capture_pipe();
  }

  ExecPlan plan;
  plan.program = path.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.output_fd = output == ChildOutput::Capture ? out.write.get() : null_output.get();
  plan.error_fd = err.write.get();
  plan.descriptor_limit = inherited_descriptor_limit();
  const pid_t pid = clone_for_exec(plan);
  if (pid == -1) raise_launch_error(errno, "fork() failed");
  switch (plan.failure) {
    case ExecPlan::Failure::None:
      if (captured != nullptr && output == ChildOutput::Capture) {
        captured->out = std::move(out.read);
        captured->err = std::move(err.read);
      }
      return boost::process::child(boost::process::child::child_handle(pid));
    case ExecPlan::Failure::Output:
      reap_failed(pid);
      raise_launch_error(plan.error, "dup2() failed");
    case ExecPlan::Failure::Exec:
      break;
  }
  reap_failed(pid);
  raise_launch_error(plan.error, "execve failed");
}

}  // namespace vesk
