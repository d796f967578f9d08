/*
 * Drives ProcessList with real child processes and compares its printed text with what the kernel
 * reports about them. Most tests launch scripts that write their own pid to a file, which gives a
 * pid obtained independently of the list. Ends are awaited by polling, while the effects of
 * CloseAll() and of the destructor are checked at once, because both must have reaped the children
 * by the time they return.
 */
#include "process/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/process/exception.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process/child_probe.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using orv_test::eventually;
using orv_test::is_gone;

// Scripts that report their pid into the file named by their first argument,
// so that the test knows which pid print() must show.
class ProcessListTest : public ::testing::Test {
 protected:
  // Launches a script that writes its pid and then sleeps; returns its pid.
  int execute_sleeper(const std::string& tag) {
    const std::string pid_file = (dir.path() / (tag + ".pid")).string();
    list.execute(sleeper, {pid_file});
    // Waiting for the newline keeps stoi() from reading half a pid. On a timeout the text is empty
    // and stoi() throws, which fails the test.
    return std::stoi(orv_test::wait_for_line(pid_file));
  }
  int execute_quitter(const std::string& tag) {
    const std::string pid_file = (dir.path() / (tag + ".pid")).string();
    list.execute(quitter, {pid_file});
    // The pid is known before the script has exited, so callers must still poll until the record
    // turns "Dead".
    return std::stoi(orv_test::wait_for_line(pid_file));
  }
  std::string line(int pid, const std::string& state, const std::string& script,
                   const std::string& tag) const {
    return std::to_string(pid) + "\t" + state + "\t" + script + " " +
           (dir.path() / (tag + ".pid")).string();
  }

  // Member order matters: the scripts are written into `dir`, so it comes first, and `list` comes
  // last so that it is destroyed first and its children are gone before the directory object is.
  orv_test::TempDir dir;
  // With exec, sleep takes over bash's pid, so the pid written is the one that sleeps. Without it,
  // killing bash would leave sleep behind as an orphan.
  const std::string sleeper =
      orv_test::write_script(dir, "sleeper.sh", "echo $$ > \"$1\"\nexec sleep 1000\n");
  const std::string quitter = orv_test::write_script(dir, "quitter.sh", "echo $$ > \"$1\"\n");
  ProcessList list;
};

TEST_F(ProcessListTest, EmptyListPrintsNothingAndCloseOrClearChangeNothing) {
  EXPECT_EQ(list.print(), "");
  list.check_and_clear();
  list.CloseAll();
  EXPECT_EQ(list.print(), "");
}

TEST_F(ProcessListTest, PrintShowsOneTabSeparatedLinePerRecordOldestFirst) {
  const int first = execute_sleeper("first");
  const std::string first_line = line(first, "Alive", sleeper, "first");
  EXPECT_EQ(list.print(), first_line);

  const int second = execute_sleeper("second");
  // Records are joined by a newline with none at the end, which is why one record prints as a bare
  // line.
  EXPECT_EQ(list.print(), first_line + "\n" + line(second, "Alive", sleeper, "second"));
}

TEST_F(ProcessListTest, ExitedChildPrintsDeadUntilClearRemovesIt) {
  const int quit = execute_quitter("quit");
  const int runs = execute_sleeper("runs");
  const std::string dead_text =
      line(quit, "Dead", quitter, "quit") + "\n" + line(runs, "Alive", sleeper, "runs");

  // Whole texts are compared, so this also shows that the ended record keeps its place ahead of
  // the running one.
  EXPECT_TRUE(eventually([&] { return list.print() == dead_text; })) << list.print();
  EXPECT_TRUE(is_gone(quit)) << "printing reaps the ended child";
  EXPECT_EQ(list.print(), dead_text) << "the dead record stays until cleared";

  list.check_and_clear();
  EXPECT_EQ(list.print(), line(runs, "Alive", sleeper, "runs"));
}

TEST_F(ProcessListTest, CloseAllKillsAndReapsEveryChildAndEmptiesTheList) {
  const int quit = execute_quitter("quit");
  const int first = execute_sleeper("first");
  const int second = execute_sleeper("second");
  // Makes sure CloseAll() meets an already ended child next to two running ones.
  ASSERT_TRUE(eventually([&] { return list.print().find("Dead") != std::string::npos; }));

  list.CloseAll();
  EXPECT_EQ(list.print(), "");
  for (int pid : {quit, first, second}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(is_gone(pid)) << "no zombie may remain once CloseAll() returns";
  }

  const int again = execute_sleeper("again");
  EXPECT_EQ(list.print(), line(again, "Alive", sleeper, "again")) << "the list is reusable";
}

TEST_F(ProcessListTest, CloseAllKillsManyChildrenTogether) {
  // Plain sleeps: the pids are the handles' own, no script has to report them.
  constexpr int kChildren = 100;
  for (int i = 0; i < kChildren; ++i) list.execute("sleep", {"1000"});
  std::vector<int> pids;
  const std::string text = list.print();
  // `at` is the start of a line, and stoi() stops at the tab after the pid. The last line has no
  // newline, so the break is needed: npos + 1 wraps to 0 and the loop would start over from the
  // first line.
  for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    pids.push_back(std::stoi(text.substr(at)));
    if (text.find('\n', at) == std::string::npos) break;
  }
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(kChildren));

  list.CloseAll();
  EXPECT_EQ(list.print(), "");
  EXPECT_EQ(std::count_if(pids.begin(), pids.end(), [](int pid) { return !is_gone(pid); }), 0);
}

