#pragma once

#include <system_error>
// Boost 1.74's extend.hpp uses std::unique_ptr without including <memory>.
#include <memory>
// clang-format off
#include <boost/process/extend.hpp>
// clang-format on

namespace vesk {

// Boost.Process extension that reaps the forked child of a failed launch.
// Left to itself, Boost 1.74 throws straight out of the launch when the child
// reports a failed execve and forgets that child's pid, leaving a zombie per
// failed launch (the daemon installs no SIGCHLD handling). It must therefore
// be combined with boost::process::error, which turns the throw into a call of
// on_error while the pid is still known; throw_if_failed() then raises the
// error Boost would have raised.
class LaunchFailureReaper : public boost::process::extend::handler {
 public:
  template <class Executor>
  void on_fork_error(Executor&, const std::error_code&) {
    step_ = Step::Fork;
  }

  template <class Executor>
  void on_error(Executor& executor, const std::error_code&) {
    if (executor.pid <= 0) return;
    step_ = Step::Exec;
    reap(executor.pid);
  }

  // Raises boost::process::process_error for `error`, the code the launch
  // stored, named after the step that failed ("execve failed: ...").
  void throw_if_failed(const std::error_code& error) const;

 private:
  enum class Step { Setup, Fork, Exec };

  static void reap(int pid) noexcept;

  Step step_ = Step::Setup;
};

}  // namespace vesk
