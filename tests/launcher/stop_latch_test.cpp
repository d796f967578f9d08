/*
 * Exercises vesk::Cv_wait as a one-way latch: once notify() has been called, wait() returns at
 * once, and a reaction registered through on_release() runs a single time, provided its handle is
 * still alive. Each test builds its own latch, so no state passes between them.
 */
#include "launcher/stop_latch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "support/bounded.h"

using namespace std::chrono_literals;

TEST(StopLatch, ReleaseBeforeWaitEndsTheWaitAtOnce) {
  vesk::Cv_wait latch;
  latch.notify();
  if (!orv_test::finishes_within(5s, [&] { latch.wait(); })) {
    ADD_FAILURE() << "an early release was lost";
    // The call is still blocked in wait() on this latch, so a normal return would destroy the
    // latch under it.
    std::_Exit(1);
  }
}

TEST(StopLatch, WaitSleepsUntilReleasedFromAnotherThread) {
  vesk::Cv_wait latch;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    latch.wait();
    woke = true;
  });
  EXPECT_FALSE(woke);
  latch.notify();
  latch.notify();  // releasing a released latch changes nothing
  waiter.join();
  EXPECT_TRUE(woke);
}

TEST(StopLatch, ReactionRunsOnceOnTheReleaseThatComesWhileItIsHeld) {
  vesk::Cv_wait latch;
  int runs = 0;
  {
    const auto reaction = latch.on_release([&] { ++runs; });
    EXPECT_EQ(runs, 0);
    // The join orders the increment before the read below.
    std::thread([&] { latch.notify(); }).join();
    EXPECT_EQ(runs, 1);
    latch.notify();
    EXPECT_EQ(runs, 1);
  }
  // The release stays: the next reaction runs at once, on this thread.
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  const auto late = latch.on_release([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, caller);
}

TEST(StopLatch, ReactionThatIsGoneDoesNotRun) {
  vesk::Cv_wait latch;
  bool ran = false;
  {
    const auto reaction = latch.on_release([&] { ran = true; });
  }
  latch.notify();
  EXPECT_FALSE(ran);
  latch.wait();  // released all the same
}
