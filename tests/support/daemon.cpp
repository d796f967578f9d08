#include "support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/bounded.h"

extern char** environ;

namespace orv_test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool port_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The children start with clean signal state whatever the test process did.
pid_t spawn(const std::string& workdir, const std::vector<std::string>& args,
            const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program = ORVD_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

}  // namespace

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

Daemon::Daemon(const std::string& workdir, const std::vector<std::string>& args) {
  static std::atomic<int> serial{0};
  const std::string stem = workdir + "/.orvd-" + std::to_string(serial++);
  out_path_ = stem + ".out";
  err_path_ = stem + ".err";
  pid_ = spawn(workdir, args, out_path_, err_path_);
}

Daemon::~Daemon() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Daemon::wait_listening(int port, std::chrono::milliseconds limit) {
  return eventually(limit,
                    [&] {
                      if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) != 0)
                        return true;  // gone: stop waiting
                      return port_accepts(port);
                    }) &&
         pid_ > 0 && port_accepts(port);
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
  pid_ = -1;
  return decode_status(status);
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
  const auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] == 'Z';
}

}  // namespace orv_test
