#pragma once

// Makes the calling process look like it runs on an older kernel, with a
// seccomp filter that it and everything it starts keep for good: call it in
// a process of its own (a fork of the test).

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <vector>

namespace orv_test {

// Whether install_missing_syscall() can work here: the filter is written for
// x86-64's system call numbers.
#if defined(__x86_64__)
inline constexpr bool kCanFilterSyscalls = true;
#else
inline constexpr bool kCanFilterSyscalls = false;
#endif

// `missing` fails with ENOSYS from now on, as on a kernel that lacks it.
// With `kill_from_descriptor` at 0 or above, a close or fcntl of any
// descriptor from that number on also kills the process at once: a walk of
// every descriptor number up to the limit is seen. False when the filter
// cannot be installed.
inline bool install_missing_syscall(long missing, long kill_from_descriptor = -1) {
#if defined(__x86_64__)
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(missing), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
  };
  if (kill_from_descriptor >= 0) {
    filter.insert(
        filter.end(),
        {
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, static_cast<unsigned>(kill_from_descriptor), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        });
  }
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)missing;
  (void)kill_from_descriptor;
  return false;
#endif
}

}  // namespace orv_test