TEST_F(ProcessListTest, DestroyingTheListKillsAndReapsRunningChildren) {
  int pid = -1;
  {
    // A list of its own, since the fixture's list outlives the test body; `pid` is declared
    // outside the block so it can be checked after the destructor.
    ProcessList own;
    const std::string pid_file = (dir.path() / "own.pid").string();
    own.execute(sleeper, {pid_file});
    pid = std::stoi(orv_test::wait_for_line(pid_file));
  }
  EXPECT_TRUE(is_gone(pid));
}

// The joined line is what the log and print() show; the launch itself takes
// the program and each argument whole, so blanks never split them again.
TEST_F(ProcessListTest, ExecuteShowsTheJoinedLineButPassesProgramAndArgumentsWhole) {
  std::filesystem::create_directory(dir.path() / "my dir");
  // What a split at the blank in "my dir/args.sh" would run instead.
  orv_test::write_script(dir, "my", "touch \"$(dirname \"$0\")/split\"\n");
  // The script prints its argument count, then one argument per line. It writes to args.tmp and
  // renames it, so a reader polling for "args" never sees half the output.
  const std::string script =
      orv_test::write_script(dir, "my dir/args.sh",
                             "printf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
                             "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n");
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // In the second case "y z" stays one argument, so the count is 2. The third shows that quotes,
  // backslashes, $HOME and * arrive as typed, with no shell expanding them.
  const std::vector<Case> cases = {
      {{}, "0\n"},
      {{"x", "y z"}, "2\nx\ny z\n"},
      {{"\"q r\"", "a\\\"b", "$HOME;*"}, "3\n\"q r\"\na\\\"b\n$HOME;*\n"},
  };
  for (const Case& c : cases) {
    std::string command_line = script;
    for (const std::string& arg : c.args) command_line += " " + arg;
    SCOPED_TRACE(command_line);
    // Output left by the previous case would satisfy the wait below before the new child has
    // written anything.
    std::filesystem::remove(dir.path() / "my dir/args");
    testing::internal::CaptureStdout();
    list.execute(script, c.args);
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_NE(log.find("[INFO] " + command_line + "\n"), std::string::npos) << log;
    EXPECT_TRUE(eventually([&] { return orv_test::read_file(dir.path() / "my dir/args") != ""; }));
    EXPECT_EQ(orv_test::read_file(dir.path() / "my dir/args"), c.expected);
    const std::string text = list.print();
    // Records of earlier cases are still listed, but the newest is last, so the text after the
    // final tab is its command line.
    EXPECT_EQ(text.substr(text.rfind('\t') + 1), command_line);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "split"));
}

TEST_F(ProcessListTest, FailedExecuteIsLoggedRaisesAndLeavesTheListUnchanged) {
  execute_sleeper("kept");
  const std::string before = list.print();

  testing::internal::CaptureStdout();
  try {
    list.execute("/nonexistent/b.sh", {"x"});
    ADD_FAILURE() << "expected a process_error";
  } catch (const boost::process::process_error& error) {
    // rfind() with position 0 can match only at the start, so this is a prefix test: 0 means the
    // message begins with "execve failed".
    EXPECT_EQ(std::string(error.what()).rfind("execve failed", 0), 0u) << error.what();
  }
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_NE(log.find("[INFO] /nonexistent/b.sh x\n"), std::string::npos) << log;
  EXPECT_EQ(list.print(), before);
  // 0 means that children exist but none has ended. A zombie left by the failed launch would
  // return its pid, and having no children at all would return -1.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), 0) << "only the kept child may remain";
}

TEST_F(ProcessListTest, ChildStartsClean) {
  // Has to come before the launch: blocked and ignored signals survive both fork and exec, so the
  // child would inherit them.
  orv_test::DaemonLikeSignals daemon_signals;
  int pipe_ends[2];
  // Plain pipe() sets no close-on-exec flag, so both ends would stay open in the child unless the
  // launch closes them.
  ASSERT_EQ(::pipe(pipe_ends), 0);
  orv_test::Descriptor read_end(pipe_ends[0]);
  orv_test::Descriptor write_end(pipe_ends[1]);

  // A bare first word: sleep is found through PATH.
  list.execute("sleep", {"1000"});
  const int pid = std::stoi(list.print());

  const std::set<int> standard = {0, 1, 2};
  // Polled because a starting program briefly holds open the libraries it loads.
  EXPECT_TRUE(eventually([&] { return orv_test::open_descriptors(pid) == standard; }));
  // The masks are hexadecimal, with bit n-1 for signal n: an inherited SIGTERM (15) would show as
  // 4000 here, and in SigIgn below SIGPIPE (13) as 1000 and signal 33 as 100000000.
  EXPECT_EQ(orv_test::status_field(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(orv_test::status_field(pid, "SigIgn"), "0000000000000000");
}

TEST_F(ProcessListTest, ConcurrentCallersSeeEveryRecord) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i] {
      list.execute("sleep", {"1000", std::to_string(i)});
      list.print();
      // Runs while other threads launch and print; as all the children are still sleeping, it must
      // remove none of them.
      list.check_and_clear();
    });
  }
  for (std::thread& thread : threads) thread.join();

  const std::string text = list.print();
  // Newlines only separate records, so four records give three.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kThreads - 1) << text;
  // A capital A occurs only in "Alive", as the command lines are "sleep 1000 0" to "sleep 1000 3",
  // so this counts the running records.
  EXPECT_EQ(std::count(text.begin(), text.end(), 'A'), kThreads) << text;
  list.CloseAll();
  EXPECT_EQ(list.print(), "");
}

}  // namespace
}  // namespace vesk
