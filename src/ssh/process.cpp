#include "ssh/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "runtime/clone_vfork.h"
#include "runtime/helper_processes.h"
#include "ssh/ssh_child.h"

namespace vesk::ssh {

namespace {

// What execvp would run for `program`: itself when it names a path, else the
// first executable file of that name in a directory of PATH. Looked up here,
// since the child may not allocate; a name found nowhere is left as it is,
// and its execve fails.
std::string program_path(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? "." : std::string(dir)) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return program;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

pid_t start_ssh_process(const std::vector<std::string>& argv, int stdin_fd, int stdout_fd,
                        int stderr_fd) {
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  const std::string program = program_path(argv.at(0));
  SshExecPlan plan;
  plan.program = program.c_str();
  plan.argv = words.data();
  plan.envp = environ;
  plan.stdin_fd = stdin_fd;
  plan.stdout_fd = stdout_fd;
  plan.stderr_fd = stderr_fd;
  plan.parent = getpid();
  plan.death_signal = helper_ending_signal();
  // Not fork(): orvctl runs many threads over sessions' buffers, and each
  // fork would copy its page tables and make every later write of theirs a
  // copy-on-write fault with a TLB shootdown across its threads.
  const pid_t pid =
      HelperProcesses::instance().start([&] { return clone_vfork(exec_ssh_in_child, &plan); });
  if (pid < 0) throw std::runtime_error("cannot start ssh: " + std::string(std::strerror(errno)));
  return pid;
}

void end_ssh_process(pid_t pid, int grace_ms) {
  HelperProcesses::instance().release(pid);
  end_and_reap(pid, grace_ms);
}

}  // namespace vesk::ssh
