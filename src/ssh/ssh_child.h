#pragma once

#include <sys/types.h>

namespace vesk::ssh {

// What the child side of an ssh launch reads, prepared by the parent before
// the child exists: the child shares the parent's memory until execve.
struct SshExecPlan {
  const char* program = nullptr;  // a path: the parent looked it up in PATH
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  pid_t parent = 0;
  int death_signal = 0;  // sent to the child when the launching thread ends
};

// The child side, run by clone_vfork(): the parent-death signal, the
// launching process still its parent, the three descriptors at 0-2 and no
// other, an empty signal mask, default dispositions for the signals orvctl
// handles and for SIGPIPE (which it ignores), the other ignored ones left
// ignored (a background job's SIGINT); then execve. Exits with 127 after a
// line on its standard error when it cannot. Raw system calls only; built
// without sanitizer instrumentation.
int exec_ssh_in_child(void* plan) noexcept;

}  // namespace vesk::ssh
