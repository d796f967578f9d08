// However orvctl ends (but SIGKILL), it leaves no ssh forward behind: no
// private directory, no ssh process. The ssh here is a stand-in that never
// forwards, so no sshd is needed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t entries_in(const fs::path& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++count;
  return count;
}

// What is left under `dir`, one path per line, for a failure's message.
std::string listing_of(const fs::path& dir) {
  std::string listing;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    listing += fs::relative(entry.path(), dir).string() + "\n";
  return listing;
}

std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream lines(orv_test::read_file(path));
  for (pid_t pid = 0; lines >> pid;) pids.push_back(pid);
  return pids;
}

// 40 ssh targets, more than orvctl works on at once, whose ssh records its
// pid and then waits without ever forwarding.
class OrvctlEnding : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.path() / "forwards");
    const std::string fake =
        tmp_.write_file("fake-ssh", "#!/bin/sh\necho $$ >> " + pids_file() + "\nexec sleep 600\n");
    fs::permissions(fake, fs::perms::owner_all);
    argv_ = {"env",
             "TMPDIR=" + forwards().string(),
             "ORVCTL_SSH_COMMAND=" + fake,
             ORVCTL_PATH,
             "-k",
             inst_.private_key(),
             "--timeout",
             "600"};
    for (int i = 0; i < 40; ++i) argv_.insert(argv_.end(), {"--ssh", "host" + std::to_string(i)});
  }

  fs::path forwards() const { return tmp_.path() / "forwards"; }
  std::string pids_file() const { return tmp_.str() + "/pids"; }

  orv_test::Installation inst_;
  orv_test::TempDir tmp_;
  std::vector<std::string> argv_;
};

TEST_F(OrvctlEnding, ASignalEarlyInAFanOutLeavesNoForwardBehind) {
  // Signals at different points of setting up the hosts: as soon as the
  // first directory exists, while most threads are making theirs, and once
  // every thread waits on its running ssh.
  const struct {
    int signum;
    std::size_t directories;
    std::size_t running_ssh;
  } cases[] = {
      {SIGINT, 1, 0}, {SIGHUP, 1, 0}, {SIGTERM, 8, 0}, {SIGQUIT, 16, 0}, {SIGINT, 32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signum)) + " after " + std::to_string(c.directories));
    fs::remove(pids_file());
    std::vector<std::string> argv = argv_;
    argv.push_back("list");
    const pid_t pid =
        orv_test::spawn_captured(inst_.dir().str(), argv, tmp_.str() + "/out", tmp_.str() + "/err");
    EXPECT_TRUE(orv_test::eventually(60s, [&] {
      return entries_in(forwards()) >= c.directories &&
             pids_in(pids_file()).size() >= c.running_ssh;
    }));
    kill(pid, c.signum);
    const int status = orv_test::wait_for_exit(pid, 60s);
    ASSERT_NE(status, -1) << "orvctl did not end";
    EXPECT_EQ(status, 128 + c.signum);
    // Nor does it report the ssh it ended as its targets' failures.
    EXPECT_EQ(orv_test::read_file(tmp_.str() + "/err"), "");
    // Checked at once: orvctl ends and reaps its ssh processes before it exits.
    EXPECT_EQ(listing_of(forwards()), "");
    // Each case on its own: what one left must not fail the next.
    for (const auto& entry : fs::directory_iterator(forwards())) fs::remove_all(entry.path());
    const std::vector<pid_t> pids = pids_in(pids_file());
    EXPECT_GE(pids.size(), c.running_ssh);
    for (const pid_t ssh : pids) EXPECT_TRUE(orv_test::process_gone(ssh)) << ssh;
  }
}

}  // namespace
