#include "process/launch_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/exception.hpp>
#include <cerrno>
#include <system_error>

#include "process/child_hygiene.h"
#include "process/descriptor_limit.h"
#include "runtime/clone_vfork.h"
#include "runtime/unique_fd.h"

namespace vesk {
namespace {

[[noreturn]] void raise_launch_error(int error, const char* step) {
  throw boost::process::process_error(std::error_code(error, std::system_category()), step);
}

void reap_failed(pid_t pid) noexcept {
  while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
  }
}

}  // namespace

boost::process::child launch_child(const boost::filesystem::path& program,
                                   const std::vector<std::string>& args, ChildOutput output) {
  // As Boost.Process's exe and args: the program's path is argv[0].
  const std::string path = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  UniqueFd null_output;
  if (output == ChildOutput::Discard) {
    null_output = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_output) raise_launch_error(errno, "open(2) failed");
  }

  ExecPlan plan;
  plan.program = path.c_str();
  plan.argv = argv.data();
  plan.envp = environ;
  plan.output_fd = null_output.get();
  plan.descriptor_limit = inherited_descriptor_limit();
  const pid_t pid = clone_vfork(exec_in_child, &plan);
  if (pid == -1) raise_launch_error(errno, "fork() failed");
  switch (plan.failure) {
    case ExecPlan::Failure::None:
      return boost::process::child(boost::process::child::child_handle(pid));
    case ExecPlan::Failure::Output:
      reap_failed(pid);
      raise_launch_error(plan.error, "dup2() failed");
    case ExecPlan::Failure::Exec:
      break;
  }
  reap_failed(pid);
  raise_launch_error(plan.error, "execve failed");
}

}  // namespace vesk
