#pragma once

#include <string>
#include <vector>

#include "ctl/target.h"

namespace vesk::ctl {

// The target options as given on the command line, before parsing.
struct TargetOptions {
  std::string address = "127.0.0.1";  // -a: HOST, or unix:PATH
  bool address_given = false;
  int port =
      kDefaultDaemonPort;  // -p: -a's port, the default for -H and --hosts, the far port for --ssh
  bool port_given = false;
  // The target when no target option and neither -a nor -p is given, and
  // its directory (the package's runtime directory) exists.
  std::string package_socket = kPackageSocket;
  std::vector<std::string> hosts;        // -H, repeatable
  std::vector<std::string> hosts_files;  // --hosts, repeatable
  std::vector<std::string> ssh;          // --ssh, repeatable
};

// The targets of a run, in this order: -a (when given), every -H, the
// entries of every --hosts file, every --ssh. With none of these and neither
// -a nor -p, the local daemon: the package's socket alone (its only
// candidate) while its directory exists, whether or not the caller may look
// into it; else the one daemon at -a's default address, with the socket and
// it as its candidates, so that a failure names both. With -p alone, that
// daemon on TCP. Throws std::invalid_argument (bad target
// text) or std::runtime_error (unreadable hosts file) with a message that
// names the culprit; an empty result (only empty hosts files) is an error.
//
// This is part of the API that the browser console shares with orvctl: keep
// it stable and extend it rather than change it.
std::vector<Target> resolve_targets(const TargetOptions& options);

// Whether the directory of `socket_path` exists, even where the caller may
// not look into it: for the package's socket, whether the package's runtime
// directory is there.
bool socket_directory_exists(const std::string& socket_path);

}  // namespace vesk::ctl
