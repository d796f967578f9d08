#pragma once

#include <sys/types.h>

namespace vesk {

// The child side of a launch: runs in the child until it calls execve or
// exits, sharing the parent's memory, so it may make raw system calls only
// (no allocation, no lock, no libc function a sanitizer intercepts) and must
// be built without sanitizer instrumentation.
using ChildSide = int (*)(void* arg) noexcept;

// Starts a child with clone(CLONE_VM | CLONE_VFORK), as posix_spawn does: no
// copy of this process's memory or page tables, so the cost does not grow
// with the process, and no copy-on-write faults for its other threads
// afterwards. The calling thread waits, with every signal blocked, until the
// child has called execve or exited; `child` gets `arg`. The child's exit
// signal is SIGCHLD. Returns its pid, or -1 with errno set.
pid_t clone_vfork(ChildSide child, void* arg);

}  // namespace vesk
