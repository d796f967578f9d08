/*
 * Changes the umask for a scope, and runs a function in a forked child without root rights,
 * passing its result back as an exit status.
 */
#include "support/privileges.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace orv_test {

ScopedUmask::ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() {
  ::umask(saved_);
}

int exit_status_as_nobody(const std::function<int()>& body, const std::string& stderr_path) {
  std::fflush(nullptr);  // nothing buffered may be written twice
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!stderr_path.empty()) {
      std::FILE* err = std::fopen(stderr_path.c_str(), "w");
      if (err == nullptr || ::dup2(::fileno(err), 2) < 0) ::_exit(102);
    }
    // The group goes first: after setuid() the child could no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    // Stays 101 when the body throws.
    int status = 101;
    try {
      status = body();
    } catch (...) {
    }
    // _exit() does not flush stdio buffers, so output of the body would be lost.
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace orv_test
