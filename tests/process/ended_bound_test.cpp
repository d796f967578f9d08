#include "process/ended_bound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = vesk::ExitRecord::OrderClock;

// A listed task as the bound sees it: a name and its exit record.
struct FakeTask {
  std::string name;
  vesk::ExitRecord record;
  const vesk::ExitRecord& exit_record() const { return record; }
};
using Tasks = std::vector<std::shared_ptr<FakeTask>>;

// "r" runs; "eN" ended at second N (a suffix letter tells equal ends apart).
Tasks tasks_of(const std::vector<std::string>& names) {
  Tasks tasks;
  for (const std::string& name : names) {
    vesk::ExitRecord record{};
    if (name[0] == 'e') {
      record.end_order = Clock::time_point{} + std::chrono::seconds(std::stoi(name.substr(1)));
    }
    tasks.push_back(std::make_shared<FakeTask>(FakeTask{name, record}));
  }
  return tasks;
}

std::vector<std::string> names(const Tasks& tasks) {
  std::vector<std::string> out;
  for (const auto& task : tasks) out.push_back(task->name);
  return out;
}

TEST(DropOldestEnded, DropsTheEarliestEndsBeyondTheLimitAndNeverARunningTask) {
  struct Case {
    std::string what;
    std::vector<std::string> tasks;
    std::size_t limit;
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
  };
  const std::vector<Case> cases = {
      {"at the limit", {"e3", "r", "e1"}, 2, {"e3", "r", "e1"}, {}},
      {"only running", {"r", "r"}, 0, {"r", "r"}, {}},
      {"one over", {"e3", "r", "e1", "e2"}, 2, {"e3", "r", "e2"}, {"e1"}},
      {"running between the ended",
       {"r", "e5", "r", "e1", "e3", "e4"},
       1,
       {"r", "e5", "r"},
       {"e1", "e3", "e4"}},
      {"equal ends go in list order",
       {"e2a", "e1", "e2b", "e2c"},
       1,
       {"e2c"},
       {"e2a", "e1", "e2b"}},
      {"limit zero", {"e1", "r", "e2"}, 0, {"r"}, {"e1", "e2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tasks tasks = tasks_of(c.tasks);
    Tasks dropped;
    EXPECT_EQ(vesk::drop_oldest_ended(tasks, c.limit, dropped), c.dropped.size());
    EXPECT_EQ(names(tasks), c.kept);
    EXPECT_EQ(names(dropped), c.dropped);
  }
}

// The order of ends is the order they were noted in, whatever the wall clock
// said: after it was stepped back, the scripts that ended a moment ago must
// not sort among the oldest.
TEST(DropOldestEnded, AWallClockSteppedBackDoesNotReorderTheEnds) {
  const auto ten = vesk::ExitRecord::Clock::time_point{} + std::chrono::hours(10);
  Tasks tasks = tasks_of({"r", "r", "r"});
  const std::chrono::system_clock::duration walls[] = {
      std::chrono::hours(0), -std::chrono::hours(1), -std::chrono::minutes(59)};
  for (std::size_t i = 0; i < tasks.size(); ++i) tasks[i]->record.note_end(0, ten + walls[i]);
  tasks[0]->name = "first";
  tasks[1]->name = "second, clock stepped back";
  tasks[2]->name = "third";
  Tasks dropped;
  EXPECT_EQ(vesk::drop_oldest_ended(tasks, 2, dropped), 1u);
  EXPECT_EQ(names(dropped), std::vector<std::string>{"first"});
  EXPECT_EQ(names(tasks), (std::vector<std::string>{"second, clock stepped back", "third"}));
}

TEST(DropOldestEnded, KeepsTheLatestEndsInTheirOrderAmongManyTasks) {
  // The daemon's own bound over ends noted out of list order, with running
  // tasks and many equal ends, as a long-lived daemon's list looks.
  constexpr std::size_t kTasks = 3 * vesk::kMaxEndedTasks;
  std::mt19937 random(19);
  std::uniform_int_distribution<int> end_second(0, 5000);
  Tasks tasks;
  for (std::size_t i = 0; i < kTasks; ++i) {
    vesk::ExitRecord record{};
    if (i % 7 != 0)
      record.end_order = Clock::time_point{} + std::chrono::seconds(end_second(random));
    tasks.push_back(std::make_shared<FakeTask>(FakeTask{std::to_string(i), record}));
  }
  const Tasks before = tasks;
  std::vector<Clock::time_point> ends;
  for (const auto& task : tasks) {
    if (task->record.end_order) ends.push_back(*task->record.end_order);
  }
  std::sort(ends.begin(), ends.end());
  const std::size_t excess = ends.size() - vesk::kMaxEndedTasks;

  Tasks dropped;
  ASSERT_EQ(vesk::drop_oldest_ended(tasks, vesk::kMaxEndedTasks, dropped), excess);
  ASSERT_EQ(dropped.size(), excess);
  // Every dropped task ended no later than every kept one that ended.
  const Clock::time_point cut = ends[excess - 1];
  std::size_t kept_ended = 0;
  for (const auto& task : tasks) {
    if (!task->record.end_order) continue;
    ++kept_ended;
    EXPECT_GE(*task->record.end_order, cut);
  }
  EXPECT_EQ(kept_ended, vesk::kMaxEndedTasks);
  for (const auto& task : dropped) EXPECT_LE(*task->record.end_order, cut);
  // The kept tasks are the list less the dropped, in the list's order.
  const std::set<const FakeTask*> gone = [&] {
    std::set<const FakeTask*> out;
    for (const auto& task : dropped) out.insert(task.get());
    return out;
  }();
  Tasks expected;
  for (const auto& task : before) {
    if (!gone.contains(task.get())) expected.push_back(task);
  }
  EXPECT_EQ(tasks, expected);
}

}  // namespace
