#include "ctl/fan_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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

TEST(FanOutTest, TellsOfEachResultAsSoonAsItIsIn) {
  // Item 0 waits until item 1 has been reported: the report of one cannot
  // wait for the others.
  std::atomic<bool> second_reported{false};
  std::vector<std::size_t> reported;
  std::mutex reported_mutex;
  const auto results = vesk::ctl::fan_out<std::size_t>(
      2,
      [&](std::size_t i) {
        if (i == 0) {
          for (int n = 0; n < 20000 && !second_reported; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        return i + 7;
      },
      2,
      [&](std::size_t i, const std::size_t& result) {
        EXPECT_EQ(result, i + 7);
        const std::lock_guard lock(reported_mutex);
        reported.push_back(i);
        if (i == 1) second_reported = true;
      });
  EXPECT_EQ(results, (std::vector<std::size_t>{7, 8}));
  EXPECT_EQ(reported, (std::vector<std::size_t>{1, 0}));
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
