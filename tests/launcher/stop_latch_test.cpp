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
