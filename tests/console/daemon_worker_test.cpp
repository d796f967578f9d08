#include "console/daemon_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ctl/commands.h"
#include "support/bounded.h"
#include "support/daemon.h"

namespace {

using vesk::console::DaemonState;
using vesk::console::DaemonWorker;

// Nothing listens on the daemon's port: the worker records the failure and
// since when the daemon has not answered, and a change fails the same way.
TEST(DaemonWorker, RecordsSinceWhenItsDaemonHasNotAnswered) {
  vesk::ctl::SessionSettings settings;
  const DaemonState::Clock::time_point before = DaemonState::Clock::now();
  DaemonWorker worker(vesk::ctl::parse_host("127.0.0.1:" + std::to_string(orv_test::free_port())),
                      settings);
  // Nobody watched it yet, so nobody asked the daemon.
  EXPECT_TRUE(worker.watch().list.is_null());

  DaemonState state;
  ASSERT_TRUE(orv_test::eventually(std::chrono::seconds(20), [&] {
    state = worker.watch();
    return !state.list.is_null();
  }));
  EXPECT_EQ(state.list.at("daemon"), worker.label());
  EXPECT_TRUE(state.list.contains("error")) << state.list;
  EXPECT_EQ(state.procs, state.list);
  EXPECT_EQ(state.status, state.list);
  EXPECT_FALSE(state.answered);
  ASSERT_TRUE(state.silent_since);
  EXPECT_GE(*state.silent_since, before);

  const nlohmann::json entry = worker.submit_change(vesk::ctl::clear_command).get();
  EXPECT_TRUE(entry.contains("error")) << entry;
  // Still silent since the first attempt, not since the latest.
  EXPECT_EQ(worker.watch().silent_since, state.silent_since);
}

}  // namespace
