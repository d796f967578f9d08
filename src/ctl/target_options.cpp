#include "ctl/target_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace vesk::ctl {

bool socket_directory_exists(const std::string& socket_path) {
  const std::string directory = socket_path.substr(0, socket_path.rfind('/'));
  // Only its existence counts: a caller outside the group cannot look in,
  // and must hear about the group rather than about TCP.
  struct stat info {};
  return ::stat(directory.c_str(), &info) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

std::vector<Target> resolve_targets(const TargetOptions& options) {
  if (options.port < 1 || options.port > 65535) {
    throw std::invalid_argument("port must be between 1 and 65535");
  }
  std::vector<Target> targets;
  const bool listed =
      !options.hosts.empty() || !options.hosts_files.empty() || !options.ssh.empty();
  Target tcp;
  tcp.host = options.address;
  tcp.port = options.port;
  if (!listed && !options.address_given && !options.port_given) {
    const Target socket = parse_host("unix:" + options.package_socket);
    // While the package's runtime directory is there, its socket is the one
    // place: whatever else listens on the TCP default must never hear the
    // operator's commands because the packaged daemon is down, hung or out
    // of the caller's reach.
    const bool installed = socket_directory_exists(options.package_socket);
    Target local = installed ? socket : tcp;
    local.candidates = installed ? std::vector<Target>{socket} : std::vector<Target>{socket, tcp};
    targets.push_back(local);
  } else if (options.address_given && options.address.starts_with("unix:")) {
    targets.push_back(parse_host(options.address));
  } else if (options.address_given || !listed) {
    targets.push_back(tcp);
  }
  for (const std::string& host : options.hosts) targets.push_back(parse_host(host, options.port));
  for (const std::string& file : options.hosts_files) {
    const std::vector<Target> from_file = read_hosts_file(file, options.port);
    targets.insert(targets.end(), from_file.begin(), from_file.end());
  }
  for (const std::string& ssh : options.ssh) targets.push_back(parse_ssh(ssh, options.port));
  if (targets.empty())
    throw std::invalid_argument("no daemon to work on: the hosts files are empty");
  return targets;
}

}  // namespace vesk::ctl
