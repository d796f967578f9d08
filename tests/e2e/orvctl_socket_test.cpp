// orvctl and a daemon on a Unix socket: on this host, and on a far host
// through ssh and the `orvctl dial-stdio` bridge there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orv_test::RunResult;

using orv_test::contains;

// Each test starts a real daemon on a Unix socket in its own installation directory and runs
// orvctl against it as a separate process, judging it by exit status and output. The fixture owns
// the installation, the socket path and the daemon, and its `orvctl` helper puts the program path
// and key before the words of a test. One test names the socket directly, one talks raw HTTP
// through `dial-stdio` over two pipes, and one goes through an SSH server. State carries over
// within a test: a job started first is what the later `list` calls count.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Moves on by one character, not by the length of `part`, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Processes whose command line holds `text` (the far side's bridges here).
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only all-digit entries of /proc are processes; this also keeps std::stoi below from throwing
    // on names such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = orv_test::read_file(entry.path() / "cmdline");
    // The kernel separates the arguments in cmdline with NUL bytes. As spaces, they let `text`
    // span two arguments, as in "dial-stdio /path".
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (contains(line, text) && std::stoi(name) != ::getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

class OrvctlSocket : public testing::Test {
 protected:
  void SetUp() override {
    // The job sleeps far longer than a test takes, so it still counts as running when the tests
    // list it.
    inst_.add_module("job", "exec sleep 300\n");
    socket_ = inst_.dir().str() + "/orvd.sock";
    daemon_ = std::make_unique<orv_test::Daemon>(
        inst_.dir().str(), std::vector<std::string>{"-a", "unix:" + socket_, "-s",
                                                    inst_.subsystem(), "-k", inst_.public_key()});
    // A fatal failure here skips the test body, but TearDown still runs and stops the daemon.
    ASSERT_TRUE(orv_test::eventually(20s, [&] { return orv_test::unix_socket_accepts(socket_); }))
        << daemon_->err();
  }
  void TearDown() override {
    if (daemon_) {
      // Part of every test on this fixture: the daemon must still be there and exit with 0 on
      // SIGTERM.
      EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
    }
  }
  RunResult orvctl(std::vector<std::string> words) const {
    words.insert(words.begin(), {ORVCTL_PATH, "-k", inst_.private_key()});
    return orv_test::run_program(inst_.dir().str(), words);
  }

  // Declared before daemon_, and so destroyed after it: the daemon's object goes before the
  // installation whose directory it runs in.
  orv_test::Installation inst_;
  std::string socket_;
  std::unique_ptr<orv_test::Daemon> daemon_;
};

TEST_F(OrvctlSocket, DrivesADaemonOnASocketOfThisHost) {
  const std::string target = "unix:" + socket_;
  const RunResult started = orvctl({"-H", target, "start", "job"});
  EXPECT_EQ(started.status, 0) << started.err;
  const RunResult listed = orvctl({"-a", target, "--json", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json tasks = json::parse(listed.out);
  ASSERT_EQ(tasks.size(), 1u) << listed.out;
  EXPECT_EQ(tasks[0]["module"], "job");
  EXPECT_EQ(tasks[0]["state"], "running");
  const RunResult status = orvctl({"-H", target, "--json", "status"});
  EXPECT_TRUE(contains(status.out, "\"address\": \"" + target + "\"")) << status.out;
  // Several targets name each by its socket.
  const RunResult both = orvctl({"-H", target, "-H", target, "--json", "list"});
  // With several targets the answer is an array with one entry per target, each with a "daemon"
  // key; the same target given twice still gives two entries.
  EXPECT_EQ(json::parse(both.out)[1]["daemon"], target) << both.out;
}

TEST_F(OrvctlSocket, TheBridgeCarriesKeepAliveRequestsAndFailsAtOnceWithoutADaemon) {
  const RunResult missing = orvctl({"dial-stdio", inst_.dir().str() + "/none.sock"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(missing.err, "no socket at")) << missing.err;

  int to_bridge[2];
  int from_bridge[2];
  // The copies that dup2 makes on 0 and 1 lose the close-on-exec flag, so they alone survive
  // execv. Had the bridge inherited the write end of its own input, it would never see that input
  // end.
  ASSERT_EQ(::pipe2(to_bridge, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_bridge, O_CLOEXEC), 0);
  const pid_t bridge = ::fork();
  ASSERT_GE(bridge, 0);
  if (bridge == 0) {
    ::dup2(to_bridge[0], 0);
    ::dup2(from_bridge[1], 1);
    const char* argv[] = {ORVCTL_PATH, "dial-stdio", socket_.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(to_bridge[0]);
  ::close(from_bridge[1]);
  // The first request leaves the connection open, as HTTP/1.1 does by default; the second asks for
  // it to be closed, which is what lets the read loop below finish before its deadline.
  const std::string requests =
      "GET /api/v1/get_iv HTTP/1.1\r\nHost: orvd\r\n\r\n"
      "GET /api/v1/get_iv HTTP/1.1\r\nHost: orvd\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(to_bridge[1], requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  // Both answers on one connection; the daemon's close ends the output.
  std::string answers;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{from_bridge[0], POLLIN, 0};
    // Waits in slices of 100 ms, so that a silent bridge cannot hold the loop past the deadline.
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(from_bridge[0], buffer, sizeof buffer);
    if (got <= 0) break;
    answers.append(buffer, static_cast<std::size_t>(got));
  }
  EXPECT_EQ(count_of(answers, "HTTP/1.1 200 OK"), 2u) << answers;
  ::close(to_bridge[1]);
  ::close(from_bridge[0]);
  EXPECT_EQ(orv_test::wait_for_exit(bridge, 10s), 0);

  // Standard input that ends at once: the bridge half-closes, the daemon
  // closes, and the bridge is done.
  const RunResult idle = orvctl({"dial-stdio", socket_});
  EXPECT_EQ(idle.status, 0) << idle.err;
}

TEST_F(OrvctlSocket, ReachesAFarSocketThroughSshAndItsBridge) {
  std::string why;
  if (!orv_test::Sshd::usable(&why)) GTEST_SKIP() << why;
  const std::string bridge_dir = std::filesystem::path(ORVCTL_PATH).parent_path();
  // The argument is the search path of the far sessions; it begins with the directory of the
  // orvctl under test, so the bridge started there is the same program.
  const orv_test::Sshd sshd(bridge_dir + ":/usr/bin:/bin");
  const std::string dir = sshd.dir().str();
  // The user's own config shares connections, and the master is warm.
  const std::string config = sshd.dir().write_file(
      "ssh_config",
      "Host *\n  ControlMaster auto\n  ControlPersist 120\n  ControlPath " + dir + "/cm-%C\n");
  std::string with_config = sshd.ssh_command();
  // 12 is the length of "-F /dev/null". The text must be in the command: otherwise find gives npos
  // and replace throws.
  with_config.replace(with_config.find("-F /dev/null"), 12, "-F " + config);
  const auto far = [&](const std::string& ssh_command, const std::vector<std::string>& words) {
    std::vector<std::string> all = {"--ssh-command", ssh_command, "--ssh", "127.0.0.1" + socket_};
    all.insert(all.end(), words.begin(), words.end());
    return orvctl(all);
  };

  const RunResult started = far(sshd.ssh_command(), {"start", "job"});
  EXPECT_EQ(started.status, 0) << started.err;
  const RunResult listed = far(sshd.ssh_command(), {"--json", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out).size(), 1u) << listed.out;
  // The far bridge's own message, once marked as orvctl's.
  const RunResult missing = orvctl(
      {"--ssh-command", sshd.ssh_command(), "--ssh", "127.0.0.1" + socket_ + ".missing", "list"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(missing.err, "failed: no socket at " + socket_ + ".missing")) << missing.err;
  EXPECT_EQ(count_of(missing.err, "orvctl: "), 1u) << missing.err;

  // With -f, ssh goes to the background only after it has logged in, so the master is ready once
  // this returns. bash splits the command string into words.
  ASSERT_EQ(orv_test::run_program("/", {"bash", "-c",
                                        with_config + " -o ControlMaster=yes -f -N "
                                                      "127.0.0.1"})
                .status,
            0);
  // Taken after the master's own login, so any increase comes from orvctl opening a connection of
  // its own.
  const std::size_t logins = sshd.logins();
  const RunResult shared = far(with_config, {"--json", "list"});
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(sshd.logins(), logins) << "a connection bypassed the master";
  // The far host is this one, so its bridges show up in the local /proc. They may end a little
  // after orvctl does, hence the wait.
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    return processes_mentioning("dial-stdio " + socket_).empty();
  })) << "a bridge outlived orvctl";
  // The master would otherwise stay in the background, and its command line names the config in
  // the server's directory, which the last check of this test searches for.
  EXPECT_EQ(orv_test::run_program("/", {"bash", "-c", with_config + " -O exit 127.0.0.1"}).status,
            0);

  // A far side whose sessions find no orvctl says so.
  const orv_test::Sshd bare("/nonexistent");
  const RunResult lacking = far(bare.ssh_command(), {"list"});
  EXPECT_EQ(lacking.status, 2);
  EXPECT_TRUE(contains(lacking.err, "the far side has no orvctl dial-stdio")) << lacking.err;
  EXPECT_TRUE(orv_test::eventually(
      10s, [&] { return orv_test::ssh_clients_mentioning(sshd.dir().str()).empty(); }));
}

}  // namespace
