/*
 * Starts orvd as a child, polls it against time limits and reads its output back from files in the
 * working directory. Daemon holds the child's pid: stop() sends a signal and leaves the reaping to
 * wait_exit(), and the destructor kills and reaps a child still held. Installation copies a key
 * pair that run_orvd() produced once per program and adds the module scripts.
 */
#include "support/daemon.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "support/bounded.h"
#include "support/program.h"

namespace orv_test {

Daemon::Daemon(const std::string& workdir, const std::vector<std::string>& args,
               const std::vector<std::string>& launcher) {
  static std::atomic<int> serial{0};
  // The counter keeps the output of several daemons in one directory apart: the first writes
  // .orvd-0.out, the next .orvd-1.out.
  const std::string stem = workdir + "/.orvd-" + std::to_string(serial++);
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";
  std::vector<std::string> argv = launcher;
  argv.push_back(ORVD_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn_captured(workdir, argv, out_path_, err_path_);
}

Daemon::~Daemon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Daemon::wait_listening(int port, std::chrono::milliseconds limit) {
  // Polling ends on a connection or on the child's exit, so the port is probed once more to tell
  // the two apart.
  return eventually(limit,
                    [&] {
                      if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0)
                        return true;  // gone: stop waiting
                      return loopback_accepts(port);
                    }) &&
         pid_ > 0 && loopback_accepts(port);
}

bool Daemon::wait_output(const std::string& text, std::chrono::milliseconds limit) {
  return eventually(limit, [&] { return out().find(text) != std::string::npos; });
}

int Daemon::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  const bool ended = eventually(limit, [&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }
  // Once reaped, the pid may be given to another process; -1 keeps the destructor and stop() from
  // signalling it.
  pid_ = -1;
  return decode_wait_status(status);
}

int Daemon::stop(int signum, std::chrono::milliseconds limit) {
  if (pid_ > 0) kill(pid_, signum);
  return wait_exit(limit);
}

std::string Daemon::out() const {
  return read_file(out_path_);
}
std::string Daemon::err() const {
  return read_file(err_path_);
}

RunResult run_orvd(const std::string& workdir, const std::vector<std::string>& args) {
  Daemon d(workdir, args);
  const int status = d.wait_exit();
  return {status, d.out(), d.err()};
}

namespace {

// 2048-bit key generation is slow under sanitizers: make one pair per program.
const TempDir& shared_keys() {
  static TempDir keys;
  static std::once_flag once;
  // When the lambda throws, call_once leaves the flag unset, so the next Installation tries again.
  std::call_once(once, [] {
    if (run_orvd(keys.str(), {"-g"}).status != 0) throw std::runtime_error("orvd -g failed");
  });
  return keys;
}

}  // namespace

Installation::Installation() {
  namespace fs = std::filesystem;
  for (const char* name : {"public_key.pem", "private_key.pem"}) {
    fs::copy_file(shared_keys().path() / name, dir_.path() / name);
  }
  fs::create_directory(dir_.path() / "sub");
  add_module("_init", "exit 0\n");
}

std::string Installation::add_module(const std::string& name, const std::string& body) const {
  namespace fs = std::filesystem;
  const fs::path module = fs::path(subsystem()) / name;
  fs::create_directories(module);
  const std::string script = (module / "_run.sh").string();
  // The path is passed relative to dir_: for `_init` it is sub/_init/_run.sh.
  dir_.write_file(fs::relative(script, dir_.path()).string(), "#!/bin/bash\n" + body);
  fs::permissions(script, fs::perms(0755));
  return script;
}

std::vector<std::string> Installation::service_args(int port) const {
  return {"-a", "127.0.0.1", "-p", std::to_string(port), "-s", subsystem(), "-k", public_key()};
}

bool process_gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  // The command name may itself contain ')', so the last one counts; the state letter follows
  // after a blank. In "7 (a) b) Z 1" the last ')' is at index 7 and the Z at 9.
  const auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] == 'Z';
}

}  // namespace orv_test
