#include "process/child_termination.h"

#include <signal.h>

#include <boost/process/exception.hpp>
#include <cerrno>
#include <system_error>

namespace vesk {
namespace {

std::error_code send_sigkill(const boost::process::child& child) noexcept {
  if (::kill(child.id(), SIGKILL) == -1) return {errno, std::system_category()};
  return {};
}

}  // namespace

void kill_and_reap(boost::process::child& child) {
  const std::error_code kill_error = send_sigkill(child);
  // The only way this wait fails is ECHILD: the child is already gone, and the
  // next running test marks the handle ended.
  std::error_code ignored;
  child.wait(ignored);
  if (kill_error) throw boost::process::process_error(kill_error, "terminate error");
}

void kill_and_reap_if_running(boost::process::child& child) noexcept {
  std::error_code error;
  if (!child.running(error)) return;
  send_sigkill(child);
  child.wait(error);
}

}  // namespace vesk
