#include "ctl/target_options.h"

#include <sys/stat.h>

#include <stdexcept>

namespace vesk::ctl {

std::vector<Target> resolve_targets(const TargetOptions& options) {
  if (options.port < 1 || options.port > 65535) {
    throw std::invalid_argument("port must be between 1 and 65535");
  }
  std::vector<Target> targets;
  const bool listed =
      !options.hosts.empty() || !options.hosts_files.empty() || !options.ssh.empty();
  struct stat socket_file {};
  if (!listed && !options.address_given && !options.port_given &&
      ::stat(options.package_socket.c_str(), &socket_file) == 0 && S_ISSOCK(socket_file.st_mode)) {
    targets.push_back(parse_host("unix:" + options.package_socket));
  } else if (options.address_given && options.address.starts_with("unix:")) {
    targets.push_back(parse_host(options.address));
  } else if (options.address_given || !listed) {
    Target target;
    target.host = options.address;
    target.port = options.port;
    targets.push_back(target);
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
