#include "ctl/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace {

TEST(FanOutTest, KeepsIndexOrderAndBoundsConcurrency) {
  for (const std::size_t count : {0u, 1u, 5u, 100u}) {
    SCOPED_TRACE(count);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    const auto results = vesk::ctl::fan_out<std::size_t>(
        count,
        [&](std::size_t i) {
          const int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
          --running;
          return i * 10;
        },
        4);
    ASSERT_EQ(results.size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(results[i], i * 10);
    EXPECT_LE(most.load(), 4);
  }
}

TEST(FanOutTest, RethrowsAWorkersExceptionAfterAllFinished) {
  std::atomic<int> finished{0};
  EXPECT_THROW(vesk::ctl::fan_out<int>(10,
                                       [&](std::size_t i) {
                                         ++finished;
                                         if (i == 3) throw std::runtime_error("boom");
                                         return 0;
                                       }),
               std::runtime_error);
  EXPECT_EQ(finished.load(), 10);
}

}  // namespace
