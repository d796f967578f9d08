#pragma once

#include <string>
#include <vector>

namespace vesk::ctl {

// One daemon that orvctl drives: either reached directly over TCP, or on the
// loopback of a remote host through an SSH local forward.
//
// This is part of the API that the browser console shares with orvctl: keep
// it stable and extend it rather than change it.
struct Target {
  enum class Transport { kTcp, kSsh };

  Transport transport = Transport::kTcp;
  // kTcp: the daemon's host name or address. kSsh: the SSH host.
  std::string host;
  // The daemon's port: on `host` for kTcp, on the far side's 127.0.0.1 for kSsh.
  int port = 8086;
  // kSsh only: the login name ("" = ssh's own choice) and the SSH port (0 =
  // ssh's own choice, e.g. from the user's ssh config).
  std::string ssh_user;
  int ssh_port = 0;

  // How the target is named in messages, headings and the "daemon" member
  // of multi-target JSON: "HOST:PORT" or "ssh://[USER@]HOST[:SSHPORT]".
  std::string label() const;
  // The destination argument for ssh: "[USER@]HOST".
  std::string ssh_destination() const;

  bool operator==(const Target&) const = default;
};

constexpr int kDefaultDaemonPort = 8086;

// Parses "HOST[:PORT]" (an IPv6 address in brackets: "[::1]:8086").
// Throws std::invalid_argument with a message naming `text` when it is empty
// or the port is not a number in 1..65535.
Target parse_host(const std::string& text, int default_port = kDefaultDaemonPort);

// Parses "[ssh://][USER@]HOST[:SSHPORT]"; the daemon listens on `daemon_port`
// on the far side's loopback. Throws std::invalid_argument as parse_host does.
Target parse_ssh(const std::string& text, int daemon_port = kDefaultDaemonPort);

// Parses the text of a hosts file: one target a line, "HOST[:PORT]" or
// "ssh://[USER@]HOST[:SSHPORT]"; blank lines and lines whose first non-blank
// character is '#' are skipped, surrounding blanks ignored. Throws
// std::invalid_argument naming the line number of a bad line.
std::vector<Target> parse_hosts_text(const std::string& text,
                                     int default_port = kDefaultDaemonPort);

// Reads and parses a hosts file; throws std::runtime_error naming the file
// when it cannot be read or holds a bad line.
std::vector<Target> read_hosts_file(const std::string& path, int default_port = kDefaultDaemonPort);

}  // namespace vesk::ctl
