#pragma once

// orvd in a pid namespace of its own, where a test chooses the pid the kernel
// hands out next: how a newer script is given exactly an ended script's pid.
// Needs root. Header-only, like served.h, whose process table it reads.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/served.h"

namespace orv_test {

class PidNamespaceDaemon {
 public:
  // Starts orvd for `install` on `port` through unshare and waits until it
  // listens; started() says whether it does.
  PidNamespaceDaemon(const Installation& install, int port) : dir_(install.dir().str()) {
    std::vector<std::string> argv = {"unshare",      "--pid",        "--fork",
                                     "--mount-proc", "--kill-child", ORVD_PATH};
    for (const std::string& arg : install.service_args(port)) argv.push_back(arg);
    outer_ = spawn_captured(dir_, argv, dir_ + "/ns.out", dir_ + "/ns.err");
    if (!eventually(std::chrono::seconds(20), [&] { return loopback_accepts(port); })) return;
    for (const ProcessEntry& p : all_processes()) {
      if (p.parent == outer_) daemon_ = p.pid;
    }
  }
  // unshare's --kill-child ends orvd, and with it the namespace, with unshare.
  ~PidNamespaceDaemon() {
    ::kill(outer_, SIGKILL);
    ::waitpid(outer_, nullptr, 0);
  }
  PidNamespaceDaemon(const PidNamespaceDaemon&) = delete;
  PidNamespaceDaemon& operator=(const PidNamespaceDaemon&) = delete;

  bool started() const { return daemon_ > 0; }
  std::string log() const { return read_file(dir_ + "/ns.out") + read_file(dir_ + "/ns.err"); }

  // Runs `command` with sh inside the namespace, its /proc included; true
  // when it exits with 0.
  bool inside(const std::string& command) const {
    return run_program(dir_,
                       {"nsenter", "-t", std::to_string(daemon_), "-p", "-m", "sh", "-c", command})
               .status == 0;
  }
  bool running_inside(pid_t pid) const { return inside("test -e /proc/" + std::to_string(pid)); }
  // The kernel gives `pid` to the next process made in the namespace (when
  // no process has it by then).
  bool hand_out_next(pid_t pid) const {
    return inside("echo " + std::to_string(pid - 1) + " > /proc/sys/kernel/ns_last_pid");
  }

 private:
  std::string dir_;
  pid_t outer_ = -1;
  pid_t daemon_ = -1;
};

}  // namespace orv_test
