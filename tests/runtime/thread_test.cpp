#include "runtime/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>

#include "support/bounded.h"

using vesk::Thread;
using namespace std::chrono_literals;

namespace {

// A hang would block the whole suite; fail and leave instead.
void require_within(std::chrono::milliseconds limit, std::function<void()> fn) {
  if (!orv_test::finishes_within(limit, std::move(fn))) {
    ADD_FAILURE() << "hung for longer than " << limit.count() << " ms";
    std::_Exit(1);
  }
}

struct Counts {
  std::atomic<int> idle{0}, start{0}, run{0}, end{0};
  // Set by an idle call after an end callback: the worker is back asleep.
  // Idle calls before launch()'s wake do not count.
  std::atomic<bool> idle_after_end{false};
};

Thread::Callback idle_waits(Counts& c) {
  return [&c](Thread& t) {
    ++c.idle;
    if (c.end > 0) c.idle_after_end = true;
    t.wait_change();
  };
}

Thread::Callback counts(std::atomic<int>& n) {
  return [&n](Thread&) { ++n; };
}

// on_start that answers the launch with stop(): the worker goes back to idle.
Thread::Callback start_then_idle(Counts& c) {
  return [&c](Thread& t) {
    ++c.start;
    t.stop();
  };
}

}  // namespace

TEST(Thread, ShutWhileIdleSkipsStartAndRunAndEndsAfterOneEnd) {
  Counts c;
  Thread t(idle_waits(c), start_then_idle(c), counts(c.run), counts(c.end));
  require_within(5s, [&] { t.launch(); });
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return c.idle_after_end.load(); }));

  t.shut();
  require_within(5s, [&] { t.join(); });
  EXPECT_EQ(c.start, 1);
  EXPECT_EQ(c.run, 0);
  EXPECT_EQ(c.end, 2);  // one for the launch cycle, one for the shut
  EXPECT_EQ(t.check(), Thread::kShut);
}

TEST(Thread, ExceptionInStartIsReportedAnswersLaunchAndReturnsToIdle) {
  Counts c;
  Thread t(
      idle_waits(c),
      [&c](Thread&) {
        ++c.start;
        throw std::runtime_error("x");
      },
      counts(c.run), counts(c.end));

  testing::internal::CaptureStdout();
  require_within(5s, [&] { t.launch(); });
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return c.idle >= 1; }));
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, "Thread throw a exception: x\n");
  EXPECT_EQ(t.check(), Thread::kIdle);
  EXPECT_EQ(c.end, 0);
  EXPECT_EQ(c.run, 0);
  t.shut();
  require_within(5s, [&] { t.join(); });
}

TEST(Thread, ExceptionAfterShutDoesNotUndoIt) {
  Counts c;
  Thread t(idle_waits(c), start_then_idle(c), counts(c.run), [&c](Thread& t) {
    if (++c.end > 1 && t.check() == Thread::kShut) throw std::runtime_error("end failed");
  });
  require_within(5s, [&] { t.launch(); });
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return c.idle_after_end.load(); }));

  testing::internal::CaptureStdout();
  t.shut();
  require_within(5s, [&] { t.join(); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Thread throw a exception: end failed\n");
  EXPECT_EQ(t.check(), Thread::kShut);
}

TEST(Thread, StartReturningWhileWokenRunsEndAndStartsAgain) {
  Counts c;
  Thread t(idle_waits(c), counts(c.start), counts(c.run), counts(c.end));
  t.wake();  // the worker starts in the woken state, without launch()'s wait
  std::thread worker([&] { t.main(); });
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return c.start >= 3; }));
  t.shut();
  worker.join();
  EXPECT_EQ(c.run, 0);
  EXPECT_GE(c.end, 2);
  EXPECT_EQ(c.idle, 0);
}

TEST(Thread, RunStateCallsRunUntilTheStateChanges) {
  Counts c;
  Thread t(
      idle_waits(c), [](Thread& t) { t.run(); },
      [&c](Thread& t) {
        if (++c.run == 3) t.stop();
      },
      counts(c.end));
  require_within(5s, [&] { t.launch(); });
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return c.idle_after_end.load(); }));
  EXPECT_EQ(c.run, 3);
  EXPECT_EQ(c.end, 1);
  t.shut();
  require_within(5s, [&] { t.join(); });
}

TEST(Thread, CheckDoesNotWaitForARunningCallback) {
  std::atomic<bool> release{false};
  Counts c;
  Thread t(
      idle_waits(c),
      [&](Thread& t) {
        t.run();
        while (!release) std::this_thread::sleep_for(1ms);
        t.stop_if_running();
      },
      counts(c.run), counts(c.end));
  require_within(5s, [&] { t.launch(); });
  EXPECT_EQ(t.check(), Thread::kRunning);  // the worker is still inside on_start
  release = true;
  t.shut();
  require_within(5s, [&] { t.join(); });
}

// The worker has seen state 0 and is about to sleep when shut() lands: the
// wait that follows must not sleep through it, or join() never returns.
TEST(Thread, ShutBetweenIdleTestAndWaitIsNotLost) {
  std::promise<void> about_to_wait;
  std::promise<void> shut_done;
  std::atomic<int> idle_after_start{0};
  Counts c;
  Thread t(
      [&](Thread& t) {
        // Idle calls before the launch's wake are not the moment under test.
        if (c.start > 0 && ++idle_after_start == 1) {
          about_to_wait.set_value();
          shut_done.get_future().wait();
        }
        t.wait_change();
      },
      start_then_idle(c), counts(c.run), counts(c.end));
  require_within(5s, [&] { t.launch(); });
  require_within(5s, [&] { about_to_wait.get_future().wait(); });
  t.shut();
  shut_done.set_value();
  require_within(5s, [&] { t.join(); });
  EXPECT_EQ(idle_after_start, 1);
}

TEST(Thread, StopIfRunningNeverOverwritesShut) {
  Counts c;
  Thread t(idle_waits(c), counts(c.start), counts(c.run), counts(c.end));
  t.shut();
  EXPECT_FALSE(t.stop_if_running());
  EXPECT_EQ(t.check(), Thread::kShut);
  t.run();
  EXPECT_TRUE(t.stop_if_running());
  EXPECT_EQ(t.check(), Thread::kIdle);
}

TEST(Thread, LaunchAfterShutReturnsAtOnceAndStartsNothing) {
  Counts c;
  Thread t(idle_waits(c), start_then_idle(c), counts(c.run), counts(c.end));
  t.shut();
  require_within(5s, [&] { t.launch(); });
  require_within(5s, [&] { t.join(); });
  EXPECT_EQ(c.start, 0);
  EXPECT_EQ(t.check(), Thread::kShut);
}

// The handshake and the idle wait race with the new worker thread; repeat
// them so that a lost wake-up would show up as a hang.
TEST(Thread, LaunchAndShutHandshakeHoldsUnderRepetition) {
  for (int i = 0; i < 300; ++i) {
    Counts c;
    Thread t(
        idle_waits(c),
        [&c](Thread& t) {
          ++c.start;
          t.run();
          t.wait_change();  // serve until shut() or stop_if_running()
          t.stop_if_running();
        },
        counts(c.run), counts(c.end));
    require_within(5s, [&] { t.launch(); });
    t.shut();
    require_within(5s, [&] { t.join(); });
    ASSERT_EQ(c.start, 1) << "iteration " << i;
    ASSERT_GE(c.end, 1) << "iteration " << i;
  }
}
