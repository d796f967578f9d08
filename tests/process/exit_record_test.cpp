/*
 * Follows the end of a child from its raw wait status up to what callers see. The bare record is
 * fed made-up statuses first, then ProcessTask and ProcessList are run with real children. Those
 * tests poll isRunning() or snapshot() until the end shows in the record, because a child ends at
 * a moment the test cannot fix.
 */
#include "process/exit_record.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "process/child_probe.h"
#include "process/process_list.h"
#include "process/process_task.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using orv_test::eventually;
using Clock = ExitRecord::Clock;

// Wait statuses as waitpid() writes them on Linux.
constexpr int exited_with(int status) {
  // The exit code sits in bits 8 to 15 and the low bits stay zero, so exited_with(3) is 0x0300 and
  // exited_with(255) is 0xff00.
  return status << 8;
}
constexpr int killed_by(int signal) {
  // The low seven bits hold the signal and the core-dump bit 0x80 stays clear, so
  // killed_by(SIGKILL) is plain 9.
  return signal;
}

TEST(ExitRecord, NotesHowAChildEnded) {
  struct Case {
    const char* name;
    int wait_status;
    std::optional<int> exit_status;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", exited_with(0), 0, std::nullopt},
      {"exit 3", exited_with(3), 3, std::nullopt},
      {"exit 255", exited_with(255), 255, std::nullopt},
      {"SIGKILL", killed_by(SIGKILL), std::nullopt, SIGKILL},
      {"SIGTERM", killed_by(SIGTERM), std::nullopt, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitRecord record = ExitRecord::starting_now();
    EXPECT_FALSE(record.has_ended());
    // An end two seconds ahead of the real clock: the equality below holds only if note_end()
    // stores the time it is given.
    const Clock::time_point at = record.started + std::chrono::seconds(2);
    record.note_end(c.wait_status, at);
    EXPECT_EQ(record.ended, at);
    EXPECT_EQ(record.exit_status, c.exit_status);
    EXPECT_EQ(record.signal, c.signal);
  }
}

TEST(ExitRecord, KeepsTheFirstEnd) {
  ExitRecord record = ExitRecord::starting_now();
  const Clock::time_point first = record.started + std::chrono::seconds(1);
  record.note_end(exited_with(3), first);
  // The second end differs in kind and time, so an overwrite would show as signal 9 or as an end
  // six seconds after the start.
  record.note_end(killed_by(SIGKILL), first + std::chrono::seconds(5));
  EXPECT_EQ(record.ended, first);
  EXPECT_EQ(record.exit_status, 3);
  EXPECT_EQ(record.signal, std::nullopt);
}

TEST(ProcessTaskExitRecord, RunningTestNotesExitStatusAndSignal) {
  orv_test::TempDir dir;
  const std::string exits = orv_test::write_script(dir, "exits.sh", "exit 3\n");
  ProcessTask exiting(exits, exits, {}, ProcessTask::Output::Inherit);
  ProcessTask killed("sleep", "sleep", {"1000"}, ProcessTask::Output::Inherit);
  const Clock::time_point before = Clock::now();
  exiting.start();
  killed.start();
  EXPECT_GE(exiting.exit_record().started, before);
  EXPECT_TRUE(killed.isRunning());
  EXPECT_FALSE(killed.exit_record().has_ended());

  // The signal goes straight to the pid, not through stop(), so the record can learn of it only
  // from the child's wait status.
  ASSERT_EQ(::kill(killed.pid(), SIGTERM), 0);
  // The && asks `killed` only once `exiting` has ended, so its noted end may lag the real one; it
  // still falls before `after`.
  EXPECT_TRUE(eventually([&] { return !exiting.isRunning() && !killed.isRunning(); }));
  const Clock::time_point after = Clock::now();

  EXPECT_EQ(exiting.exit_record().exit_status, 3);
  EXPECT_EQ(exiting.exit_record().signal, std::nullopt);
  EXPECT_EQ(killed.exit_record().signal, SIGTERM);
  EXPECT_EQ(killed.exit_record().exit_status, std::nullopt);
  for (const ProcessTask* task : {&exiting, &killed}) {
    // Must abort the test when no end is set, since the lines below dereference the optional.
    ASSERT_TRUE(task->exit_record().ended);
    EXPECT_LE(task->exit_record().started, *task->exit_record().ended);
    EXPECT_LE(*task->exit_record().ended, after);
  }
}

TEST(ProcessTaskExitRecord, StopNotesTheKillAndARestartBeginsAFreshRecord) {
  ProcessTask task("sleep", "sleep", {"1000"}, ProcessTask::Output::Inherit);
  task.start();
  task.stop();
  // Read with no isRunning() in between: stop() itself has to note the end before it returns.
  EXPECT_EQ(task.exit_record().signal, SIGKILL);
  task.start();
  EXPECT_FALSE(task.exit_record().has_ended());
  task.stop();
}

TEST(ProcessListExitRecord, SnapshotShowsEveryRecordWithItsEnd) {
  orv_test::TempDir dir;
  const std::string exits = orv_test::write_script(dir, "exits.sh", "exit 7\n");
  ProcessList list;
  list.execute(exits, {});
  list.execute("sleep", {"1000"});
  // Index 0 is the script because it was executed first. Only snapshot() is called while waiting.
  EXPECT_TRUE(eventually([&] { return list.snapshot()[0].exit_record.has_ended(); }));
  const std::vector<ProcessList::Snapshot> records = list.snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].command_line, exits);
  EXPECT_EQ(records[0].exit_record.exit_status, 7);
  EXPECT_EQ(records[1].command_line, "sleep 1000");
  EXPECT_GT(records[1].pid, 0);
  EXPECT_FALSE(records[1].exit_record.has_ended());
  list.CloseAll();
}

}  // namespace
}  // namespace vesk
