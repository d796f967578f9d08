#include "process/child_reaper.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

namespace vesk {
namespace {

sigset_t child_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  return set;
}

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

pid_t ChildReaper::ended_child() noexcept {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1) return errno == ECHILD ? 0 : -1;
  return info.si_pid;
}

ChildReaper::ChildReaper(std::function<void()> sweep) : sweep_(std::move(sweep)) {}

ChildReaper::~ChildReaper() {
  stop();
}

void ChildReaper::block_child_signal() {
  const sigset_t set = child_signal_set();
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    fail(rc, "pthread_sigmask");
  }
}

void ChildReaper::take_child_signal() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  if (::sigaction(SIGCHLD, &default_action, nullptr) != 0) fail(errno, "sigaction");
  block_child_signal();
}

void ChildReaper::start() {
  std::lock_guard lock(mutex_);
  if (stopping_ || thread_.joinable()) return;
  // Blocked here as well, so that the reaper's own thread never takes the
  // signal whatever the caller did.
  block_child_signal();
  const sigset_t set = child_signal_set();
  UniqueFd child_signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!child_signals) fail(errno, "signalfd");
  UniqueFd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event) fail(errno, "eventfd");
  child_signals_ = std::move(child_signals);
  stop_event_ = std::move(stop_event);
  thread_ = std::thread(&ChildReaper::run, this);
}

void ChildReaper::stop() {
  std::thread finished;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    finished = std::move(thread_);
    if (stop_event_) {
      const std::uint64_t one = 1;
      // Cannot fail for a valid eventfd far below its maximum count.
      [[maybe_unused]] const ssize_t written = ::write(stop_event_.get(), &one, sizeof one);
    }
  }
  if (finished.joinable()) finished.join();
}

void ChildReaper::run() {
  // Named, so that its wake-ups can be told apart in /proc/PID/task.
  ::pthread_setname_np(::pthread_self(), kThreadName);
  // The descriptors are set before the thread starts and closed only by the
  // destructor, after the join.
  pollfd fds[2] = {{child_signals_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Several ended children may have left one pending signal: read it, then
    // sweep them all. A child that ends during the sweep raises the signal
    // anew, so the next poll wakes again and none is missed.
    signalfd_siginfo info;
    while (::read(fds[0].fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    // Most signals come from children a kill has already reaped: then no
    // child waits to be reaped and a sweep, a running test per task, would
    // find nothing.
    if (ended_child() == 0) continue;
    try {
      sweep_();
    } catch (const std::exception&) {
      // A running test that fails now fails again for the route that runs
      // it next, which reports it; the reaper has nobody to tell.
    }
  }
}

}  // namespace vesk
