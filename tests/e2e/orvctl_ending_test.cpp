// However orvctl ends (but SIGKILL), it leaves no ssh forward behind: no
// private directory, no ssh process; and a signal its parent told it to
// ignore ends neither orvctl nor its ssh. The ssh here is a stand-in, so no
// sshd is needed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/scoped_environment.h"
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
// pid and then waits without ever carrying a byte (and cannot tell a host's
// settings, so that orvctl uses its own).
class OrvctlEnding : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(tmp_.path() / "forwards");
    const std::string fake =
        tmp_.write_file("fake-ssh",
                        "#!/bin/sh\ncase \" $* \" in *' -G '*) exit 255 ;; esac\n"
                        "echo $$ >> " +
                            pids_file() + "\nexec sleep 600\n");
    fs::permissions(fake, fs::perms::owner_all);
    orvctl_ = {"env",
               "TMPDIR=" + forwards().string(),
               "ORVCTL_SSH_COMMAND=" + fake,
               ORVCTL_PATH,
               "-k",
               inst_.private_key(),
               "--timeout",
               "600"};
    argv_ = orvctl_;
    for (int i = 0; i < 40; ++i) argv_.insert(argv_.end(), {"--ssh", "host" + std::to_string(i)});
  }

  fs::path forwards() const { return tmp_.path() / "forwards"; }
  std::string pids_file() const { return tmp_.str() + "/pids"; }

  orv_test::Installation inst_;
  orv_test::TempDir tmp_;
  // orvctl with its key and ssh, without targets or a command.
  std::vector<std::string> orvctl_;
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

// A forward's socket bound while the cleanup of a signal empties the
// forward's directory, after it has listed what is there: the directory
// would stay behind with the socket in it. The shim holds the bind until the
// signal has come and slows the directory's removal, so the window is wide
// open every time.
TEST_F(OrvctlEnding, ASocketBoundWhileTheCleanupEmptiesItsDirectoryGoesWithIt) {
  const std::string mark = tmp_.str() + "/binding";
  std::vector<std::string> argv = orvctl_;
  argv.insert(argv.end(), {"--ssh", "host0", "list"});
  pid_t pid = -1;
  {
    orv_test::ScopedEnvironment environment;
    environment.preload(FORWARD_CLEANUP_RACE_SHIM_PATH);
    environment.set("ORV_RACE_MARK", mark);
    pid =
        orv_test::spawn_captured(inst_.dir().str(), argv, tmp_.str() + "/out", tmp_.str() + "/err");
  }
  ASSERT_TRUE(orv_test::eventually(60s, [&] { return fs::exists(mark); }));
  kill(pid, SIGHUP);
  const int status = orv_test::wait_for_exit(pid, 60s);
  ASSERT_NE(status, -1) << "orvctl did not end";
  EXPECT_EQ(status, 128 + SIGHUP);
  EXPECT_EQ(listing_of(forwards()), "");
}

// Stands in for `ssh ... -W HOST:PORT ...`: appends "pid parent-pid" to
// PIDS, waits until the file GO exists, then relays its standard input and
// output to HOST:PORT. It keeps the dispositions it inherited: Python ignores
// no signal of these on its own, and handles SIGINT only when it found it at
// its default. Asked for a host's settings (-G), it cannot tell.
constexpr const char* kRelayingSsh = R"(#!/usr/bin/python3
import os, socket, sys, threading, time
if '-G' in sys.argv:
    sys.exit(255)
host, port = sys.argv[sys.argv.index('-W') + 1].rsplit(':', 1)
with open(PIDS, 'a') as pids:
    pids.write('%d %d\n' % (os.getpid(), os.getppid()))
deadline = time.monotonic() + 120
while not os.path.exists(GO) and time.monotonic() < deadline:
    time.sleep(0.01)
