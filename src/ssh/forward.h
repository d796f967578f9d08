#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/unique_fd.h"
#include "ssh/destination.h"

namespace vesk::ssh {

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

// Whether the connections of one forward may share a login.
enum class SshSharing {
  // Each connection's ssh logs in, unless the user's own settings share
  // connections (their master then carries it).
  kUsersOnly,
  // For forwards that live long and carry many connections (the console's:
  // the daemon closes a connection after a few requests): when no setting of
  // the user's can share connections, and ssh never prompts, orvctl brings a
  // master of its own (`ssh -M -N`, a child of this forward, its control
  // socket in the private directory), and every connection after the first
  // costs a channel instead of a login. A connection made while the master
  // is not up yet logs in by itself.
  kOwnMasterWhenNone,
};

// Whether the ssh of a connection may become the user's master when their
// settings ask for one (ControlMaster auto, yes or ask) and none is up.
enum class SshMastering {
  // Never: -o ControlMaster=no, with which ssh still goes through a master
  // that is up. Without ControlPersist the master is that very ssh, and the
  // sessions the user multiplexes through it meanwhile would die with it
  // when its connection ends.
  kNever,
  // As the user's settings say: they persist the master (ControlPersist),
  // which then runs in the background, apart from the ssh that started it.
  kUsersSettings,
};

// A Unix socket in a fresh private (0700) directory, so that no other local
// user can reach the daemon through it, whose every connection is carried to
// 127.0.0.1:PORT on the target's far side by an OpenSSH client of its own:
//   SSH_COMMAND... [-o BatchMode=yes] [-o ConnectTimeout=N] [-o ControlMaster=no]
//     -o ClearAllForwardings=yes -W 127.0.0.1:PORT [-p SSHPORT] -- [USER@]HOST
// or, for a target whose daemon listens on a socket there, to that socket
// through a session running `orvctl dial-stdio 'PATH'` on the far side (-T
// in place of -W), with the accepted connection as ssh's standard input and
// output. That ssh opens one channel and lives exactly as long as the
// connection: when the client closes it, ssh ends its channel and exits. The user's ssh config,
// agent and known_hosts apply, connection sharing (ControlMaster,
// ControlPath) included: through a master, a connection costs one channel
// and no handshake, and nothing of it stays in the master once its ssh has
// gone. SSH_COMMAND's own -o options beat orvctl's (ssh keeps the first
// value). BatchMode is set when orvctl's standard input is not a terminal, so
// that a script never hangs on a prompt, and always with SshPrompts::kNever.
//
// Nothing runs before the first connection: ssh's set-up (TCP, key
// exchange, authentication, the channel) is part of the first answer's wait,
// so the client must allow `timeout` for it.
//
// Lifetime: the process's ForwardLoop thread accepts the connections, starts
// their ssh and reaps each as it exits; a forward has no thread of its own.
// The destructor stops accepting, asks the ssh processes still running to
// end (helper_ending_signal()) and removes the directory at once; the loop
// reaps them as they exit, so that the thread that ends a forward does not
// wait for ssh to wind its connection down. The directory and every ssh are
// registered with HelperProcesses as they are made, and an ssh stays so
// until it is reaped, so every ending of orvctl but SIGKILL ends and removes
// them too (and once that began, the destructor waits for the exit). Not
// copyable or movable.
//
// This is part of the API that the browser console shares with orvctl: keep
// it stable and extend it rather than change it.
class SshForward {
 public:
  // Throws std::runtime_error when the directory or the socket cannot be
  // made. `timeout` is how long a connection may wait for ssh's set-up (a
  // person at a terminal gets at least a minute, for ssh's prompts); see
  // setup_timeout(). A `connect_timeout` above zero is passed to ssh as
  // ConnectTimeout; keep `timeout` well above it, since authentication comes
  // after.
  SshForward(const std::vector<std::string>& ssh_command, const Destination& far,
             std::chrono::milliseconds timeout, std::chrono::seconds connect_timeout = {},
             SshPrompts prompts = SshPrompts::kAtATerminal,
             SshSharing sharing = SshSharing::kUsersOnly,
             SshMastering mastering = SshMastering::kNever);
  ~SshForward();
  SshForward(const SshForward&) = delete;
  SshForward& operator=(const SshForward&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  // The time limit for the first answer on a connection: ssh's set-up
  // comes before it.
  std::chrono::milliseconds setup_timeout() const { return setup_timeout_; }
  // ssh's last non-empty line on standard error so far ("" when none), for
  // explaining a failed connection through the forward. ssh's closing
  // "stdio forwarding failed" is passed over for the reason before it.
  std::string last_message() const;
  // Whether an ssh of this forward exited with a failure (it could not log
  // in, or the far side refused the channel). Waits up to `wait` for the ssh
  // processes still running to exit: a client that saw its connection
  // closed asks while that ssh is exiting.
  bool ssh_failed(std::chrono::milliseconds wait) const;
  // How many ssh processes the connections have started so far.
  int ssh_started() const;

 private:
  // These run on the ForwardLoop thread.
  void start_ssh_for(UniqueFd connection);
  void reap(pid_t pid);
  void start_master();
  void reap_master();

  std::string dir_;
  std::string socket_path_;
  std::string stderr_path_;
  std::vector<std::string> argv_;
  std::chrono::milliseconds setup_timeout_;
  // The far side is a socket, reached through `orvctl dial-stdio` there.
  bool bridged_;
  UniqueFd listener_;
  UniqueFd stderr_file_;
  // The running ssh processes and their pidfds; only the loop thread touches
  // it until the destructor takes it over.
  std::map<pid_t, UniqueFd> running_;
  // orvctl's own master, when there is to be one (master_argv_ not empty);
  // only the loop thread touches these until the destructor.
  std::string master_path_;
  std::vector<std::string> master_argv_;
  pid_t master_pid_ = -1;
  UniqueFd master_pidfd_;
  std::chrono::steady_clock::time_point master_started_{};
  bool master_allowed_ = true;  // false once a master ended soon after its start

  mutable std::mutex mutex_;  // guards started_, live_ and failed_
  mutable std::condition_variable changed_;
  int started_ = 0;
  int live_ = 0;
  bool failed_ = false;
};

// The full argument vector of the ssh that carries one connection, exposed
// for tests.
std::vector<std::string> ssh_forward_argv(const std::vector<std::string>& ssh_command,
                                          const Destination& far, bool batch_mode,
                                          std::chrono::seconds connect_timeout = {},
                                          SshMastering mastering = SshMastering::kNever);

// The argument vector of orvctl's own master for `target`, its control
// socket at `control_path`, exposed for tests.
std::vector<std::string> ssh_master_argv(const std::vector<std::string>& ssh_command,
                                         const Destination& far, const std::string& control_path,
                                         std::chrono::seconds connect_timeout = {});

}  // namespace vesk::ssh
