#include "ctl/target_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

namespace vesk::ctl {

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
    const std::string directory =
        options.package_socket.substr(0, options.package_socket.rfind('/'));
    // Only its existence counts: a caller outside the group cannot look in,
    // and must hear about the group rather than about TCP.
    struct stat info {};
    const bool installed = ::stat(directory.c_str(), &info) == 0 || errno == EACCES;
    Target local = installed ? socket : tcp;
    local.candidates = {socket, tcp};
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
