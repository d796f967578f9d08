#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orv_test {

// A throw-away OpenSSH server on 127.0.0.1 and a free port: its own host key,
// one user key allowed to log in as the current user, a known_hosts file that
// trusts the host key, all in a temporary directory. Needs root (sshd's
// privilege separation) and Debian's openssh-server; usable() says whether
// this machine can run it. The destructor stops and reaps sshd.
class Sshd {
 public:
  static bool usable(std::string* why);

  // With `session_path`, the PATH of the sessions it runs (where the far
  // side's programs are found), else sshd's own default.
  explicit Sshd(const std::string& session_path = "");
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  // An ssh command line that logs in with the user key and trusts only this
  // server's host key, ignoring the user's own ssh config.
  std::string ssh_command() const;
  std::string log() const;
  // How many logins sshd has accepted so far.
  std::size_t logins() const;

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Pids of live `ssh` client processes whose command line mentions `text`.
std::vector<pid_t> ssh_clients_mentioning(const std::string& text);

}  // namespace orv_test
