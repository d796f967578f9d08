#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace orv_test {

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

// Root passes every permission check, so "cannot write here" needs another
// user: runs `body` in a forked child that has dropped to nobody (uid and
// gid 65534) and returns the value it returned as the child's exit status,
// or -1 when the child did not exit normally. With `stderr_path`, the
// child's standard error goes to that file, opened while still root.
int exit_status_as_nobody(const std::function<int()>& body, const std::string& stderr_path = "");

}  // namespace orv_test
