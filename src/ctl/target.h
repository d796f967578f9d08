#pragma once

#include <string>
#include <vector>

#include "ssh/destination.h"

namespace vesk::ctl {

// One daemon that orvctl drives: reached directly over TCP, on a Unix socket
// of this host, or on a remote host through SSH (its loopback port, or a Unix
// socket there through the `orvctl dial-stdio` bridge).
//
// This is part of the API that the browser console shares with orvctl: keep
// it stable and extend it rather than change it.
struct Target {
  enum class Transport { kTcp, kSsh, kUnix };

  Transport transport = Transport::kTcp;
  // kTcp: the daemon's host name or address. kSsh: the SSH host.
  std::string host;
  // kUnix: the socket's path here. kSsh: the socket's path on the far side,
  // or "" for its loopback port.
  std::string socket_path;
  // The daemon's port: on `host` for kTcp, on the far side's 127.0.0.1 for kSsh.
  int port = 8086;
  // kSsh only: the login name ("" = ssh's own choice) and the SSH port (0 =
  // ssh's own choice, e.g. from the user's ssh config).
  std::string ssh_user;
  int ssh_port = 0;
  // Set on the target orvctl picks when none is given, the local daemon: the
  // places tried in this order (the package's socket, then the TCP default),
  // the first that answers taken, and all of them named when none does.
  std::vector<Target> candidates;

  // How the target is named in messages, headings and the "daemon" member
  // of multi-target JSON: "HOST:PORT", "unix:PATH" or
  // "ssh://[USER@]HOST[:SSHPORT][PATH]".
  std::string label() const;
  // The destination argument for ssh: "[USER@]HOST".
  std::string ssh_destination() const;
  // kSsh: what the SSH transport carries connections to.
  ssh::Destination far_end() const;

  bool operator==(const Target&) const = default;
};

constexpr int kDefaultDaemonPort = 8086;
// Where the package's orvd listens, and so where `orvctl dial-stdio` and a
// run without any target look first.
constexpr const char* kPackageSocket = "/run/orvd/orvd.sock";

// Parses "HOST[:PORT]" (an IPv6 address in brackets: "[::1]:8086"), or
// "unix:PATH" for a socket of this host (an absolute path).
// Throws std::invalid_argument with a message naming `text` when it is empty,
// the port is not a number in 1..65535, or the path is not absolute.
Target parse_host(const std::string& text, int default_port = kDefaultDaemonPort);

// Parses "[ssh://][USER@]HOST[:SSHPORT][PATH]": without a PATH the daemon
// listens on `daemon_port` on the far side's loopback, with one (from the
// first '/' on) on that Unix socket there. Throws std::invalid_argument as
// parse_host does, and for a path that the far side's shell could not be
// handed safely (see ssh::remote_shell_word()).
Target parse_ssh(const std::string& text, int daemon_port = kDefaultDaemonPort);

// Parses the text of a hosts file: one target a line, in the forms of
// parse_host() or "ssh://..." as parse_ssh() takes them; blank lines and
// lines whose first non-blank character is '#' are skipped, surrounding
// blanks ignored. Throws std::invalid_argument naming the line number of a
// bad line.
std::vector<Target> parse_hosts_text(const std::string& text,
                                     int default_port = kDefaultDaemonPort);

// Reads and parses a hosts file; throws std::runtime_error naming the file
// when it cannot be read or holds a bad line.
std::vector<Target> read_hosts_file(const std::string& path, int default_port = kDefaultDaemonPort);

}  // namespace vesk::ctl
