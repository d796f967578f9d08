#include "process/child_termination.h"

#include <signal.h>

#include <algorithm>
#include <boost/process/exception.hpp>
#include <cerrno>
#include <system_error>
#include <thread>

namespace vesk {
namespace {

std::error_code send_sigkill(const boost::process::child& child) noexcept {
  if (::kill(child.id(), SIGKILL) == -1) return {errno, std::system_category()};
  return {};
}

// The running test, with a failing wait read as "ended": there is nothing
// left to wait for.
bool still_runs(boost::process::child& child) noexcept {
  std::error_code error;
  return child.running(error) && !error;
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

bool kill_if_running(boost::process::child& child) {
  if (!child.running()) return false;
  if (const std::error_code error = send_sigkill(child)) {
    throw boost::process::process_error(error, "terminate error");
  }
  return true;
}

void reap(boost::process::child& child) noexcept {
  std::error_code ignored;
  child.wait(ignored);
}

std::error_code kill_and_reap_all(const std::vector<boost::process::child*>& children,
                                  std::chrono::steady_clock::time_point deadline) noexcept {
  std::error_code first_error;
  std::vector<boost::process::child*> dying;
  dying.reserve(children.size());
  for (boost::process::child* child : children) {
    if (!still_runs(*child)) continue;
    if (const std::error_code error = send_sigkill(*child)) {
      if (!first_error) first_error = error;
      child->detach();
      continue;
    }
    dying.push_back(child);
  }
  // Shutdown only, and only while killed children remain: a blocking wait
  // per child would wait without end for one that cannot die yet.
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    dying.erase(std::remove_if(dying.begin(), dying.end(),
                               [](boost::process::child* child) { return !still_runs(*child); }),
                dying.end());
    if (dying.empty()) return first_error;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  for (boost::process::child* child : dying) child->detach();
  return first_error;
}

}  // namespace vesk
