#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/daemon.h"

namespace orv_test {

// Runs `argv` (argv[0] looked up in PATH) in `workdir` with standard input
// from /dev/null and its output collected. The output files live in a
// private directory, so `workdir` need not be writable. A run that outlasts
// `limit` is killed and reported with status -1.
RunResult run_program(const std::string& workdir, const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// Starts `argv` (argv[0] looked up in PATH) in `workdir` with standard input
// from /dev/null, standard output and error into the given files, an empty
// signal mask and default dispositions whatever the test process did.
pid_t spawn_captured(const std::string& workdir, const std::vector<std::string>& argv,
                     const std::string& out_path, const std::string& err_path);
// The same with standard output on the open descriptor `out_fd`.
pid_t spawn_into(const std::string& workdir, const std::vector<std::string>& argv, int out_fd,
                 const std::string& err_path);

// True when `program` is an executable file in a directory of PATH.
bool on_path(const std::string& program);

// A wait status as a shell shows it: the exit status, or 128 + signal.
int decode_wait_status(int status);

// Reaps the child `pid` once it ends and returns its status as a shell shows
// it; a child still running after `limit` is killed, reaped, and reported
// with -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit);

// True when a TCP connection to 127.0.0.1:`port` is accepted right now.
bool loopback_accepts(int port);
// True when a connection to the Unix socket at `path` is accepted right now.
bool unix_socket_accepts(const std::string& path);

// A port on 127.0.0.1 that drops every SYN, as a host that is down or behind
// a silent firewall does: a listening socket whose accept queue (backlog 0)
// one connection of its own fills, so that the kernel drops the SYNs that
// follow and a client's connect() waits until its own time limit.
class SynDroppingPort {
 public:
  SynDroppingPort();
  ~SynDroppingPort();
  SynDroppingPort(const SynDroppingPort&) = delete;
  SynDroppingPort& operator=(const SynDroppingPort&) = delete;

  int port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Holds a listening socket on 127.0.0.1, so that nobody else can bind the
// port while the object lives.
class OccupiedPort {
 public:
  OccupiedPort();
  ~OccupiedPort();
  OccupiedPort(const OccupiedPort&) = delete;
  OccupiedPort& operator=(const OccupiedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orv_test
