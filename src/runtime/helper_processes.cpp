#include "runtime/helper_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace vesk {

namespace {

constexpr int kInterruptGraceMs = 1000;

// orvctl never changes the disposition of the signals below (it only blocks
// them), so what it finds now is what its parent gave it, and what its
// helpers inherit.
bool ignored(int signum) {
  struct sigaction current {};
  return sigaction(signum, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The signals that end orvctl through its cleanup, each only when its parent
// did not set it to be ignored: a shell's background job ignores SIGINT and
// SIGQUIT so that a Ctrl-C meant for the foreground job spares it, nohup
// ignores SIGHUP, and a supervisor may ignore SIGTERM. Blocking an ignored
// signal would make it count again, since Linux queues a blocked signal even
// when ignored. SIGPIPE is not among them: a write to a closed pipe raises it
// in the writing thread, where a waiting thread cannot take it; orvctl
// ignores it and checks its output instead.
sigset_t ending_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signum : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (!ignored(signum)) sigaddset(&signals, signum);
  }
  return signals;
}

void start_interrupt_thread() {
  const sigset_t signals = ending_signals();
  if (sigisemptyset(&signals)) return;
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
  // Leaked on purpose: the interrupt thread may use it while exit() runs the
  // destructors of statics.
  static HelperProcesses* const registry = new HelperProcesses;
  return *registry;
}

void HelperProcesses::wait_for_exit_once_ending(std::unique_lock<std::mutex>& lock) {
  if (state_ == State::kRunning) return;
  lock.unlock();
  // Every ending signal is blocked here, so this sleeps until the exit.
  for (;;) pause();
}

std::string HelperProcesses::make_dir(std::string pattern) {
  std::unique_lock lock(mutex_);
  wait_for_exit_once_ending(lock);
  // mkdtemp creates the directory with mode 0700 whatever the umask.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a private directory for the ssh forward: " +
                             std::string(std::strerror(errno)));
  }
  try {
    dirs_.insert(pattern);
  } catch (...) {
    rmdir(pattern.c_str());
    throw;
  }
  return pattern;
}

UniqueFd HelperProcesses::create_file(const std::string& path) {
  return make_in_dir(
      [&] { return UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)); });
}

void HelperProcesses::remove_dir(const std::string& dir) {
  // Under the lock, so that end_all() never sees a directory half removed
  // and forgotten, or removes one that another forward has just made anew.
  std::unique_lock lock(mutex_);
  wait_for_exit_once_ending(lock);
  dirs_.erase(dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

void HelperProcesses::release(pid_t pid) {
  std::unique_lock lock(mutex_);
  wait_for_exit_once_ending(lock);
  processes_.erase(pid);
}

bool HelperProcesses::end_all() {
  std::set<pid_t> processes;
  std::set<std::string> dirs;
  {
    std::unique_lock lock(mutex_);
    if (state_ != State::kRunning) {
      ended_.wait(lock, [this] { return state_ == State::kEnded; });
      return false;
    }
    state_ = State::kEnding;
    processes.swap(processes_);
    dirs.swap(dirs_);
  }
  // Signal all first so that they end in parallel, then reap them within
  // one grace period. Their owners no longer touch them (release() waits).
  const int ending = helper_ending_signal();
  for (const pid_t pid : processes) kill(pid, ending);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kInterruptGraceMs);
  while (!processes.empty() && std::chrono::steady_clock::now() < deadline) {
    std::erase_if(processes, [](pid_t pid) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      return done == pid || (done < 0 && errno != EINTR);
    });
    if (!processes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (const pid_t pid : processes) end_and_reap(pid, 0);
  for (const std::string& dir : dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  {
    std::lock_guard guard(mutex_);
    state_ = State::kEnded;
  }
  ended_.notify_all();
  return true;
}

int helper_ending_signal() {
  return ignored(SIGTERM) ? SIGKILL : SIGTERM;
}

void end_and_reap(pid_t pid, int grace_ms) {
  kill(pid, helper_ending_signal());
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

void finish_cleanup() {
  if (!HelperProcesses::instance().end_all()) {
    // A signal (or another thread) ended everything and exits with its own
    // status; exiting here too would race it.
    for (;;) pause();
  }
}

void exit_after_cleanup(int status) {
  finish_cleanup();
  std::fflush(nullptr);
  // Not exit(): other threads may still be running, and the destructors of
  // statics must not run under them.
  _exit(status);
}

}  // namespace vesk
