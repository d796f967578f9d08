/*
 * Runs real child processes through ProcessTask and checks them from outside, by signal probes and
 * /proc, as well as through the task's own answers. Tests follow one path: build a task, start it,
 * copy its pid, let the child end or kill it, then check both the task's state and whether the
 * kernel still knows the pid. Two ways of ending differ: a running test that finds the child ended
 * reaps it but keeps the pid, while stop() and kill_and_release() leave the pid at -1. Later tests
 * look at what a child receives: arguments, descriptors, signal state and standard output.
 */
#include "process/process_task.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/exception.hpp>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "process/child_probe.h"
#include "process/child_termination.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using orv_test::eventually;
using orv_test::is_gone;
using Output = ProcessTask::Output;

// The 1000 seconds outlast the five-second limit of eventually(), so a child that is found ended
// was killed and did not finish by itself. The task is returned as a temporary, which C++17 builds
// directly in the caller's variable, so the type needs no copy or move.
ProcessTask sleeper(Output output = Output::Inherit) {
  return ProcessTask("sleep 1000", "sleep", {"1000"}, output);
}

// The first constructor argument is only the text shown by command_text(); the second is the
// program. A pid of -1 stands for no child, before a start as after a stop.
TEST(ProcessTask, NewTaskIsIdleAndStopDoesNothing) {
  ProcessTask task("shown text", "sleep", {"1000"}, Output::Inherit);
  EXPECT_FALSE(task.isRunning());
  task.stop();
  EXPECT_FALSE(task.isRunning());
  EXPECT_EQ(task.pid(), -1);
  EXPECT_EQ(task.command_text(), "shown text");
}

TEST(ProcessTask, StartedChildRunsUntilKilledFromOutsideThenIsReaped) {
  ProcessTask task = sleeper();
  task.start();
  const int pid = task.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(task.isRunning());

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The signal bypassed the task, so it learns of the death only by asking. The isRunning() call
  // that first returns false has also reaped the child, which is why the next check needs no
  // polling.
  EXPECT_TRUE(eventually([&] { return !task.isRunning(); }));
  EXPECT_TRUE(is_gone(pid)) << "the running test must reap the killed child";
  EXPECT_EQ(task.pid(), pid) << "an ended task keeps its handle";
}

TEST(ProcessTask, ChildThatExitsIsReportedEndedAndReaped) {
  orv_test::TempDir dir;
  const std::string script = orv_test::write_script(dir, "quick.sh", "exit 3\n");
  ProcessTask task(script, script, {}, Output::Inherit);
  task.start();
  const int pid = task.pid();

  EXPECT_TRUE(eventually([&] { return !task.isRunning(); }));
  EXPECT_TRUE(is_gone(pid));
  // Stopping an ended task has nothing left to kill, but it still drops the kept pid.
  task.stop();
  EXPECT_EQ(task.pid(), -1);
}

// Each child's end is told once, by whichever call first sees it, with the
// record already filled in; a kill handed over to the caller tells nothing.
TEST(ProcessTask, EachChildsEndIsObservedOnceWithItsRecord) {
  orv_test::TempDir dir;
  const std::string script = orv_test::write_script(dir, "quick.sh", "exit 3\n");
  ProcessTask task(script, script, {}, Output::Inherit);
  std::vector<std::pair<int, std::optional<int>>> seen;
  task.observe_ends([&](const ProcessTask& ended) {
    seen.emplace_back(ended.pid(), ended.exit_record().exit_status);
  });
  task.start();
  const int first = task.pid();
  EXPECT_TRUE(eventually([&] { return !task.isRunning(); }));
  // A second false answer must not call the observer again; the size check below would then find
  // three entries.
  EXPECT_FALSE(task.isRunning());
  // Stopped at once: its end is the kill's, or its own exit.
  task.start();
  // Read before stop(), which resets the pid to -1. The observer still sees this number during
  // stop(), as the check on the second entry shows.
  const int second = task.pid();
  task.stop();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<int, std::optional<int>>{first, 3}));
  EXPECT_EQ(seen[1].first, second);

  // A kill that finds the child ended, and reaps it in its running test,
  // notes that end as any test does.
  ProcessTask late(script, script, {}, Output::Inherit);
  seen.clear();
  late.observe_ends([&](const ProcessTask& ended) {
    seen.emplace_back(ended.pid(), ended.exit_record().exit_status);
  });
  late.start();
  const int zombie = late.pid();
  // Watched through /proc because isRunning() would reap the child and note its end itself,
  // leaving nothing for kill_and_release() to find.
  EXPECT_TRUE(eventually([&] { return orv_test::status_field(zombie, "State").starts_with('Z'); }));
  EXPECT_FALSE(late.kill_and_release());
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::optional<int>>>{{zombie, 3}}));

  ProcessTask killed = sleeper();
  bool told = false;
  killed.observe_ends([&](const ProcessTask&) { told = true; });
  killed.start();
  std::optional<boost::process::child> child = killed.kill_and_release();
  ASSERT_TRUE(child);
  // The handle now belongs to this test, so the task can neither reap the child nor see its exit
  // status; its observer stays silent.
  reap(*child);
  EXPECT_FALSE(killed.isRunning());
  EXPECT_FALSE(told);
}

