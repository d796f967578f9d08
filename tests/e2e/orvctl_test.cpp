// The management program against the real daemon: what an operator types
// and what comes back.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/program.h"

namespace {

using orv_test::Daemon;
using orv_test::RunResult;

class Orvctl : public testing::Test {
 protected:
  void SetUp() override {
    inst_.add_module("job", "exec sleep 300\n");
    port_ = orv_test::free_port();
    daemon_ = std::make_unique<Daemon>(inst_.dir().str(), inst_.service_args(port_));
    ASSERT_TRUE(daemon_->wait_listening(port_)) << daemon_->out() << daemon_->err();
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
    }
  }

  RunResult orvctl(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {ORVCTL_PATH, "-p", std::to_string(port_), "-k",
                                     inst_.private_key()};
    argv.insert(argv.end(), words.begin(), words.end());
    return orv_test::run_program(inst_.dir().str(), argv);
  }

  orv_test::Installation inst_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(Orvctl, StartsListsAndKillsAScript) {
  const RunResult started = orvctl({"start", "job"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "OK\n");

  const RunResult listed = orvctl({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string pid = listed.out.substr(0, listed.out.find(' '));
  EXPECT_EQ(listed.out, pid + " bash " + inst_.subsystem() + "/job/_run.sh 1>/dev/null\n");

  const RunResult killed = orvctl({"kill", pid});
  EXPECT_EQ(killed.status, 0) << killed.err;
  EXPECT_TRUE(orv_test::process_gone(std::stoi(pid)));
  EXPECT_EQ(orvctl({"list"}).out, "");
}

TEST_F(Orvctl, ReportsDaemonRefusalsOnStandardErrorWithStatusOne) {
  const RunResult created = orvctl({"create", "web"});
  EXPECT_EQ(created.status, 0) << created.err;
  const RunResult again = orvctl({"create", "web"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "模块创建失败\n");
  EXPECT_EQ(again.out, "");

  const RunResult missing = orvctl({"start", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Target init script " + inst_.subsystem() + "/nope/_run.sh not exists\n");

  EXPECT_EQ(orvctl({"delete", "web"}).status, 0);
}

TEST_F(Orvctl, UnreachableDaemonAndBadUsageExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"start"},        // missing module
      {"kill", "abc"},  // not a pid
      {"frobnicate"},   // no such command
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words[0]);
    EXPECT_EQ(orvctl(words).status, 2);
  }
  EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
  daemon_.reset();
  const RunResult unreachable = orvctl({"list"});
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_NE(unreachable.err.find("cannot reach orvd at 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << unreachable.err;
}

}  // namespace
