// orvctl reaching a daemon on a remote loopback through a real OpenSSH
// server on 127.0.0.1, and never leaving an ssh process behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/missing_syscall.h"
#include "support/program.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orv_test::RunResult;

using orv_test::contains;

bool empty_dir(const std::string& dir) {
  return std::filesystem::is_empty(dir);
}

// Runs `argv` with standard output a pipe whose reader is already gone and
// standard error into `err_path`; the wait status as a shell shows it, or -1
// (after SIGKILL) when it does not end within a minute.
int run_into_closed_pipe(const std::vector<std::string>& argv, const std::string& err_path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  close(fds[0]);
  const pid_t pid = orv_test::spawn_into(".", argv, fds[1], err_path);
  close(fds[1]);
  return orv_test::wait_for_exit(pid, 60s);
}

class OrvctlSsh : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!orv_test::Sshd::usable(&why)) GTEST_SKIP() << why;
    inst_.add_module("job", "exec sleep 300\n");
    port_ = orv_test::free_port();
    daemon_ = std::make_unique<orv_test::Daemon>(inst_.dir().str(), inst_.service_args(port_));
    ASSERT_TRUE(daemon_->wait_listening(port_)) << daemon_->err();
    sshd_ = std::make_unique<orv_test::Sshd>();
  }
  void TearDown() override {
    if (sshd_) {
      EXPECT_EQ(orv_test::ssh_clients_mentioning(sshd_->dir().str()), std::vector<pid_t>{})
          << "an ssh process outlived orvctl";
    }
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
    }
  }

  std::vector<std::string> argv(const std::string& ssh_command, int daemon_port,
                                const std::vector<std::string>& words) const {
    std::vector<std::string> all = {ORVCTL_PATH,
                                    "-k",
                                    inst_.private_key(),
                                    "-p",
                                    std::to_string(daemon_port),
                                    "--ssh-command",
                                    ssh_command,
                                    "--ssh",
                                    "127.0.0.1"};
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }
  RunResult orvctl(const std::vector<std::string>& words) const {
    return orv_test::run_program(inst_.dir().str(), argv(sshd_->ssh_command(), port_, words));
  }

  orv_test::Installation inst_;
  int port_ = 0;
  std::unique_ptr<orv_test::Daemon> daemon_;
  std::unique_ptr<orv_test::Sshd> sshd_;
};

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// TCP connections to 127.0.0.1:`port` that sshd still holds open for a
// channel (its own end, ESTABLISHED).
int channels_to(int port) {
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X 01 ", port);
  return static_cast<int>(count_of(orv_test::read_file("/proc/net/tcp"), remote));
}

