/*
 * Checks the ssh command line built for a forward and the life of the ssh process behind
 * SshForward. The argument list is compared word for word without running anything. The other
 * tests run small bash scripts in place of ssh, so each one decides whether the process fails,
 * hangs or binds the socket. They then look at the exception text, the process id, the socket's
 * directory or the recorded arguments.
 */
#include "ctl/ssh_forward.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctl/target.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vesk::ctl::SshForward;
using vesk::ctl::Target;

// Two ports are in play: 2222 is where ssh connects (-p), and 9001 is the daemon's port at the far
// end of -L.
Target far_daemon() {
  Target target = vesk::ctl::parse_ssh("ops@db1:2222", 9001);
  return target;
}

TEST(SshForwardTest, AsksForALocalSocketForwardToTheFarLoopback) {
  // The user's words first: ssh keeps the first value, so theirs win over
  // orvctl's, and orvctl's over the user's ssh config; but the last -S wins,
  // so connection sharing is off whatever the words say.
  const std::vector<std::string> expected = {"ssh",       "-F",
                                             "/dev/null", "-N",
                                             "-o",        "ExitOnForwardFailure=yes",
                                             "-o",        "BatchMode=yes",
                                             "-o",        "ConnectTimeout=30",
                                             "-o",        "ControlMaster=no",
                                             "-S",        "none",
                                             "-L",        "/d/sock:127.0.0.1:9001",
                                             "-p",        "2222",
                                             "--",        "ops@db1"};
  EXPECT_EQ(
      vesk::ctl::ssh_forward_argv({"ssh", "-F", "/dev/null"}, far_daemon(), "/d/sock", true, 30s),
      expected);
  // Without batch mode and a time limit, BatchMode and ConnectTimeout are absent. "db1" names no
  // ssh port, so there is no -p either, and the daemon's port falls back to 8086.
  const auto interactive =
      vesk::ctl::ssh_forward_argv({"ssh"}, vesk::ctl::parse_ssh("db1"), "/d/sock", false);
  EXPECT_EQ(interactive, (std::vector<std::string>{"ssh", "-N", "-o", "ExitOnForwardFailure=yes",
                                                   "-o", "ControlMaster=no", "-S", "none", "-L",
                                                   "/d/sock:127.0.0.1:8086", "--", "db1"}));
}

// Stand-ins for ssh: real bash scripts, so the failure paths need no sshd.
class FakeSsh : public testing::Test {
 protected:
  // Writes the body as an executable script and returns it as a one-word command, so the ssh
  // arguments arrive as the script's own. The file name is fixed: a second call in the same test
  // replaces the first script.
  std::vector<std::string> command(const std::string& body) {
    const std::string path = dir_.write_file("fake-ssh", "#!/bin/bash\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return {path};
  }
  // Returns the text of the exception thrown by the constructor. If construction succeeds, the
  // forward is destroyed at once and "no error" comes back, which makes the caller's comparison
  // fail with a readable value.
  std::string message_of(const std::vector<std::string>& ssh, std::chrono::milliseconds limit) {
    try {
      SshForward forward(ssh, far_daemon(), limit);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no error";
  }
  orv_test::TempDir dir_;
};

TEST_F(FakeSsh, ReportsSshsOwnMessageWhenItExitsEarly) {
  // The script writes two lines to standard error, and only the last one is expected in the
  // message.
  const std::string message = message_of(
      command("echo 'Warning: something harmless' >&2\n"
              "echo 'ssh: connect to host db1 port 2222: Connection refused' >&2\nexit 255\n"),
      10s);
  EXPECT_EQ(message,
            "ssh to ssh://ops@db1:2222 failed: ssh: connect to host db1 port 2222: Connection "
            "refused");
}

TEST_F(FakeSsh, GivesUpAfterTheTimeoutAndLeavesNoProcess) {
  const std::string pid_file = dir_.str() + "/pid";
  // exec keeps the process id, so the number written by $$ is also that of the sleep. The 60 s
  // sleep far outlasts the 300 ms limit.
  const std::string message =
      message_of(command("echo $$ > " + pid_file + "\nexec sleep 60\n"), 300ms);
  EXPECT_NE(message.find("did not set up the forward within"), std::string::npos) << message;
  const std::string pid = orv_test::read_file(pid_file);
  // Stops here if the script never wrote its id, since std::stoi throws on empty text.
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(orv_test::process_gone(std::stoi(pid)));
}

TEST_F(FakeSsh, EndsSshAndRemovesItsDirectoryWhenDestroyed) {
  // Binds the forward's socket the way ssh would, then waits to be ended.
  const auto ssh = command(
      "for a; do [[ $prev == -L ]] && sock=${a%%:127.0.0.1:*}; prev=$a; done\n"
      "exec perl -MIO::Socket::UNIX -e '$s = IO::Socket::UNIX->new(Local => $ARGV[0], "
      "Listen => 1) or die; sleep 60' \"$sock\"\n");
  // Declared outside the block so that both can still be checked after the forward is destroyed.
  pid_t pid = -1;
  std::string dir;
  {
    SshForward forward(ssh, far_daemon(), 10s);
    pid = forward.pid();
    dir = std::filesystem::path(forward.socket_path()).parent_path();
    // The directory that holds the socket must be open to its owner alone, mode 0700.
    EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_FALSE(orv_test::process_gone(pid));
  }
  EXPECT_TRUE(orv_test::process_gone(pid));
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(FakeSsh, BackgroundSessionsNeverPromptEvenAtATerminal) {
  const std::string args_file = dir_.str() + "/args";
  // "$*" joins the arguments into one line, and ">" truncates the file, so the second case does
  // not see the first one's arguments. Exit status 255 then makes the constructor throw after they
  // are recorded.
  const auto ssh = command("echo \"$*\" > " + args_file + "\nexit 255\n");
  const struct {
    vesk::ctl::SshPrompts prompts;
    bool batch_mode;
  } cases[] = {{vesk::ctl::SshPrompts::kNever, true}, {vesk::ctl::SshPrompts::kAtATerminal, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch_mode);
    // In a child process whose standard input is a terminal of its own.
    EXPECT_EXIT(
        {
          const int master = posix_openpt(O_RDWR | O_NOCTTY);
          if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::_Exit(3);
          const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
          if (terminal < 0 || dup2(terminal, STDIN_FILENO) < 0 || isatty(STDIN_FILENO) != 1) {
            // Status 3 matches neither expected code, so a failed terminal setup cannot pass for
            // an answer about batch mode.
            std::_Exit(3);
          }
          try {
            // The exception is expected and ignored: the answer is read from the arguments file
            // and handed to the parent as exit status 1 or 0.
            SshForward forward(ssh, far_daemon(), 10s, {}, c.prompts);
          } catch (const std::runtime_error&) {
          }
          const bool batch =
              orv_test::read_file(args_file).find("BatchMode=yes") != std::string::npos;
          std::_Exit(batch ? 1 : 0);
        },
        testing::ExitedWithCode(c.batch_mode ? 1 : 0), "");
  }
}

}  // namespace
