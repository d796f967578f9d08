#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace orv_test {

// A loopback port that was free a moment ago.
int free_port();

// Runs the real orvd binary as a child with its output in files. The
// destructor kills and reaps it if a test did not stop it.
class Daemon {
 public:
  // With a `launcher` (a program and its arguments, say setpriv or prlimit),
  // that program runs with orvd and `args` appended and must exec it, so
  // that pid() is orvd's.
  Daemon(const std::string& workdir, const std::vector<std::string>& args,
         const std::vector<std::string>& launcher = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the port accepts connections; false on timeout or exit.
  bool wait_listening(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until standard output contains `text`.
  bool wait_output(const std::string& text,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the exit; returns the exit status, 128+signal for a signal
  // death, or -1 when it did not end in time (it is then killed).
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends `signum` and waits for the exit as wait_exit() does.
  int stop(int signum, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string out() const;
  std::string err() const;

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
};

// Runs orvd to completion in `workdir` and collects what it printed.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run_orvd(const std::string& workdir, const std::vector<std::string>& args);

// A ready local setup in a temporary directory: a key pair made once per
// test program by `orvd -g`, and a subsystem directory `sub` whose `_init`
// module runs a short script.
class Installation {
 public:
  Installation();
  const TempDir& dir() const { return dir_; }
  std::string subsystem() const { return dir_.str() + "/sub"; }
  std::string public_key() const { return dir_.str() + "/public_key.pem"; }
  std::string private_key() const { return dir_.str() + "/private_key.pem"; }
  // Creates module `name` whose run script has the given body (after the
  // shebang line), mode 0755; returns the script's path.
  std::string add_module(const std::string& name, const std::string& body) const;
  // The service-mode arguments for this setup on `port`.
  std::vector<std::string> service_args(int port) const;

 private:
  TempDir dir_;
};

// True when no live (non-zombie) process has this pid.
bool process_gone(pid_t pid);

}  // namespace orv_test
