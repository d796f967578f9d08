#include "process/restart_chain.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <vector>

namespace {

using vesk::ExitRecord;
using vesk::RestartChain;
using vesk::RestartPolicy;
using State = RestartChain::State;
using namespace std::chrono_literals;

ExitRecord exited(int status) {
  ExitRecord end = ExitRecord::starting_now();
  end.note_end(status << 8);
  return end;
}

ExitRecord signalled(int signal) {
  ExitRecord end = ExitRecord::starting_now();
  end.note_end(signal);
  return end;
}

// A chain driven by a clock of the test's: `t` is now, and every wait it
// begins is recorded.
struct Driven {
  explicit Driven(RestartPolicy policy)
      : chain(1, "web", policy, [this](RestartChain& c) { changes.push_back(c.state()); }) {}

  // Starts a child at `t`, lets it run `ran`, ends it as `end` says; returns
  // the wait that follows, or nothing when the chain ended.
  std::optional<std::chrono::milliseconds> run(std::chrono::milliseconds ran,
                                               const ExitRecord& end = exited(1)) {
    chain.started(++pid, ExitRecord::Clock::now(), t);
    t += ran;
    chain.child_ended(end, t);
    if (chain.state() != State::kWaiting) return std::nullopt;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(chain.next_start() - t);
    t = chain.next_start();
    return wait;
  }

  RestartChain::Clock::time_point t{};
  pid_t pid = 100;
  std::vector<State> changes;
  RestartChain chain;
};

RestartPolicy policy(RestartPolicy::Duration delay, RestartPolicy::Duration max_delay,
                     std::optional<RestartPolicy::StartLimit> limit = std::nullopt,
                     RestartPolicy::When when = RestartPolicy::When::kFailure) {
  return {.when = when, .delay = delay, .max_delay = max_delay, .start_limit = limit};
}

TEST(RestartChain, DoublesTheWaitAfterEachQuickEndUpToTheMaximum) {
  Driven d(policy(100ms, 1000ms));
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(*d.run(10ms));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1000ms,
                                                           1000ms, 1000ms}));
  EXPECT_EQ(d.chain.restarts(), 6u);
  EXPECT_EQ(d.changes, std::vector<State>(7, State::kWaiting));
}

TEST(RestartChain, AChildThatRanLongerThanTheMaximumWaitStartsTheBackOffAgain) {
  Driven d(policy(100ms, 1000ms));
  d.run(10ms);
  d.run(10ms);
  EXPECT_EQ(d.run(10ms), 400ms);
  // Exactly the maximum is not longer than it.
  EXPECT_EQ(d.run(1000ms), 800ms);
  EXPECT_EQ(d.run(1001ms), 100ms);
  EXPECT_EQ(d.run(10ms), 200ms);
}

TEST(RestartChain, AZeroDelayRestartsAtOnceEveryTime) {
  Driven d(policy(0ms, 0ms));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.run(1ms), 0ms);
  // A long crash loop: each end costs no more than the first few (the delay
  // was once doubled once per end before it, under the tasks' lock).
  Driven storm(policy(0ms, 60000ms));
  for (int i = 0; i < 1000; ++i) storm.run(0ms);
  EXPECT_EQ(storm.run(0ms), 0ms);
  EXPECT_EQ(storm.chain.doublings(), 0u);
  Driven doubling(policy(1ms, 60000ms));
  for (int i = 0; i < 1000; ++i) doubling.run(0ms);
  EXPECT_EQ(doubling.run(0ms), 60000ms);
  EXPECT_EQ(doubling.chain.doublings(), 16u);
}

TEST(RestartChain, GivesUpWhenTheNextStartWouldPassTheLimitWithinItsWindow) {
  // Three starts within a second: the fourth, 0.4 s after the third, would be
  // within a second of the first two.
  Driven d(policy(100ms, 400ms, RestartPolicy::StartLimit{3, 1000ms}));
  EXPECT_EQ(d.run(0ms), 100ms);
  EXPECT_EQ(d.run(0ms), 200ms);
  EXPECT_EQ(d.run(0ms, exited(7)), std::nullopt);
  EXPECT_EQ(d.chain.state(), State::kGaveUp);
  EXPECT_EQ(d.chain.restarts(), 2u);
  EXPECT_EQ(d.chain.pid(), -1);
  EXPECT_EQ(d.chain.last_end()->exit_status, 7);
  EXPECT_EQ(d.changes.back(), State::kGaveUp);

  // Starts spread wider than the window never reach the limit.
  Driven spread(policy(1000ms, 1000ms, RestartPolicy::StartLimit{2, 1000ms}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(spread.run(500ms), 1000ms);
}

TEST(RestartChain, WhatCountsAsAFailureDependsOnThePolicy) {
  struct Case {
    RestartPolicy::When when;
    ExitRecord end;
    State state;
  };
  const Case cases[] = {
      {RestartPolicy::When::kFailure, exited(0), State::kDone},
      {RestartPolicy::When::kFailure, exited(1), State::kWaiting},
      {RestartPolicy::When::kFailure, signalled(SIGTERM), State::kWaiting},
      {RestartPolicy::When::kAlways, exited(0), State::kWaiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vesk::when_name(c.when) + std::string(" ") + vesk::state_name(c.state));
    Driven d(policy(0ms, 0ms, std::nullopt, c.when));
    d.run(5ms, c.end);
    EXPECT_EQ(d.chain.state(), c.state);
    EXPECT_EQ(d.changes, std::vector<State>{c.state});
  }
}

TEST(RestartChain, AStopEndsItAndLaterEndsAreIgnored) {
  Driven d(policy(100ms, 100ms));
  d.chain.started(7, ExitRecord::Clock::now(), d.t);
  EXPECT_TRUE(d.chain.stop());
  EXPECT_FALSE(d.chain.stop());
  d.chain.child_ended(exited(1), d.t);
  EXPECT_EQ(d.chain.state(), State::kStopped);
  EXPECT_FALSE(d.chain.live());
  EXPECT_TRUE(d.changes.empty());
}

TEST(RestartChain, ALaunchThatFailsCountsAsAStartThatEndedAtOnce) {
  Driven d(policy(100ms, 1000ms, RestartPolicy::StartLimit{3, 60000ms}));
  EXPECT_EQ(d.run(0ms), 100ms);
  d.chain.start_failed("execve failed: No such file or directory", d.t);
  EXPECT_EQ(d.chain.state(), State::kWaiting);
  EXPECT_EQ(d.chain.restarts(), 1u);
  EXPECT_EQ(d.chain.last_error(), "execve failed: No such file or directory");
  // Never retried at once, whatever the delay says.
  EXPECT_EQ(d.chain.next_start() - d.t, RestartChain::kFailedLaunchWait);
  d.t = d.chain.next_start();
  // The third start, and the end that would need a fourth.
  EXPECT_EQ(d.run(0ms), std::nullopt);
  EXPECT_EQ(d.chain.state(), State::kGaveUp);
  EXPECT_EQ(d.chain.restarts(), 2u);
  EXPECT_TRUE(d.chain.last_error().empty());
}

}  // namespace
