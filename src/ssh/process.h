#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vesk::ssh {

// Starts `argv` (an ssh command line; argv[0] looked up in PATH as execvp
// does), without copying this process (clone_vfork), with `stdin_fd`, `stdout_fd`
// and `stderr_fd` as its standard streams, registered with HelperProcesses
// in the same step, so that every ending of orvctl but SIGKILL ends it. The
// child gets helper_ending_signal() if the calling thread exits first
// (PR_SET_PDEATHSIG). Returns the pid; throws std::runtime_error when it
// cannot start a process. Its owner must end it with end_ssh_process() (or reap it after
// release()) and must not reap it before.
pid_t start_ssh_process(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
                        int stderr_fd);

// Forgets `pid` in HelperProcesses, then ends it (helper_ending_signal(),
// SIGKILL after `grace_ms`) and reaps it.
void end_ssh_process(pid_t pid, int grace_ms);

}  // namespace vesk::ssh
