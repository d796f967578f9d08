#include "ssh/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "runtime/helper_processes.h"

namespace vesk::ssh {

namespace {

// Puts `fd` at `target`, leaving it open even when it is there already
// (dup2 onto itself would keep close-on-exec set).
bool place(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_ssh(char* const* argv, int in_fd, int out_fd, int err_fd, pid_t parent) {
  // A backstop for a parent that dies without running its cleanup (SIGKILL).
  prctl(PR_SET_PDEATHSIG, helper_ending_signal());
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // An ignored signal stays ignored across exec. SIGPIPE is orvctl's own
  // doing; SIGINT, SIGTERM, SIGHUP and SIGQUIT are as orvctl's parent left
  // them, and so ssh spares a Ctrl-C that spares orvctl (a shell's background
  // job).
  signal(SIGPIPE, SIG_DFL);
  // Moved above the standard numbers first, so that placing one cannot
  // overwrite another that sits where it goes.
  in_fd = fcntl(in_fd, F_DUPFD_CLOEXEC, 3);
  out_fd = fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  err_fd = fcntl(err_fd, F_DUPFD_CLOEXEC, 3);
  if (in_fd < 0 || out_fd < 0 || err_fd < 0 || !place(in_fd, STDIN_FILENO) ||
      !place(out_fd, STDOUT_FILENO) || !place(err_fd, STDERR_FILENO)) {
    _exit(127);
  }
  // Sockets other threads opened without close-on-exec must not live on in ssh.
  close_range(3, ~0U, 0);
  execvp(argv[0], argv);
  const char message[] = "cannot run the ssh command\n";
  [[maybe_unused]] auto written = write(STDERR_FILENO, message, sizeof message - 1);
  _exit(127);
}

}  // namespace

pid_t start_ssh_process(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
                        int stderr_fd) {
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = HelperProcesses::instance().start([&] {
    const pid_t child = fork();
    if (child == 0) exec_ssh(words.data(), stdin_fd, stdout_fd, stderr_fd, parent);
    return child;
  });
  if (pid < 0) throw std::runtime_error("cannot start ssh: " + std::string(std::strerror(errno)));
  return pid;
}

void end_ssh_process(pid_t pid, int grace_ms) {
  HelperProcesses::instance().release(pid);
  end_and_reap(pid, grace_ms);
}

}  // namespace vesk::ssh
