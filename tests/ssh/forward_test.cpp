#include "ssh/forward.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"
#include "ssh/destination.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vesk::ssh::Destination;
using vesk::ssh::SshForward;

Destination far_daemon() {
  return Destination{"ops", "db1", 2222, 9001, ""};
}

TEST(SshForwardTest, CarriesEachConnectionOverAStdioChannelToTheFarLoopback) {
  // The user's words first: ssh keeps the first value, so theirs win over
  // orvctl's, and orvctl's over the user's ssh config. Nothing turns
  // connection sharing off, but the ssh never becomes a master unless the
  // user's settings persist it.
  const std::vector<std::string> expected = {"ssh",
                                             "-F",
                                             "/dev/null",
                                             "-o",
                                             "BatchMode=yes",
                                             "-o",
                                             "ConnectTimeout=30",
                                             "-o",
                                             "ControlMaster=no",
                                             "-o",
                                             "ClearAllForwardings=yes",
                                             "-W",
                                             "127.0.0.1:9001",
                                             "-p",
                                             "2222",
                                             "--",
                                             "ops@db1"};
  EXPECT_EQ(vesk::ssh::ssh_forward_argv({"ssh", "-F", "/dev/null"}, far_daemon(), true, 30s),
            expected);
  const auto interactive =
      vesk::ssh::ssh_forward_argv({"ssh"}, Destination{"", "db1", 0, 8086, ""}, false, {},
                                  vesk::ssh::SshMastering::kUsersSettings);
  EXPECT_EQ(interactive, (std::vector<std::string>{"ssh", "-o", "ClearAllForwardings=yes", "-W",
                                                   "127.0.0.1:8086", "--", "db1"}));
  // orvctl's own master: no prompt, no forward, no command, and it lasts
  // exactly as long as the process.
  EXPECT_EQ(vesk::ssh::ssh_master_argv({"ssh"}, far_daemon(), "/tmp/d/master", 30s),
            (std::vector<std::string>{"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=30", "-o",
                                      "ControlMaster=yes", "-o", "ControlPath=/tmp/d/master", "-o",
                                      "ControlPersist=no", "-o", "ClearAllForwardings=yes", "-N",
                                      "-p", "2222", "--", "ops@db1"}));
}

vesk::UniqueFd connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  vesk::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return vesk::UniqueFd();
  }
  return fd;
}

// Reads until `until` has arrived or the peer closed, for up to 10 s.
std::string read_from(int fd, const std::string& until = "") {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         (until.empty() || got.find(until) == std::string::npos)) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Stand-ins for ssh: real bash scripts, so that the forward's own work needs
// no sshd.
class FakeSsh : public testing::Test {
 protected:
  std::vector<std::string> command(const std::string& body) {
    const std::string path = dir_.write_file("fake-ssh", "#!/bin/bash\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return {path};
  }
  std::string pids_file() const { return dir_.str() + "/pids"; }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> found;
    std::FILE* file = std::fopen(pids_file().c_str(), "r");
    if (file == nullptr) return found;
    for (int pid = 0; std::fscanf(file, "%d", &pid) == 1;) found.push_back(pid);
    std::fclose(file);
    return found;
  }
  orv_test::TempDir dir_;
};

TEST_F(FakeSsh, RunsOneSshPerConnectionThatEndsWithIt) {
  // Answers every line the way a far daemon would, until the connection ends.
  const auto ssh =
      command("echo $$ >> " + pids_file() + "\nwhile read -r line; do echo \"far: $line\"; done\n");
  SshForward forward(ssh, far_daemon(), 10s, {}, vesk::ssh::SshPrompts::kNever);
  EXPECT_EQ(forward.ssh_started(), 0) << "nothing runs before the first connection";
  {
    const vesk::UniqueFd first = connect_to(forward.socket_path());
    const vesk::UniqueFd second = connect_to(forward.socket_path());
    ASSERT_TRUE(first && second);
    ASSERT_EQ(write(first.get(), "get_key\nget_iv\n", 15), 15);
    ASSERT_EQ(write(second.get(), "list\n", 5), 5);
    EXPECT_EQ(read_from(first.get(), "far: get_iv\n"), "far: get_key\nfar: get_iv\n");
    EXPECT_EQ(read_from(second.get(), "\n"), "far: list\n");
    EXPECT_EQ(forward.ssh_started(), 2);
    ASSERT_EQ(pids().size(), 2u);
  }
  for (const pid_t pid : pids()) {
    EXPECT_TRUE(orv_test::eventually(10s, [&] { return orv_test::process_gone(pid); }));
  }
  EXPECT_FALSE(forward.ssh_failed(0ms));
}