TEST(ProcessTask, StopKillsAndReapsTheChildBeforeReturning) {
  ProcessTask task = sleeper();
  task.start();
  const int pid = task.pid();

  task.stop();
  EXPECT_TRUE(is_gone(pid)) << "no zombie may remain once stop() returns";
  EXPECT_FALSE(task.isRunning());
  EXPECT_EQ(task.pid(), -1);
}

TEST(ProcessTask, KillAndReleaseSignalsAndHandsTheHandleOverForTheCallerToReap) {
  ProcessTask task = sleeper();
  task.start();
  const int pid = task.pid();

  std::optional<boost::process::child> killed = task.kill_and_release();
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->id(), pid);
  EXPECT_EQ(task.pid(), -1) << "the task is idle";
  EXPECT_FALSE(task.isRunning());
  reap(*killed);
  EXPECT_TRUE(is_gone(pid));

  ProcessTask brief("true", "true", {}, Output::Inherit);
  brief.start();
  ASSERT_TRUE(eventually([&] { return !brief.isRunning(); }));
  // The polling above already reaped the child, so there is no handle to pass on, yet the task
  // still becomes idle.
  EXPECT_FALSE(brief.kill_and_release().has_value()) << "an ended child needs no reaping";
  EXPECT_EQ(brief.pid(), -1);
}

TEST(ProcessTask, DestroyingARunningTaskKillsAndReapsItsChild) {
  // Declared outside the block so that the number survives the task, whose destructor runs at the
  // closing brace.
  int pid = -1;
  {
    ProcessTask task = sleeper();
    task.start();
    pid = task.pid();
    ASSERT_TRUE(task.isRunning());
  }
  EXPECT_TRUE(is_gone(pid)) << "no zombie may remain once the task is destroyed";
}

TEST(ProcessTask, StartWhileRunningRaisesAlreadyRunningAndKeepsTheChild) {
  ProcessTask task = sleeper();
  task.start();
  const int pid = task.pid();

  try {
    task.start();
    FAIL() << "expected a runtime_error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Already Running");
  }
  EXPECT_TRUE(task.isRunning());
  EXPECT_EQ(task.pid(), pid);
}

TEST(ProcessTask, StartAfterTheChildEndedRunsTheCommandAgain) {
  orv_test::TempDir dir;
  const std::string log = (dir.path() / "log").string();
  const std::string script = orv_test::write_script(dir, "append.sh", "echo run >> \"$1\"\n");
  ProcessTask task(script, script, {log}, Output::Inherit);

  for (int round = 0; round < 2; ++round) {
    task.start();
    // Besides waiting for the output, this keeps the next round legal: start() throws while the
    // child still runs. No stop() is needed in between.
    ASSERT_TRUE(eventually([&] { return !task.isRunning(); }));
  }
  EXPECT_EQ(orv_test::read_file(log), "run\nrun\n");
}

TEST(ProcessTask, FailedRestartKeepsThePreviousHandle) {
  orv_test::TempDir dir;
  const std::string script = orv_test::write_script(dir, "once.sh", "exit 0\n");
  ProcessTask task(script, script, {}, Output::Inherit);
  task.start();
  const int pid = task.pid();
  ASSERT_TRUE(eventually([&] { return !task.isRunning(); }));

  // With the script gone the second launch fails at exec, and the task must still show the pid of
  // the first child, not -1.
  std::filesystem::remove(script);
  EXPECT_THROW(task.start(), boost::process::process_error);
  EXPECT_EQ(task.pid(), pid);
  EXPECT_FALSE(task.isRunning());
}

