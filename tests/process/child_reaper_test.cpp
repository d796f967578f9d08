#include "process/child_reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process/child_probe.h"
#include "process/process_task.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using orv_test::eventually;
using orv_test::is_gone;
using Output = ProcessTask::Output;

// As the daemon does first thing in main(): this runs before any thread of the
// test program exists.
const bool child_signal_blocked = [] {
  ChildReaper::block_child_signal();
  return true;
}();

// Voluntary context switches of the reaper's thread, found by its name.
long reaper_switches() {
  long total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = orv_test::read_file((entry.path() / "comm").string());
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (name != ChildReaper::kThreadName) continue;
    std::ifstream in(entry.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stol(line.substr(24));
    }
  }
  return total;
}

// A child of an earlier test in this process may have left SIGCHLD pending,
// which a new reaper rightly takes as a reason to sweep.
void discard_pending_child_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  const timespec none{0, 0};
  while (::sigtimedwait(&set, nullptr, &none) == SIGCHLD) {
  }
}

// Tasks swept the way the service sweeps them: a running test each, under
// the lock that guards the list.
struct SweptTasks {
  void sweep() {
    ++sweeps;
    std::lock_guard lock(mutex);
    for (ProcessTask& task : tasks) task.isRunning();
  }

  std::mutex mutex;
  std::deque<ProcessTask> tasks;  // neither copyable nor movable
  std::atomic<int> sweeps{0};
};

TEST(ChildReaper, EndedChildrenAreReapedThroughTheirOwnersWithoutAnyoneAsking) {
  SweptTasks swept;
  ChildReaper reaper([&] { swept.sweep(); });
  swept.tasks.emplace_back("brief", "true", std::vector<std::string>{}, Output::Inherit);
  swept.tasks.emplace_back("long", "sleep", std::vector<std::string>{"1000"}, Output::Inherit);
  for (ProcessTask& task : swept.tasks) task.start();
  const int brief = swept.tasks[0].pid();
  const int running = swept.tasks[1].pid();
  reaper.start();

  EXPECT_TRUE(eventually([&] { return is_gone(brief); })) << "still a zombie";
  reaper.stop();
  std::lock_guard lock(swept.mutex);
  EXPECT_FALSE(swept.tasks[0].isRunning());
  EXPECT_EQ(swept.tasks[0].pid(), brief) << "the ended task keeps its pid";
  EXPECT_FALSE(is_gone(running));
  EXPECT_TRUE(swept.tasks[1].isRunning());
  swept.tasks[1].stop();
}

TEST(ChildReaper, ChildrenThatEndedBeforeTheStartAreReapedToo) {
  SweptTasks swept;
  swept.tasks.emplace_back("brief", "true", std::vector<std::string>{}, Output::Inherit);
  swept.tasks[0].start();
  const int brief = swept.tasks[0].pid();
  ASSERT_TRUE(
      eventually([&] { return orv_test::status_field(brief, "State").rfind("Z", 0) == 0; }));
  ChildReaper reaper([&] { swept.sweep(); });
  reaper.start();
  EXPECT_TRUE(eventually([&] { return is_gone(brief); })) << "still a zombie";
}

TEST(ChildReaper, SleepsWithoutWakingWhileNoChildEnds) {
  SweptTasks swept;
  swept.tasks.emplace_back("long", "sleep", std::vector<std::string>{"1000"}, Output::Inherit);
  swept.tasks[0].start();
  discard_pending_child_signal();
  ChildReaper reaper([&] { swept.sweep(); });
  reaper.start();
  ASSERT_TRUE(eventually([] { return reaper_switches() > 0; })) << "no thread of that name";
  // A measurement window, not a synchronisation: a polling reaper wakes
  // several times in it.
  const long before = reaper_switches();
  std::this_thread::sleep_for(600ms);
  const long after = reaper_switches();
  EXPECT_LE(after - before, 1);
  reaper.stop();
  EXPECT_EQ(swept.sweeps, 0);
  swept.tasks[0].stop();
}

TEST(ChildReaper, StopIsPromptIdempotentAndFinal) {
  discard_pending_child_signal();
  std::atomic<int> sweeps{0};
  struct Case {
    const char* what;
    bool start;
  };
  for (const Case& c : {Case{"started", true}, Case{"never started", false}}) {
    SCOPED_TRACE(c.what);
    ChildReaper reaper([&] { ++sweeps; });
    if (c.start) reaper.start();
    const auto before = std::chrono::steady_clock::now();
    reaper.stop();
    reaper.stop();
    // Generous: the thread waits without a time-out, so returning at all
    // means it woke.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    reaper.start();  // after stop(), nothing starts again
  }
  EXPECT_EQ(sweeps, 0);
}

TEST(ChildReaper, ASweepThatThrowsDoesNotEndTheReaper) {
  std::atomic<int> sweeps{0};
  ChildReaper reaper([&] {
    ++sweeps;
    throw std::runtime_error("running error");
  });
  reaper.start();
  ProcessTask brief("brief", "true", {}, Output::Inherit);
  brief.start();
  EXPECT_TRUE(eventually([&] { return sweeps >= 1; }));
  EXPECT_TRUE(eventually([&] { return !brief.isRunning(); }));
  brief.start();
  EXPECT_TRUE(eventually([&] { return sweeps >= 2; }));
  reaper.stop();
  brief.stop();
}

}  // namespace
}  // namespace vesk
