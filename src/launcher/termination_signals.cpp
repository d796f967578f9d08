/*
 * Receives SIGINT and SIGTERM on one thread that polls two descriptors, a signalfd for the signals
 * and an eventfd for the stop. The constructor blocks the signals, opens both descriptors and
 * starts the thread last, since the thread uses both at once. The destructor writes the eventfd
 * and joins.
 */
#include "launcher/termination_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vesk {

namespace {

sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

TerminationSignals::TerminationSignals(Handler handler) {
  const sigset_t set = termination_set();
  // pthread_sigmask returns its error code rather than setting errno, so fail() would report the
  // wrong error.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
  }
  // Non-blocking, so the read loop in receive() ends once no signal is pending instead of hanging
  // there, deaf to stop_fd.
  signal_fd = UniqueFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signal_fd) fail("signalfd");
  stop_fd = UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_fd) fail("eventfd");
  receiver = std::thread([this, handler] { receive(handler); });
}

TerminationSignals::~TerminationSignals() {
  const std::uint64_t one = 1;
  // Cannot fail for a valid eventfd far below its maximum count.
  [[maybe_unused]] ssize_t written = write(stop_fd.get(), &one, sizeof one);
  receiver.join();
}

void TerminationSignals::receive(Handler handler) {
  pollfd fds[2] = {{signal_fd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Deliver pending signals before honouring a stop, so none is dropped.
    signalfd_siginfo info;
    while (read(signal_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      handler(static_cast<int>(info.ssi_signo));
    }
    if (fds[1].revents != 0) return;
  }
}

}  // namespace vesk
