#include "ctl/interrupt_cleanup.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace vesk::ctl {

namespace {

constexpr int kInterruptGraceMs = 1000;

// Guards `helpers`.
std::mutex helpers_mutex;
std::map<pid_t, std::string> helpers;

void start_interrupt_thread() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Detached: it lives as long as the process and never returns normally.
  std::thread([signals] {
    int signum = 0;
    while (sigwait(&signals, &signum) != 0) {
    }
    HelperProcesses::instance().end_all();
    _exit(128 + signum);
  }).detach();
}

}  // namespace

HelperProcesses& HelperProcesses::instance() {
  static HelperProcesses registry;
  return registry;
}

void HelperProcesses::lock() {
  helpers_mutex.lock();
}

void HelperProcesses::unlock() {
  helpers_mutex.unlock();
}

void HelperProcesses::add_locked(pid_t pid, const std::string& dir) {
  helpers[pid] = dir;
}

void HelperProcesses::remove(pid_t pid) {
  std::lock_guard guard(helpers_mutex);
  helpers.erase(pid);
}

void HelperProcesses::end_all() {
  std::lock_guard guard(helpers_mutex);
  // Signal all first so that they end in parallel, then reap each.
  for (const auto& [pid, dir] : helpers) kill(pid, SIGTERM);
  for (const auto& [pid, dir] : helpers) {
    end_and_reap(pid, kInterruptGraceMs);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  helpers.clear();
}

void end_and_reap(pid_t pid, int grace_ms) {
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void install_interrupt_cleanup() {
  static std::once_flag installed;
  std::call_once(installed, start_interrupt_thread);
}

}  // namespace vesk::ctl