upstream = socket.create_connection((host, int(port)))
def send():
    try:
        while data := os.read(0, 65536):
            upstream.sendall(data)
        upstream.shutdown(socket.SHUT_WR)
    except OSError:
        pass
threading.Thread(target=send, daemon=True).start()
while data := upstream.recv(65536):
    while data:
        data = data[os.write(1, data):]
)";

// Whether process `pid` ignores `signum`, as /proc shows its dispositions.
bool ignores(pid_t pid, int signum) {
  std::istringstream status(orv_test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:")) {
      return ((std::stoull(line.substr(7), nullptr, 16) >> (signum - 1)) & 1) != 0;
    }
  }
  return false;
}

// A signal that reaches orvctl and its ssh together, as a Ctrl-C reaches
// every process of the terminal's foreground group, including the background
// jobs of a script, which a non-interactive shell starts with SIGINT ignored.
TEST(OrvctlSignals, AnIgnoredSignalSparesOrvctlAndItsSshAndAHandledOneEndsBoth) {
  const orv_test::Installation inst;
  const orv_test::TempDir tmp;
  const int port = orv_test::free_port();
  orv_test::Daemon daemon(inst.dir().str(), inst.service_args(port));
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.err();
  const fs::path forwards = tmp.path() / "forwards";
  fs::create_directory(forwards);
  const std::string pids = tmp.str() + "/pids";
  const std::string go = tmp.str() + "/go";
  std::string relay = kRelayingSsh;
  relay.replace(relay.find("PIDS"), 4, "'" + pids + "'");
  relay.replace(relay.find("GO"), 2, "'" + go + "'");
  const std::string ssh = tmp.write_file("ssh", relay);
  fs::permissions(ssh, fs::perms::owner_all);

  const struct {
    const char* name;
    std::vector<std::string> parent;
    int signum;
    bool ignored;
  } cases[] = {
      {"a background job of a non-interactive shell",
       {"sh", "-c", "\"$@\" & wait $!", "sh"},
       SIGINT,
       true},
      {"a parent that ignores SIGTERM",
       {"sh", "-c", "trap '' TERM; exec \"$@\"", "sh"},
       SIGTERM,
       true},
      {"SIGINT at its default", {}, SIGINT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pids);
    fs::remove(go);
    std::vector<std::string> argv = c.parent;
    argv.insert(argv.end(), {"env", "TMPDIR=" + forwards.string(), ORVCTL_PATH, "-k",
                             inst.private_key(), "--timeout", "120", "-p", std::to_string(port),
                             "--ssh-command", ssh, "--ssh", "127.0.0.1", "list"});
    const pid_t pid =
        orv_test::spawn_captured(tmp.str(), argv, tmp.str() + "/out", tmp.str() + "/err");
    pid_t ssh_pid = 0;
    pid_t orvctl_pid = 0;
    ASSERT_TRUE(orv_test::eventually(60s, [&] {
      std::istringstream(orv_test::read_file(pids)) >> ssh_pid >> orvctl_pid;
      return orvctl_pid > 0;
    })) << "the ssh stand-in did not start";

    EXPECT_EQ(ignores(orvctl_pid, c.signum), c.ignored);
    EXPECT_EQ(ignores(ssh_pid, c.signum), c.ignored) << "ssh must inherit orvctl's disposition";
    kill(orvctl_pid, c.signum);
    kill(ssh_pid, c.signum);
    // Only now can orvctl reach the daemon and finish its command.
    tmp.write_file("go", "");
    const int status = orv_test::wait_for_exit(pid, 60s);
    if (c.ignored) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(orv_test::read_file(tmp.str() + "/err"), "");
    } else {
      EXPECT_EQ(status, 128 + c.signum);
    }
    EXPECT_EQ(listing_of(forwards), "");
    for (const auto& entry : fs::directory_iterator(forwards)) fs::remove_all(entry.path());
    EXPECT_TRUE(orv_test::process_gone(ssh_pid));
  }
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

}  // namespace
