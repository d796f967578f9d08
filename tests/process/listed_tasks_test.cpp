/*
 * Runs stop_listed_task() over lists of fake tasks, with a callback standing in for the real stop.
 * Each case checks three results together: whether a task was found, which one the callback
 * received, and which tasks stay in the list.
 */
#include "process/listed_tasks.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

// A task with a fixed pid and state: two of them may share a pid, which
// real children do only after the kernel has reused an ended child's pid.
struct FakeTask {
  // Asking a fake changes nothing, so the outcome depends only on the values a case sets, not on
  // when or how often the state is read.
  int pid() const { return pid_value; }
  bool isRunning() const { return running; }

  std::string name;
  int pid_value;
  bool running;
};

using Tasks = std::vector<std::shared_ptr<FakeTask>>;

std::shared_ptr<FakeTask> task(const std::string& name, int pid, bool running) {
  return std::make_shared<FakeTask>(FakeTask{name, pid, running});
}

std::string names(const Tasks& tasks) {
  std::string text;
  for (const auto& t : tasks) text += (text.empty() ? "" : " ") + t->name;
  return text;
}

// The running task wins wherever it stands; with none running, the first ended one is chosen. In
// the first case pid 7 matches "old" and "new": "old" is passed over, "new" is stopped, both leave
// the list, and "a" with pid 8 stays.
TEST(StopListedTask, ChoosesTheRunningTaskOfAPidAndDropsItsEndedNamesakes) {
  struct Case {
    std::string what;
    Tasks tasks;
    int pid;
    std::string stopped;  // empty: none
    std::string left;
  };
  const std::vector<Case> cases = {
      {"ended first, running later",
       {task("old", 7, false), task("a", 8, true), task("new", 7, true)},
       7,
       "new",
       "a"},
      {"running first, ended later",
       {task("new", 7, true), task("old", 7, false), task("a", 8, true)},
       7,
       "new",
       "a"},
      {"two ended, none running",
       {task("a", 8, true), task("old", 7, false), task("older", 7, false)},
       7,
       "old",
       "a"},
      {"one running task",
       {task("a", 8, true), task("b", 7, true), task("c", 9, false)},
       7,
       "b",
       "a c"},
      {"no task with the pid", {task("a", 8, true), task("b", 9, false)}, 7, "", "a b"},
      {"an empty list", {}, 7, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases are const and the call removes entries, so it works on a copy of the list; the
    // pointers still lead to the same fakes.
    Tasks tasks = c.tasks;
    std::string stopped;
    const bool found =
        stop_listed_task(tasks, c.pid, [&](FakeTask& chosen) { stopped += chosen.name; });
    EXPECT_EQ(found, !c.stopped.empty());
    EXPECT_EQ(stopped, c.stopped);
    EXPECT_EQ(names(tasks), c.left);
  }
}

TEST(StopListedTask, AStopThatRaisesRemovesNothing) {
  Tasks tasks = {task("old", 7, false), task("new", 7, true)};
  EXPECT_THROW(
      stop_listed_task(tasks, 7, [](FakeTask&) { throw std::runtime_error("terminate error"); }),
      std::runtime_error);
  // Even the ended "old" is still there, so nothing may be erased before the callback has
  // returned.
  EXPECT_EQ(names(tasks), "old new");
}

}  // namespace
}  // namespace vesk
