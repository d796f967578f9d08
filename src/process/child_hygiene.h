#pragma once

#include <sys/resource.h>

namespace vesk {

// Everything the child side of a launch reads, prepared by the parent before
// the child exists. The child shares the parent's memory until execve, so it
// allocates and frees nothing and writes only `failure` and `error`.
struct ExecPlan {
  enum class Failure { None, Output, Exec };

  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Duplicated onto standard output when not negative.
  int output_fd = -1;
  // Duplicated onto standard error when not negative; never 0, 1 or 2.
  int error_fd = -1;
  // The descriptor limit the child gets: the one the daemon was started
  // with, not the one it raised for its connections. Unset (rlim_cur and
  // rlim_max 0) leaves the limit as it is.
  rlimit descriptor_limit{};

  // Set by the child when it cannot reach or pass execve; read by the parent
  // once the child has left its memory.
  Failure failure = Failure::None;
  int error = 0;
};

// The child side of a launch, run by clone(CLONE_VM | CLONE_VFORK) on a stack
// of its own while the launching thread waits: gives the child a clean slate
// (only descriptors 0-2, default signal dispositions, an empty signal mask,
// the descriptor limit the daemon was started with),
// then executes the plan's program. Never returns; exits with 127 after
// recording the failure in the plan.
//
// Only raw system calls run here: no allocation, no lock, no libc function a
// sanitizer intercepts (its bookkeeping lives in memory the parent shares),
// and this file is built without sanitizer instrumentation for that reason.
int exec_in_child(void* plan) noexcept;

}  // namespace vesk
