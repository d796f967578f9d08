#include "support/serving_program.h"

#include <signal.h>
#include <sys/wait.h>

#include "support/bounded.h"
#include "support/program.h"

namespace orv_test {

ServingProgram::ServingProgram(const std::string& workdir, const std::vector<std::string>& argv,
                               std::chrono::milliseconds limit)
    : out_(logs_.str() + "/out"), err_(logs_.str() + "/err") {
  pid_ = spawn_captured(workdir, argv, out_, err_);
  eventually(limit, [&] { return out().find('\n') != std::string::npos || exited(); });
  const std::string text = out();
  if (const std::size_t end = text.find('\n'); end != std::string::npos) {
    first_line_ = text.substr(0, end);
  }
}

ServingProgram::~ServingProgram() {
  if (pid_ > 0 && !exited()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ServingProgram::out() const {
  return read_file(out_);
}

std::string ServingProgram::err() const {
  return read_file(err_);
}

int ServingProgram::stop(int signum, std::chrono::milliseconds limit) {
  kill(pid_, signum);
  if (!eventually(limit, [&] { return exited(); })) return -1;
  return status_;
}

bool ServingProgram::exited() {
  if (status_ != -1) return true;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = decode_wait_status(status);
  return true;
}

}  // namespace orv_test
