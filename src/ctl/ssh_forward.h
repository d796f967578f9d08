#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "ctl/target.h"

namespace vesk::ctl {

// The ssh command line to use: `option_text` (--ssh-command) when not empty,
// else $ORVCTL_SSH_COMMAND when set and not empty, else "ssh"; split like a
// shell would (split_shell_words). Throws std::invalid_argument on a bad
// quote or an empty command.
std::vector<std::string> ssh_command_from(const std::string& option_text);

// Whether ssh may ask a person for a password or a host-key answer.
enum class SshPrompts {
  // When orvctl's standard input is a terminal (a person runs it).
  kAtATerminal,
  // Never (BatchMode=yes): for sessions that run in the background, such as
  // the console's, whose prompts would land on a terminal nobody watches.
  kNever,
};

// A running OpenSSH client that forwards a Unix socket in a fresh private
// (0700) directory to 127.0.0.1:PORT on the target's far side, so that no
// other local user can reach the daemon through it:
//   SSH_COMMAND... -N -o ExitOnForwardFailure=yes [-o BatchMode=yes]
//     [-o ConnectTimeout=N] -o ControlMaster=no -S none
//     -L DIR/sock:127.0.0.1:PORT [-p SSHPORT] -- [USER@]HOST
// BatchMode is set when orvctl's standard input is not a terminal, so that a
// script never hangs on a prompt, and always with SshPrompts::kNever. The user's ssh config, agent and
// known_hosts apply, and SSH_COMMAND's own -o options beat orvctl's (ssh keeps
// the first value). Connection sharing is switched off whoever asks for it
// ("-S none": for -S the last one wins), because a forward made through a
// shared master would outlive this object.
//
// Lifetime: the constructor returns once the socket accepts connections; the
// destructor ends ssh (SIGTERM, then SIGKILL), reaps it and removes the
// directory. The directory and the process are registered with
// HelperProcesses as they are made, so every ending of orvctl but SIGKILL
// ends and removes them too (and once that began, constructor and destructor
// wait for the exit). ssh also gets SIGTERM if the thread that created the
// object exits first (PR_SET_PDEATHSIG), so create and destroy it on one
// thread that outlives it. Not copyable or movable.
//
// This is part of the API that the browser console shares with orvctl: keep
// it stable and extend it rather than change it.
class SshForward {
 public:
  // Throws std::runtime_error naming the target, with ssh's own last message,
  // when ssh cannot be started, exits early or does not forward within
  // `timeout` (give a person at a terminal time for ssh's prompts). A
  // `connect_timeout` above zero is passed to ssh as ConnectTimeout; keep
  // `timeout` well above it, since authentication comes after.
  SshForward(const std::vector<std::string>& ssh_command, const Target& target,
             std::chrono::milliseconds timeout, std::chrono::seconds connect_timeout = {},
             SshPrompts prompts = SshPrompts::kAtATerminal);
  ~SshForward();
  SshForward(const SshForward&) = delete;
  SshForward& operator=(const SshForward&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }
  // ssh's last non-empty line on standard error so far ("" when none), for
  // explaining a failed connection through the forward.
  std::string last_message() const;

 private:
  void wait_until_forwarding(const Target& target, std::chrono::milliseconds timeout);
  void end();

  std::string dir_;
  std::string socket_path_;
  std::string stderr_path_;
  pid_t pid_ = -1;
};

// The full argument vector SshForward runs, exposed for tests.
std::vector<std::string> ssh_forward_argv(const std::vector<std::string>& ssh_command,
                                          const Target& target, const std::string& socket_path,
                                          bool batch_mode,
                                          std::chrono::seconds connect_timeout = {});

}  // namespace vesk::ctl
