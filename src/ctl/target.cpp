#include "ctl/target.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::ctl {

namespace {

constexpr std::string_view kSshScheme = "ssh://";
constexpr std::string_view kUnixScheme = "unix:";

std::string checked_socket_path(std::string_view path, const std::string& whole) {
  if (!path.starts_with('/')) {
    throw std::invalid_argument("the socket path in '" + whole + "' must be absolute");
  }
  return std::string(path);
}

// The whole text must be digits of one number, so "", "80x" and "+80" are refused. Refusing 0
// leaves it free to mean "no port given" in split_host_port.
int parse_port(std::string_view digits, const std::string& whole) {
  int port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 ||
      port > 65535) {
    throw std::invalid_argument("bad port in '" + whole + "': give a number between 1 and 65535");
  }
  return port;
}

// Splits "HOST[:PORT]" or "[V6]:PORT"; the port is 0 when absent.
std::pair<std::string, int> split_host_port(std::string_view text, const std::string& whole) {
  std::string host;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      throw std::invalid_argument("missing ']' in '" + whole + "'");
    }
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters "::1" and the rest
    // is ":8080".
    host = std::string(text.substr(1, close - 1));
    rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      throw std::invalid_argument("unexpected text after ']' in '" + whole + "'");
    }
  } else {
    // Cuts at the first colon, so an IPv6 address without brackets does not get through: "::1"
    // leaves an empty host.
    const auto colon = text.find(':');
    host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (host.empty()) throw std::invalid_argument("no host in '" + whole + "'");
  // `rest` still holds its colon, so "box:" is not taken for a missing port but fails in
  // parse_port.
  if (rest.empty()) return {host, 0};
  return {host, parse_port(rest.substr(1), whole)};
}

// Brackets keep an IPv6 address's own colons apart from the one before the port.
std::string bracketed(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

// '\r' is included because getline leaves it at the end of lines from a CRLF file.
std::string trimmed(const std::string& line) {
  const auto first = line.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = line.find_last_not_of(" \t\r");
  return line.substr(first, last - first + 1);
}

}  // namespace

std::string Target::label() const {
  if (transport == Transport::kTcp) return bracketed(host) + ":" + std::to_string(port);
  if (transport == Transport::kUnix) return std::string(kUnixScheme) + socket_path;
  std::string text =
      std::string(kSshScheme) + (ssh_user.empty() ? "" : ssh_user + "@") + bracketed(host);
  if (ssh_port != 0) text += ":" + std::to_string(ssh_port);
  return text + socket_path;
}

ssh::Destination Target::far_end() const {
  return ssh::Destination{ssh_user, host, ssh_port, port, socket_path};
}
std::string Target::ssh_destination() const {
  return ssh_user.empty() ? host : ssh_user + "@" + host;
}

Target parse_host(const std::string& text, int default_port) {
  if (text.starts_with(kUnixScheme)) {
    Target target;
    target.transport = Target::Transport::kUnix;
    target.socket_path =
        checked_socket_path(std::string_view(text).substr(kUnixScheme.size()), text);
    return target;
  }
  const auto [host, port] = split_host_port(text, text);
  Target target;
  target.host = host;
  target.port = port == 0 ? default_port : port;
  return target;
}

Target parse_ssh(const std::string& text, int daemon_port) {
  std::string_view rest = text;
  if (rest.starts_with(kSshScheme)) rest.remove_prefix(kSshScheme.size());
  Target target;
  target.transport = Target::Transport::kSsh;
  target.port = daemon_port;
  // The path first: it may hold an '@' of its own.
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    target.socket_path = checked_socket_path(rest.substr(slash), text);
    ssh::remote_shell_word(target.socket_path);
    rest = rest.substr(0, slash);
  }
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    target.ssh_user = std::string(rest.substr(0, at));
    if (target.ssh_user.empty()) throw std::invalid_argument("empty user name in '" + text + "'");
    rest.remove_prefix(at + 1);
  }
  const auto [host, ssh_port] = split_host_port(rest, text);
  // ssh would read a leading '-' as an option.
  if (host.front() == '-') throw std::invalid_argument("bad host in '" + text + "'");
  target.host = host;
  target.ssh_port = ssh_port;
  return target;
}

std::vector<Target> parse_hosts_text(const std::string& text, int default_port) {
  std::vector<Target> targets;
  std::istringstream lines(text);
  std::string line;
  // Blank and comment lines are counted too, so the number matches the line in the file.
  for (int number = 1; std::getline(lines, line); ++number) {
    const std::string entry = trimmed(line);
    if (entry.empty() || entry.front() == '#') continue;
    try {
      targets.push_back(entry.starts_with(kSshScheme) ? parse_ssh(entry, default_port)
                                                      : parse_host(entry, default_port));
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("line " + std::to_string(number) + ": " + e.what());
    }
  }
  return targets;
}

std::vector<Target> read_hosts_file(const std::string& path, int default_port) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read the hosts file " + path);
  std::ostringstream text;
  // An empty file leaves `text` empty, and the result is an empty list, not an error.
  text << file.rdbuf();
  try {
    return parse_hosts_text(text.str(), default_port);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("hosts file " + path + ", " + e.what());
  }
}

}  // namespace vesk::ctl
