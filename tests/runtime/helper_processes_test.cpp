#include "runtime/helper_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

namespace {

using vesk::HelperProcesses;
namespace fs = std::filesystem;

// The registry is one per process and its cleanup is final, so each test runs
// in a child process of its own (a death test) that reports what went wrong
// on standard error and through its exit status.
void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
  }
}

pid_t start_sleeper(HelperProcesses& registry) {
  return registry.start([] {
    const pid_t child = fork();
    if (child == 0) {
      execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    return child;
  });
}

// Runs `fn` on a thread of its own and reports whether it returned within a
// while; the thread is left behind when it did not.
bool returns_soon(std::function<void()> fn) {
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread([fn = std::move(fn), returned] {
    fn();
    *returned = true;
  }).detach();
  orv_test::eventually(std::chrono::milliseconds(300), [&] { return returned->load(); });
  return *returned;
}

TEST(HelperProcessesDeathTest, CleanupEndsEverythingAndThenHoldsBackEveryOtherCall) {
  const orv_test::TempDir tmp;
  const std::string pattern = tmp.str() + "/orvctl-ssh-XXXXXX";
  EXPECT_EXIT(
      {
        HelperProcesses& registry = HelperProcesses::instance();
        const std::string dir = registry.make_dir(pattern);
        const pid_t pid = start_sleeper(registry);
        check(fs::is_directory(dir) && pid > 0 && !orv_test::process_gone(pid), "set up");
        check(registry.end_all(), "the first cleanup does the work");
        check(!fs::exists(dir), "directory removed");
        check(orv_test::process_gone(pid), "process ended and reaped");
        check(!registry.end_all(), "a second cleanup has nothing to do");
        // The process is ending: nothing new is made, and a thread whose ssh
        // was ended waits for the exit instead of going on.
        check(!returns_soon([&] { registry.make_dir(pattern); }), "no new directory");
        std::atomic<bool> forked = false;
        check(!returns_soon([&] {
          registry.start([&] {
            forked = true;
            return pid_t{-1};
          });
        }),
              "no new process");
        check(!forked, "start function not run");
        check(!returns_soon([&] { registry.release(pid); }), "release waits");
        check(!returns_soon([&] { registry.remove_dir(dir); }), "remove_dir waits");
        check(fs::is_empty(tmp.path()), "nothing left");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(HelperProcessesDeathTest, NothingMadeWhileTheCleanupRunsOutlivesIt) {
  const orv_test::TempDir tmp;
  const std::string pattern = tmp.str() + "/orvctl-ssh-XXXXXX";
  EXPECT_EXIT(
      {
        HelperProcesses& registry = HelperProcesses::instance();
        std::mutex mutex;  // guards started
        std::vector<pid_t> started;
        std::atomic<int> made{0};
        // Workers go on making directories and processes, as fan-out threads
        // setting up hosts do, until the cleanup holds them back for good.
        for (int t = 0; t < 8; ++t) {
          std::thread([&] {
            for (int i = 0; i < 25; ++i) {
              registry.make_dir(pattern);
              ++made;
              const pid_t pid = start_sleeper(registry);
              std::lock_guard guard(mutex);
              started.push_back(pid);
            }
          }).detach();
        }
        check(orv_test::eventually(std::chrono::seconds(20), [&] { return made >= 12; }),
              "workers started");
        registry.end_all();
        check(fs::is_empty(tmp.path()), "no directory left right after the cleanup");
        const int made_by_then = made;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        check(made == made_by_then && fs::is_empty(tmp.path()), "nothing made after the cleanup");
        std::lock_guard guard(mutex);
        for (const pid_t pid : started) check(orv_test::process_gone(pid), "no process left");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