TEST(ProcessTask, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // $# then each argument, one per line
  };
  const std::vector<Case> cases = {
      {{"a b;$(x) \"q\""}, "1\na b;$(x) \"q\"\n"},
      {{"", "*", "back\\slash", "'single'"}, "4\n\n*\nback\\slash\n'single'\n"},
      {{}, "0\n"},
  };
  orv_test::TempDir dir;
  const std::string out = (dir.path() / "out").string();
  // printf repeats its format for each argument, so the count and then every argument get a line;
  // an empty argument gives an empty line. The redirection truncates the file, so no case sees the
  // output of the one before.
  const std::string script = orv_test::write_script(
      dir, "echo_args.sh", "printf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/out\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The script is bash's first argument and becomes $0, which locates the output directory and
    // is not counted in $#. With no further arguments the result is therefore "0".
    std::vector<std::string> args = {script};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A bare program name: bash is found through PATH.
    ProcessTask task("echo args", "bash", args, Output::Inherit);
    task.start();
    ASSERT_TRUE(eventually([&] { return !task.isRunning(); }));
    EXPECT_EQ(orv_test::read_file(out), c.expected);
  }
}

TEST(ProcessTask, ProgramThatCannotBeExecutedFailsStartAndLeavesTaskIdle) {
  orv_test::TempDir dir;
  const std::string not_executable = dir.write_file("plain.txt", "exit 0\n");
  const std::vector<std::string> programs = {"/nonexistent/program", "orv-no-such-program",
                                             not_executable};
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    ProcessTask task(program, program, {"x"}, Output::Inherit);
    try {
      task.start();
      FAIL() << "expected a process_error";
    } catch (const boost::process::process_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("execve failed", 0), 0u) << error.what();
    }
    EXPECT_FALSE(task.isRunning());
    EXPECT_EQ(task.pid(), -1);
    // waitpid() returns -1 only when the process has no children at all: a running child would
    // give 0 and a zombie its pid. Children left over from another test would fail this check too.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the failed child must already be reaped";
  }
}

TEST(ProcessTask, ChildInheritsOnlyTheStandardDescriptors) {
  // Neither the pipe nor the socket is opened close-on-exec, so they would reach the child unless
  // the launch keeps them out.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  orv_test::Descriptor read_end(pipe_ends[0]);
  orv_test::Descriptor write_end(pipe_ends[1]);
  orv_test::Descriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(socket.get(), 0);

  ProcessTask task = sleeper();
  task.start();
  const int pid = task.pid();
  // start() returns after the exec; the loader may still hold a library open.
  const std::set<int> standard = {0, 1, 2};
  EXPECT_TRUE(eventually([&] { return orv_test::open_descriptors(pid) == standard; }))
      << "child holds " << orv_test::open_descriptors(pid).size() << " descriptors";
}

TEST(ProcessTask, ChildStartsWithNoBlockedOrIgnoredSignals) {
  // Must come before start(), because a blocked mask and ignored signals both survive exec. Signal
  // n is bit n-1 of these masks: an inherited SIGTERM (15) would show as 4000 in SigBlk, and
  // SIGPIPE (13) as 1000 in SigIgn.
  orv_test::DaemonLikeSignals daemon_signals;
  ProcessTask task = sleeper();
  task.start();

  EXPECT_EQ(orv_test::status_field(task.pid(), "SigBlk"), "0000000000000000");
  EXPECT_EQ(orv_test::status_field(task.pid(), "SigIgn"), "0000000000000000");
}

// The launch blocks every signal in the calling thread while the child runs
// in that thread's memory: a request thread must get its own mask back, after
// a failed launch as after one that succeeded.
TEST(ProcessTask, StartGivesTheCallingThreadItsSignalMaskBack) {
  orv_test::DaemonLikeSignals daemon_signals;
  // The mask belongs to a thread, so the thread's own id is looked up in /proc. SIGTERM is blocked
  // at this point, so a mask that came back empty would differ from the saved one.
  const int thread = static_cast<int>(::gettid());
  const std::string before = orv_test::status_field(thread, "SigBlk");
  for (const char* program : {"sleep", "/nonexistent/program"}) {
    SCOPED_TRACE(program);
    ProcessTask task(program, program, {"1000"}, Output::Inherit);
    try {
      task.start();
    } catch (const boost::process::process_error&) {
    }
    EXPECT_EQ(orv_test::status_field(thread, "SigBlk"), before);
  }
}

TEST(ProcessTask, OutputRuleDecidesWhereStandardOutputGoes) {
  // Inherit is checked against the link target of the test's own descriptor 1, so the expectation
  // holds whether the output is a terminal, a pipe or a file.
  const std::string own_stdout = orv_test::descriptor_target(::getpid(), 1);
  const std::vector<std::pair<Output, std::string>> cases = {
      {Output::Inherit, own_stdout},
      {Output::Discard, "/dev/null"},
  };
  for (const auto& [output, expected] : cases) {
    SCOPED_TRACE(expected);
    ProcessTask task = sleeper(output);
    task.start();
    EXPECT_EQ(orv_test::descriptor_target(task.pid(), 1), expected);
  }
}

}  // namespace
}  // namespace vesk
