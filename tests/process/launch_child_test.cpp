#include "process/launch_child.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>

#include "child_probe.h"
#include "support/missing_syscall.h"

namespace {

// Above any descriptor the test holds open.
constexpr int kFirstUnusedDescriptor = 4096;

// On a kernel without close_range, the launch must find the descriptors that
// are open, not walk every number up to the limit: in a container that limit
// can be 10^9. The launching process dies at the first number it touches that
// nothing holds.
TEST(LaunchChild, WithoutCloseRangeClosesTheOpenDescriptorsWithoutWalkingTheLimit) {
  if (!orv_test::kCanFilterSyscalls) GTEST_SKIP() << "the system call filter is x86-64's";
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
        orv_test::install_missing_syscall(__NR_close_range, kFirstUnusedDescriptor)) {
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
}  // namespace
