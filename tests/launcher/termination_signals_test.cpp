#include "launcher/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/bounded.h"

using namespace std::chrono_literals;

namespace {

std::atomic<int> terms{0};
std::atomic<int> ints{0};
std::atomic<bool> on_other_thread{true};
std::thread::id test_thread;

void record(int signum) {
  if (std::this_thread::get_id() == test_thread) on_other_thread = false;
  if (signum == SIGTERM) ++terms;
  if (signum == SIGINT) ++ints;
}

}  // namespace

// Process-directed signals, as a service manager or a terminal sends them,
// reach the handler on the receiving thread, every one of them.
TEST(TerminationSignals, DeliversEachSignalToTheHandlerOnItsOwnThread) {
  test_thread = std::this_thread::get_id();
  {
    vesk::TerminationSignals signals(record);
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(orv_test::eventually(5s, [] { return terms == 1; }));
    kill(getpid(), SIGINT);
    ASSERT_TRUE(orv_test::eventually(5s, [] { return ints == 1; }));
    kill(getpid(), SIGTERM);
    ASSERT_TRUE(orv_test::eventually(5s, [] { return terms == 2; }));
  }
  EXPECT_TRUE(on_other_thread);

  // Both stay blocked after the receiver is gone, so a late one cannot kill
  // a process that is already on its way out.
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGTERM));
  EXPECT_TRUE(sigismember(&mask, SIGINT));
}
