#pragma once

#include <string>

namespace vesk::ssh {

// Where the SSH transport carries a connection: the host ssh logs in to, and
// on its far side the daemon's loopback port or its Unix socket.
struct Destination {
  std::string user;  // "" leaves the login name to ssh (its config, or the local user)
  std::string host;
  int ssh_port = 0;  // 0 leaves the port to ssh
  int far_port = 0;  // the daemon's port on the far side's 127.0.0.1
  // The daemon's socket on the far side; "" for far_port.
  std::string far_socket;

  // The destination argument for ssh: "[USER@]HOST".
  std::string login() const { return user.empty() ? host : user + "@" + host; }
};

// `path` as one word for the far side's shell: in single quotes. Throws
// std::invalid_argument for a path that holds a single quote, a control
// character or anything but a printable ASCII byte.
std::string remote_shell_word(const std::string& path);

}  // namespace vesk::ssh