TEST_F(OrvctlSsh, DrivesTheDaemonThroughTheForward) {
  // One channel carries the session key, the IV and the command: no probes.
  const std::string channel = "target 127.0.0.1 port " + std::to_string(port_);
  const std::size_t channels_before = count_of(sshd_->log(), channel);
  const RunResult started = orvctl({"start", "job"});
  ASSERT_EQ(started.status, 0) << started.err << sshd_->log();
  EXPECT_EQ(started.out, "OK\n");
  EXPECT_EQ(count_of(sshd_->log(), channel), channels_before + 1) << sshd_->log();

  const RunResult listed = orvctl({"--json", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const json scripts = json::parse(listed.out);
  ASSERT_EQ(scripts.size(), 1u) << scripts;
  EXPECT_EQ(scripts[0]["module"], "job");

  const RunResult table = orvctl({"list"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("PID")) << table.out;
  EXPECT_TRUE(contains(table.out, "job")) << table.out;

  // The command from the environment, and an SSH target beside a direct one.
  const RunResult mixed = orv_test::run_program(
      inst_.dir().str(), {"env", "ORVCTL_SSH_COMMAND=" + sshd_->ssh_command(), ORVCTL_PATH, "-k",
                          inst_.private_key(), "-p", std::to_string(port_), "--ssh", "127.0.0.1",
                          "-H", "127.0.0.1:" + std::to_string(port_), "--json", "kill",
                          std::to_string(scripts[0]["pid"].get<int>())});
  EXPECT_EQ(mixed.status, 1) << mixed.err;  // the second kill finds the pid gone
  const json answers = json::parse(mixed.out);
  EXPECT_EQ(answers[0],
            json({{"daemon", "127.0.0.1:" + std::to_string(port_)}, {"result", {{"ok", true}}}}));
  EXPECT_EQ(answers[1]["daemon"], "ssh://127.0.0.1");
  EXPECT_EQ(answers[1]["result"]["status"], 404);
}

TEST_F(OrvctlSsh, FollowsAScriptsOutputThroughTheForwardOnOneConnection) {
  inst_.add_module("talk", "echo hello\nsleep 1.5\necho bye\n");
  ASSERT_EQ(orvctl({"start", "talk"}).status, 0);
  // A dozen requests and more while it sleeps, on one connection, and so
  // through one channel: a person at a terminal, for whom orvctl starts no
  // master of its own, logs in once.
  const std::string channel = "target 127.0.0.1 port " + std::to_string(port_);
  const std::size_t channels_before = count_of(sshd_->log(), channel);
  const RunResult followed = orvctl({"logs", "-f", "talk"});
  EXPECT_EQ(followed.status, 0) << followed.err << sshd_->log();
  EXPECT_EQ(followed.out, "hello\nbye\n");
  EXPECT_EQ(count_of(sshd_->log(), channel), channels_before + 1) << sshd_->log();
}

TEST_F(OrvctlSsh, SshFailuresAreReportedWithSshsOwnMessage) {
  const std::string dir = sshd_->dir().str();
  const std::string base = "ssh -F /dev/null -o IdentitiesOnly=yes -o IdentityAgent=none -p " +
                           std::to_string(sshd_->port());
  const int closed_port = orv_test::free_port();
  const struct {
    std::string ssh_command;
    int daemon_port;
    std::string message;
  } cases[] = {
      {base + " -i " + dir + "/host_key -o UserKnownHostsFile=" + dir + "/known_hosts", port_,
       "Permission denied"},
      {base + " -i " + dir +
           "/user_key -o UserKnownHostsFile=/dev/null "
           "-o StrictHostKeyChecking=yes",
       port_, "Host key verification failed"},
      {sshd_->ssh_command(), closed_port, "open failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult result =
        orv_test::run_program(inst_.dir().str(), argv(c.ssh_command, c.daemon_port, {"list"}));
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(contains(result.err, "ssh://127.0.0.1")) << result.err;
    EXPECT_TRUE(contains(result.err, c.message)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(orv_test::ssh_clients_mentioning(dir), std::vector<pid_t>{});
    // A far port nobody listens on, as on a packaged host: where to look instead.
    EXPECT_EQ(contains(result.err,
                       "the package's orvd listens on /run/orvd/orvd.sock: --ssh "
                       "127.0.0.1/run/orvd/orvd.sock)"),
              c.daemon_port == closed_port)
        << result.err;
  }
}

TEST_F(OrvctlSsh, ReachesEveryHostOfAFleet) {
  std::vector<std::string> words = {"--json"};
  constexpr int kHosts = 40;
  for (int i = 1; i < kHosts; ++i) words.insert(words.end(), {"--ssh", "127.0.0.1"});
  words.push_back("list");
  const RunResult result = orv_test::run_program(
      inst_.dir().str(), argv(sshd_->ssh_command(), port_, words), std::chrono::seconds(300));
  EXPECT_EQ(result.status, 0) << result.err;
  const json answers = json::parse(result.out);
  ASSERT_EQ(answers.size(), std::size_t{kHosts});
  for (const json& answer : answers) EXPECT_EQ(answer["result"], json::array()) << answer;
  EXPECT_EQ(result.err, "orvctl: 40 daemons: 40 done, 0 refused, 0 unreachable\n");
}

// Listening Unix sockets whose path starts with `prefix`: forwards that some
// ssh process still offers.
std::vector<std::string> listening_sockets_under(const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream table(orv_test::read_file("/proc/net/unix"));
  for (std::string line; std::getline(table, line);) {
    const auto at = line.find(" " + prefix);
    // Flags 00010000 is __SO_ACCEPTCON: a listening socket.
    if (at != std::string::npos && contains(line, " 00010000 "))
      found.push_back(line.substr(at + 1));
  }
  return found;
}

TEST_F(OrvctlSsh, GoesThroughTheUsersMasterAndLeavesNothingInIt) {
  const std::string dir = sshd_->dir().str();
  // The user's own config asks for connection sharing, and the master is warm.
  const std::string config = sshd_->dir().write_file(
      "ssh_config",
      "Host *\n  ControlMaster auto\n  ControlPersist 120\n  ControlPath " + dir + "/cm-%C\n");
  std::string with_config = sshd_->ssh_command();
  with_config.replace(with_config.find("-F /dev/null"), 12, "-F " + config);
  const RunResult master = orv_test::run_program(
      "/", {"bash", "-c", with_config + " -o ControlMaster=yes -f -N 127.0.0.1"});
  ASSERT_EQ(master.status, 0) << master.err;
  const auto master_alive = [&] {
    return orv_test::run_program("/", {"bash", "-c", with_config + " -O check 127.0.0.1"}).status ==
           0;
  };
  const orv_test::TempDir forwards;  // orvctl's private directories go here
  auto fleet = [&](const std::string& ssh_command, int daemon_port,
                   const std::vector<std::string>& words) {
    std::vector<std::string> all = argv(ssh_command, daemon_port, {"--ssh", "127.0.0.1"});
    all.insert(all.end(), {"--ssh", "127.0.0.1", "--ssh", "127.0.0.1"});
    all.insert(all.end(), words.begin(), words.end());
    all.insert(all.begin(), {"env", "TMPDIR=" + forwards.str()});
    return all;
  };
  auto leftovers = [&](int daemon_port) {
    return orv_test::eventually(10s, [&] {
      return channels_to(daemon_port) == 0 && empty_dir(forwards.str()) &&
             listening_sockets_under(forwards.str()).empty();
    });
  };

  const std::size_t logins_before = sshd_->logins();
  const RunResult listed =
      orv_test::run_program(inst_.dir().str(), fleet(with_config, port_, {"--json", "list"}));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(json::parse(listed.out).size(), 4u) << listed.out;
  EXPECT_EQ(sshd_->logins(), logins_before) << "a connection bypassed the master";
  EXPECT_TRUE(leftovers(port_)) << "a channel or socket of orvctl outlived it";
  EXPECT_TRUE(master_alive());

  // Interrupted while its channels wait for a daemon that never answers.
  const orv_test::OccupiedPort silent;
  const orv_test::TempDir output;
  const pid_t pid = orv_test::spawn_captured(
      inst_.dir().str(), fleet(with_config, silent.port(), {"--timeout", "60", "list"}),
      output.str() + "/out", output.str() + "/err");
  EXPECT_TRUE(orv_test::eventually(20s, [&] { return channels_to(silent.port()) == 4; }))
      << orv_test::read_file(output.str() + "/err");
  kill(pid, SIGINT);
  EXPECT_EQ(orv_test::wait_for_exit(pid, 10s), 128 + SIGINT);
  // Not the channels themselves here: when a mux client is ended, OpenSSH's
  // master does not always close its channel towards the server (1 or 2 of
  // these 4 stay), and the server keeps it until the far side closes the
  // connection; a real daemon does within its idle keep-alive time, this
  // silent one never.
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    return empty_dir(forwards.str()) && listening_sockets_under(forwards.str()).empty() &&
           orv_test::ssh_clients_mentioning("-W 127.0.0.1:" + std::to_string(silent.port()))
               .empty();
  })) << "a socket or an ssh of orvctl outlived it";
  EXPECT_TRUE(master_alive());
  EXPECT_EQ(sshd_->logins(), logins_before);

  const RunResult exited =
      orv_test::run_program("/", {"bash", "-c", with_config + " -O exit 127.0.0.1"});
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_TRUE(
      orv_test::eventually(10s, [&] { return orv_test::ssh_clients_mentioning(dir).empty(); }));
}

// ControlMaster auto without ControlPersist, a common setting: the first ssh
// that finds no master becomes one, and is that master for as long as it
// runs. orvctl's ssh must never be it, or ending it would end the user's own
// sessions that went through it meanwhile.
TEST_F(OrvctlSsh, NeverEndsTheUsersSessionsByBecomingTheirMaster) {
  const std::string dir = sshd_->dir().str();
  const std::string config = sshd_->dir().write_file(
      "ssh_config", "Host *\n  ControlMaster auto\n  ControlPath " + dir + "/cm-%C\n");
  std::string with_config = sshd_->ssh_command();
  with_config.replace(with_config.find("-F /dev/null"), 12, "-F " + config);

  // orvctl's connection stays up: the daemon behind it never answers.
  const orv_test::OccupiedPort silent;
  const orv_test::TempDir output;
  const std::string err = output.str() + "/err";
  const pid_t orvctl = orv_test::spawn_captured(
      inst_.dir().str(), argv(with_config, silent.port(), {"--timeout", "60", "list"}),
      output.str() + "/out", err);
  ASSERT_TRUE(orv_test::eventually(20s, [&] { return channels_to(silent.port()) == 1; }))
      << orv_test::read_file(err);

  const std::string began = dir + "/began";
  const pid_t user = orv_test::spawn_captured(
      "/", {"bash", "-c", with_config + " 127.0.0.1 'touch " + began + "; sleep 3; echo SURVIVED'"},
      output.str() + "/user.out", output.str() + "/user.err");
  ASSERT_TRUE(orv_test::eventually(20s, [&] { return std::filesystem::exists(began); }))
      << orv_test::read_file(output.str() + "/user.err");
  kill(orvctl, SIGINT);
  EXPECT_EQ(orv_test::wait_for_exit(orvctl, 10s), 128 + SIGINT) << orv_test::read_file(err);
  EXPECT_EQ(orv_test::wait_for_exit(user, 30s), 0)
      << orv_test::read_file(output.str() + "/user.err");
  EXPECT_EQ(orv_test::read_file(output.str() + "/user.out"), "SURVIVED\n");
}

TEST_F(OrvctlSsh, AnInterruptEndsTheSshProcessToo) {
  // Accepts connections but never answers, so orvctl waits with ssh running.
  const orv_test::OccupiedPort silent;
  const orv_test::TempDir output;
  const pid_t pid = orv_test::spawn_captured(
      inst_.dir().str(), argv(sshd_->ssh_command(), silent.port(), {"--timeout", "60", "list"}),
      output.str() + "/out", output.str() + "/err");
  const bool forwarding = orv_test::eventually(
      20s, [&] { return !orv_test::ssh_clients_mentioning(sshd_->dir().str()).empty(); });
  EXPECT_TRUE(forwarding);
  // Let ssh get as far as the forward: the interrupt must end it at any point.
  orv_test::eventually(5s, [&] { return contains(sshd_->log(), "Accepted publickey"); });
  kill(pid, SIGINT);
  const int status = orv_test::wait_for_exit(pid, 10s);
  ASSERT_NE(status, -1) << "orvctl did not end on SIGINT";
  EXPECT_EQ(status, 128 + SIGINT);
  EXPECT_TRUE(orv_test::eventually(
      5s, [&] { return orv_test::ssh_clients_mentioning(sshd_->dir().str()).empty(); }));
}

TEST_F(OrvctlSsh, AReaderThatWentAwayEndsOrvctlQuietlyWithoutLeftovers) {
  const orv_test::TempDir forwards;
  const orv_test::TempDir output;
  std::vector<std::string> words = argv(sshd_->ssh_command(), port_, {"--json", "list"});
  words.insert(words.begin(), {"env", "TMPDIR=" + forwards.str()});
  // As `orvctl --json list | head -c1`, with the reader gone before the first byte.
  EXPECT_EQ(run_into_closed_pipe(words, output.str() + "/err"), 128 + SIGPIPE);
  EXPECT_EQ(orv_test::read_file(output.str() + "/err"), "");
  EXPECT_TRUE(empty_dir(forwards.str()));
}

TEST_F(OrvctlSsh, ClosingTheConsolesTerminalEndsItsForwards) {
  const orv_test::TempDir forwards;
  const orv_test::TempDir output;
  std::vector<std::string> words =
      argv(sshd_->ssh_command(), port_, {"console", "--listen", "127.0.0.1:0"});
  words.insert(words.begin(), {"env", "TMPDIR=" + forwards.str()});
  const std::string out = output.str() + "/out";
  const std::string err = output.str() + "/err";
  const pid_t pid = orv_test::spawn_captured(inst_.dir().str(), words, out, err);
  const auto stop = [&](int signum) {
    kill(pid, signum);
    return orv_test::wait_for_exit(pid, 20s);
  };
  // http://127.0.0.1:PORT/?token=TOKEN
  ASSERT_TRUE(orv_test::eventually(30s, [&] { return contains(orv_test::read_file(out), "\n"); }))
      << orv_test::read_file(err) << stop(SIGKILL);
  const std::string url = orv_test::read_file(out);
  const std::size_t colon = url.rfind(':');
  const std::size_t path = url.find("/?token=");
  httplib::Client client("127.0.0.1", std::stoi(url.substr(colon + 1, path - colon - 1)));
  client.set_read_timeout(60);
  const std::string token = url.substr(path + 8, url.find('\n') - path - 8);
  // The first request makes the console's session, and with it the forward.
  const httplib::Result listed = client.Get("/api/list", {{"X-Orv-Token", token}});
  ASSERT_TRUE(listed) << stop(SIGKILL);
  EXPECT_EQ(listed->status, 200);
  EXPECT_TRUE(contains(listed->body, "\"result\"")) << listed->body << orv_test::read_file(err);
  EXPECT_FALSE(empty_dir(forwards.str()));
  EXPECT_FALSE(orv_test::ssh_clients_mentioning(sshd_->dir().str()).empty());

  EXPECT_EQ(stop(SIGHUP), 128 + SIGHUP) << orv_test::read_file(err);
  EXPECT_TRUE(empty_dir(forwards.str()));
  EXPECT_EQ(orv_test::ssh_clients_mentioning(sshd_->dir().str()), std::vector<pid_t>{});
}

TEST(OrvctlSshConnectTimeout, TheHostsOwnConnectTimeoutBeatsOrvctlsDefault) {
  // No sshd needed: the host never answers a SYN, and its ssh config gives
  // up after 2 s, where orvctl's own default would wait 30.
  const orv_test::SynDroppingPort down;
  orv_test::Installation inst;
  const std::string config = inst.dir().write_file(
      "ssh_config", "Host down\n  HostName 127.0.0.1\n  Port " + std::to_string(down.port()) +
                        "\n  ConnectTimeout 2\n");
  const auto began = std::chrono::steady_clock::now();
  const RunResult result = orv_test::run_program(
      inst.dir().str(), {ORVCTL_PATH, "-k", inst.private_key(), "--ssh-command",
                         "ssh -F " + config + " -o BatchMode=yes", "--ssh", "down", "list"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(contains(result.err, "ssh to ssh://down failed: ")) << result.err;
  EXPECT_TRUE(contains(result.err, "timed out")) << result.err;
  EXPECT_LT(took, 15s) << "orvctl's ConnectTimeout beat the host's own";
}

// A parent that ignores SIGCHLD passes that on to orvctl; its ssh children's
// exit statuses must still reach it. The stand-in ssh answers -G with the
// host's own ConnectTimeout, which orvctl learns only from a reaped, cleanly
// exited ssh -G, and then fails the login.
TEST(OrvctlSshConnectTimeout, AParentIgnoringSigchldLosesNoSshStatus) {
  orv_test::Installation inst;
  const std::string args = inst.dir().str() + "/args";
  const std::string fake = inst.dir().write_file(
      "fake-ssh",
      "#!/bin/bash\ncase \" $* \" in *\" -G \"*) echo 'connecttimeout 7'; exit 0;; esac\n"
      "echo \"$*\" >" +
          args + "\necho 'fake-ssh: Permission denied' >&2\nexit 255\n");
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  const RunResult result = orv_test::run_program(
      inst.dir().str(), {"env", "--ignore-signal=CHLD", ORVCTL_PATH, "-k", inst.private_key(),
                         "--ssh-command", fake, "--ssh", "db1", "list"});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_TRUE(contains(result.err, "Permission denied")) << result.err;
  const std::string used = orv_test::read_file(args);
  EXPECT_FALSE(used.empty());
  EXPECT_FALSE(contains(used, "ConnectTimeout")) << used;
}

// Where the kernel has no pidfd_open, orvctl cannot watch the ssh of a
// connection: every SSH target fails, and says why.
TEST(OrvctlSshOldKernel, WithoutPidfdOpenTheFailureNamesIt) {
  if (!orv_test::kCanFilterSyscalls) GTEST_SKIP() << "the system call filter is x86-64's";
  orv_test::Installation inst;
  const std::string fake = inst.dir().write_file("fake-ssh", "#!/bin/bash\nexec cat\n");
  std::filesystem::permissions(fake, std::filesystem::perms(0755));
  const std::string out = inst.dir().str() + "/out";
  const std::string err = inst.dir().str() + "/err";
  const std::vector<std::string> words = {ORVCTL_PATH,
                                          "-k",
                                          inst.private_key(),
                                          "--ssh-command",
                                          fake,
                                          "--connect-timeout",
                                          "5",
                                          "--ssh",
                                          "db1",
                                          "list"};
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out_fd < 0 || err_fd < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0 ||
        !orv_test::install_missing_syscall(__NR_pidfd_open)) {
      _exit(120);
    }
    execv(argv[0], argv.data());
    _exit(121);
  }
  EXPECT_EQ(orv_test::wait_for_exit(pid, 60s), 2) << orv_test::read_file(err);
  const std::string said = orv_test::read_file(err);
  EXPECT_TRUE(contains(said, "ssh to ssh://db1 failed: ")) << said;
  EXPECT_TRUE(contains(said, "pidfd_open")) << said;
}

}  // namespace
