#include "process/launch_child.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>

#include "child_probe.h"

namespace {

#if defined(__x86_64__)
// Above any descriptor the test holds open.
constexpr int kFirstUnusedDescriptor = 4096;

// A kernel without close_range, whose child would be killed by the first
// close or fcntl of a descriptor number that nothing holds: the launch must
// find the open descriptors, not walk every number up to the limit.
bool install_kernel_without_close_range() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kFirstUnusedDescriptor, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(LaunchChild, WithoutCloseRangeClosesTheOpenDescriptorsWithoutWalkingTheLimit) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 2 * kFirstUnusedDescriptor) {
    GTEST_SKIP() << "needs a descriptor limit of at least " << 2 * kFirstUnusedDescriptor;
  }
  int pid_pipe[2];
  int hold_pipe[2];
  ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold_pipe, O_CLOEXEC), 0);
  // The filter holds for the whole process it is installed in: a process of
  // its own launches the child, and holds it until told to end.
  const pid_t launcher = fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    close(pid_pipe[0]);
    close(hold_pipe[1]);
    pid_t launched = -1;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0 && dup2(hold_pipe[0], 3000) == 3000 &&
        install_kernel_without_close_range()) {
      try {
        boost::process::child child =
            vesk::launch_child("/bin/sleep", {"1000"}, vesk::ChildOutput::Inherit);
        launched = child.id();
        [[maybe_unused]] const auto written = write(pid_pipe[1], &launched, sizeof launched);
        char end;
        while (read(hold_pipe[0], &end, 1) < 0 && errno == EINTR) {
        }
        child.terminate();
        _exit(0);
      } catch (const std::exception&) {
      }
    }
    [[maybe_unused]] const auto written = write(pid_pipe[1], &launched, sizeof launched);
    _exit(1);
  }
  close(pid_pipe[1]);
  close(hold_pipe[0]);
  pid_t launched = -1;
  EXPECT_EQ(read(pid_pipe[0], &launched, sizeof launched), static_cast<ssize_t>(sizeof launched));
  if (launched > 0) {
    const std::set<int> standard = {0, 1, 2};
    EXPECT_TRUE(orv_test::eventually([&] {
      return orv_test::open_descriptors(launched) == standard;
    })) << "the child holds "
        << orv_test::open_descriptors(launched).size() << " descriptors";
  } else {
    ADD_FAILURE() << "the launch failed";
  }
  close(hold_pipe[1]);
  close(pid_pipe[0]);
  int status = 0;
  ASSERT_EQ(waitpid(launcher, &status, 0), launcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}
#endif

}  // namespace
