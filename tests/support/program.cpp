#include "support/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>

#include "support/bounded.h"
#include "support/temp_dir.h"

extern char** environ;

namespace orv_test {

namespace {

// Takes the port in host byte order; with port 0, bind() picks a free one.
sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

bool on_path(const std::string& program) {
  const char* path = getenv("PATH");
  const std::string dirs = path ? path : "";
  // The <= lets a trailing colon yield a last, empty entry, which stands for the current
  // directory. With PATH "/a:" the loop sees "/a" at start 0 and "" at start 3, then ends at 4. An
  // unset PATH gives one empty entry.
  for (std::size_t start = 0; start <= dirs.size();) {
    // find() returns npos for the last entry; min() turns that into the end of the string.
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

// `output` puts standard output in place among the file actions.
pid_t spawn(const std::string& workdir, const std::vector<std::string>& argv,
            const std::function<void(posix_spawn_file_actions_t*)>& output,
            const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the child in the order they are added, so relative output paths are
  // resolved inside `workdir`.
  posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Comes before descriptor 2 is replaced, so an `out_fd` of 2 still means the standard error
  // inherited from the test process.
  output(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigfillset(&defaults);
  // Blocked and ignored signals survive an exec; without this reset a child could miss the SIGTERM
  // a test sends it.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // posix_spawnp() wants mutable, null-terminated strings. The raw pointers point into `copies`,
  // which must stay unchanged until the call returns.
  std::vector<std::string> copies = argv;
  std::vector<char*> raw;
  for (auto& a : copies) raw.push_back(a.data());
  raw.push_back(nullptr);

  pid_t pid = -1;
  // The result is an error number, not -1 with errno. It is checked only after both objects are
  // destroyed, so the throw does not leak them.
  const int rc = posix_spawnp(&pid, raw[0], &actions, &attr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0));
  return pid;
}

}  // namespace

pid_t spawn_captured(const std::string& workdir, const std::vector<std::string>& argv,
                     const std::string& out_path, const std::string& err_path) {
  return spawn(
      workdir, argv,
      [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
      },
      err_path);
}

pid_t spawn_into(const std::string& workdir, const std::vector<std::string>& argv, int out_fd,
                 const std::string& err_path) {
  return spawn(
      workdir, argv,
      [&](posix_spawn_file_actions_t* actions) {
        // The duplicate does not inherit close-on-exec, so `out_fd` itself may have that flag.
        posix_spawn_file_actions_adddup2(actions, out_fd, 1);
      },
      err_path);
}

RunResult run_program(const std::string& workdir, const std::vector<std::string>& argv,
                      std::chrono::milliseconds limit) {
  const TempDir output;
  const std::string out_path = (output.path() / "out").string();
  const std::string err_path = (output.path() / "err").string();
  // The files are read only after the program has ended or been killed, so a run that timed out
  // still returns what it printed.
  const int status = wait_for_exit(spawn_captured(workdir, argv, out_path, err_path), limit);
  return {status, read_file(out_path), read_file(err_path)};
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  // With WNOHANG, waitpid() returns 0 while the child runs, and `status` is filled in by the call
  // that reaps it.
  if (!eventually(limit, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return decode_wait_status(status);
}

namespace {

// The first port the kernel hands out to connections that bind none.
int first_ephemeral_port() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return low;
}

bool bindable(int port, int* bound) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback_address(port);
  socklen_t len = sizeof addr;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (ok) *bound = ntohs(addr.sin_port);
  return ok;
}

}  // namespace

// A port from below the ephemeral range: one from within it (what port 0 gives) can be taken
// by any outgoing connection on the machine between this look and the daemon's bind, or between
// a daemon's stop and the next one's start on the same port.
int free_port() {
  constexpr int kLowest = 10000;
  const int below = first_ephemeral_port();
  if (below - kLowest >= 1000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> in_range(kLowest, below - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      int port = 0;
      if (bindable(in_range(pick), &port)) return port;
    }
  }
  int port = 0;
  if (!bindable(0, &port)) throw std::runtime_error("no free port");
  return port;
}

bool loopback_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in addr = loopback_address(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

bool unix_socket_accepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

OccupiedPort::OccupiedPort() {
  // No SO_REUSEPORT here: a daemon that asks for port sharing must still be
  // refused.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd_, 4) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot occupy a loopback port");
  }
  port_ = ntohs(addr.sin_port);
}

OccupiedPort::~OccupiedPort() {
  close(fd_);
}

SynDroppingPort::SynDroppingPort() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback_address(0);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 0) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port_ = ntohs(addr.sin_port);
  filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this handshake without an accept(). Nothing here accepts the connection,
  // so it keeps its place in the queue while the object lives.
  if (filler_ < 0 || connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (filler_ >= 0) close(filler_);
    close(listener_);
    throw std::runtime_error("cannot fill the accept queue of a loopback port");
  }
}

SynDroppingPort::~SynDroppingPort() {
  // The filler must stay open as long as the listener is in use, which is why it is a member.
  close(filler_);
  close(listener_);
}

}  // namespace orv_test