TEST_F(FakeSsh, ReportsSshsOwnMessageWhenItGivesUp) {
  const struct {
    std::string said;
    std::string last_message;
  } cases[] = {
      {"echo 'Warning: something harmless' >&2\n"
       "echo 'ssh: connect to host db1 port 2222: Connection refused' >&2\n",
       "ssh: connect to host db1 port 2222: Connection refused"},
      // The closing line of a refused channel says less than the one before.
      {"echo 'channel 0: open failed: connect failed: Connection refused' >&2\n"
       "echo 'stdio forwarding failed' >&2\n",
       "channel 0: open failed: connect failed: Connection refused"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_message);
    SshForward forward(command(c.said + "exit 255\n"), far_daemon(), 10s, {},
                       vesk::ssh::SshPrompts::kNever);
    const vesk::UniqueFd connection = connect_to(forward.socket_path());
    ASSERT_TRUE(connection);
    EXPECT_EQ(read_from(connection.get()), "") << "the connection closes with ssh";
    EXPECT_TRUE(forward.ssh_failed(10s));
    EXPECT_EQ(forward.last_message(), c.last_message);
  }
}

TEST_F(FakeSsh, EndsSshAndRemovesItsDirectoryWhenDestroyed) {
  // Never answers and never reads: as an ssh still setting up, or one whose
  // far side is silent.
  const auto ssh = command("echo $$ >> " + pids_file() + "\nexec sleep 60\n");
  std::string dir;
  vesk::UniqueFd connection;
  {
    SshForward forward(ssh, far_daemon(), 10s, {}, vesk::ssh::SshPrompts::kNever);
    dir = std::filesystem::path(forward.socket_path()).parent_path();
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    connection = connect_to(forward.socket_path());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(orv_test::eventually(10s, [&] { return pids().size() == 1; }));
    EXPECT_FALSE(orv_test::process_gone(pids()[0]));
  }
  // The directory goes at once; ssh is asked to end and reaped by the loop
  // as it exits, without the thread that ended the forward waiting for it.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(orv_test::eventually(10s, [&] { return orv_test::process_gone(pids()[0]); }));
  EXPECT_EQ(read_from(connection.get()), "");
}

TEST_F(FakeSsh, BackgroundSessionsNeverPromptEvenAtATerminal) {
  const std::string args_file = dir_.str() + "/args";
  const auto ssh = command("echo \"$*\" > " + args_file + "\nexit 255\n");
  const struct {
    vesk::ssh::SshPrompts prompts;
    bool batch_mode;
  } cases[] = {{vesk::ssh::SshPrompts::kNever, true}, {vesk::ssh::SshPrompts::kAtATerminal, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch_mode);
    // In a child process whose standard input is a terminal of its own.
    EXPECT_EXIT(
        {
          const int master = posix_openpt(O_RDWR | O_NOCTTY);
          if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::_Exit(3);
          const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
          if (terminal < 0 || dup2(terminal, STDIN_FILENO) < 0 || isatty(STDIN_FILENO) != 1) {
            std::_Exit(3);
          }
          SshForward forward(ssh, far_daemon(), 10s, {}, c.prompts);
          // A person at a terminal gets time for ssh's prompts.
          if ((forward.setup_timeout() >= 60s) == c.batch_mode) std::_Exit(4);
          const vesk::UniqueFd connection = connect_to(forward.socket_path());
          read_from(connection.get());
          const bool batch =
              orv_test::read_file(args_file).find("BatchMode=yes") != std::string::npos;
          std::_Exit(batch ? 1 : 0);
        },
        testing::ExitedWithCode(c.batch_mode ? 1 : 0), "");
  }
}

// CPU time of this whole process so far.
std::chrono::milliseconds process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000 + t.tv_usec / 1000; };
  return std::chrono::milliseconds(ms(usage.ru_utime) + ms(usage.ru_stime));
}

TEST_F(FakeSsh, WaitsWithoutSpinningWhileNoDescriptorIsLeftToAcceptWith) {
  // With no descriptor left, a sanitizer's runtime cannot open what its own
  // checks read (UBSan's type check reads the process's maps) and reports
  // the failure as the program's.
  if (orv_test::kSanitized) GTEST_SKIP() << "no descriptor may be opened here";
  const auto ssh = command("while read -r line; do echo \"far: $line\"; done\n");
  SshForward forward(ssh, far_daemon(), 10s, {}, vesk::ssh::SshPrompts::kNever);
  // Made before the limit falls: its connect needs no descriptor, the accept does.
  const vesk::UniqueFd connection(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, forward.socket_path().c_str(), forward.socket_path().size() + 1);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int connected =
      connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const auto before = process_cpu();
  std::this_thread::sleep_for(500ms);
  const auto spent = process_cpu() - before;
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(connected, 0) << std::strerror(errno);
  EXPECT_LT(spent, 150ms) << "the forwards' thread spun on a listener it could not accept from";
  // Once there are descriptors again, the connection that waited is carried.
  ASSERT_EQ(write(connection.get(), "get_key\n", 8), 8);
  EXPECT_EQ(read_from(connection.get(), "\n"), "far: get_key\n");
}

}  // namespace
