#include "runtime/event_loop.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace {

using vesk::EventLoop;
using Clock = EventLoop::Clock;
using namespace std::chrono_literals;

TEST(EventLoop, RunsTimersInTheOrderTheyAreDueAndNotCancelledOnes) {
  EventLoop loop("test-loop");
  loop.start();
  std::mutex mutex;
  std::vector<int> order;
  std::promise<void> done;
  const auto now = Clock::now();
  auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
    };
  };
  loop.call_at(now + 30ms, note(3));
  const auto cancelled = loop.call_at(now + 20ms, note(99));
  loop.call_at(now + 10ms, note(2));
  loop.post(note(1));
  loop.call_at(now + 40ms, [&] { done.set_value(); });
  EXPECT_TRUE(loop.cancel(cancelled));
  EXPECT_FALSE(loop.cancel(cancelled));
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_GE(Clock::now() - now, 40ms);
}

TEST(EventLoop, CallsAWatchedDescriptorsHandlerUntilItIsUnwatched) {
  EventLoop loop("test-loop");
  loop.start();
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  std::atomic<int> calls{0};
  std::promise<std::string> read_all;
  std::string got;
  ASSERT_TRUE(loop.post([&] {
    EXPECT_TRUE(loop.on_loop_thread());
    loop.watch(ends[0], EPOLLIN, [&](std::uint32_t events) {
      ++calls;
      char buffer[16];
      const ssize_t n = read(ends[0], buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 || (events & EPOLLHUP) != 0) {
        // From its own handler, with an event of the same batch still to come.
        loop.unwatch(ends[0]);
        read_all.set_value(got);
      }
    });
  }));
  ASSERT_EQ(write(ends[1], "abc", 3), 3);
  close(ends[1]);
  auto result = read_all.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(result.get(), "abc");
  const int seen = calls;
  std::promise<void> settled;
  loop.post([&] { settled.set_value(); });
  settled.get_future().wait();
  EXPECT_EQ(calls, seen);
  close(ends[0]);
  EXPECT_FALSE(loop.on_loop_thread());
}

TEST(EventLoop, RefusesWorkOnceStoppedAndDestroysWhatNeverRan) {
  auto owned = std::make_shared<int>(7);
  EventLoop loop("test-loop");
  loop.start();
  loop.call_at(Clock::now() + 1h, [owned] {});
  EXPECT_EQ(owned.use_count(), 2);
  loop.stop();
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_FALSE(loop.post([] {}));
  EXPECT_EQ(loop.call_at(Clock::now(), [] {}), 0u);
  loop.stop();
}

}  // namespace
