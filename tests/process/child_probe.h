#pragma once

// Observing child processes of the test through /proc, and the small OS
// fixtures the process tests share.

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace orv_test {

// Polls `condition` until it holds or five seconds have passed.
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True when no process `pid` exists any more, zombie included: the child was
// reaped.
inline bool is_gone(int pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status; empty if absent.
inline std::string status_field(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

inline std::set<int> open_descriptors(int pid) {
  std::set<int> fds;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

inline std::string descriptor_target(int pid, int fd) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd),
                                       ec)
      .string();
}

// Writes an executable bash script into `dir` and returns its path.
inline std::string write_script(const TempDir& dir, const std::string& name,
                                const std::string& body) {
  const std::string path = dir.write_file(name, "#!/bin/bash\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Content of a file once a writer has finished a line in it; empty on timeout.
inline std::string wait_for_line(const std::string& path) {
  std::string content;
  eventually([&] {
    content = read_file(path);
    return !content.empty() && content.back() == '\n';
  });
  return content;
}

// Owns a descriptor of the test process.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Blocks SIGTERM in the calling thread and ignores SIGPIPE process-wide, the
// way the daemon runs, and puts both back on destruction.
class DaemonLikeSignals {
 public:
  DaemonLikeSignals() {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved_sigpipe_);
    // Whoever starts the daemon may leave glibc's internal signal 33
    // ignored; glibc's sigaction() will not touch it, the kernel will.
    KernelAction ignore_internal{};
    ignore_internal.handler = SIG_IGN;
    kernel_sigaction(kInternalSignal, &ignore_internal, &saved_internal_);
  }
  ~DaemonLikeSignals() {
    kernel_sigaction(kInternalSignal, &saved_internal_, nullptr);
    ::sigaction(SIGPIPE, &saved_sigpipe_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  }
  DaemonLikeSignals(const DaemonLikeSignals&) = delete;
  DaemonLikeSignals& operator=(const DaemonLikeSignals&) = delete;

 private:
  static constexpr long kInternalSignal = 33;
  struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  static void kernel_sigaction(long signum, const KernelAction* action, KernelAction* old) {
    ::syscall(SYS_rt_sigaction, signum, action, old, static_cast<long>(sizeof(unsigned long)));
  }

  KernelAction saved_internal_{};
  sigset_t saved_mask_{};
  struct sigaction saved_sigpipe_ {};
};

}  // namespace orv_test
