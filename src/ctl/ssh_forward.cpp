#include "ctl/ssh_forward.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ctl/interrupt_cleanup.h"
#include "ctl/shell_words.h"
#include "runtime/unique_fd.h"

namespace vesk::ctl {

namespace {

constexpr int kEndGraceMs = 2000;

// Registered in the same step that creates it, so that no ending of orvctl
// leaves it behind.
std::string make_private_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return HelperProcesses::instance().make_dir(
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvctl-ssh-XXXXXX");
}

bool socket_accepts(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  return connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string last_line_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::string last;
  while (std::getline(file, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) last = line;
  }
  return last;
}

// Runs in the forked child: only async-signal-safe calls until exec.
[[noreturn]] void exec_ssh(char* const* argv, int stderr_fd, pid_t parent) {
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
  const int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd < 0 || dup2(null_fd, STDIN_FILENO) < 0 || dup2(null_fd, STDOUT_FILENO) < 0 ||
      dup2(stderr_fd, STDERR_FILENO) < 0) {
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

std::vector<std::string> ssh_command_from(const std::string& option_text) {
  std::string text = option_text;
  if (text.empty()) {
    const char* env = std::getenv("ORVCTL_SSH_COMMAND");
    text = env != nullptr && *env != '\0' ? env : "ssh";
  }
  std::vector<std::string> words = split_shell_words(text);
  if (words.empty()) throw std::invalid_argument("the ssh command is empty");
  return words;
}

std::vector<std::string> ssh_forward_argv(const std::vector<std::string>& ssh_command,
                                          const Target& target, const std::string& socket_path,
                                          bool batch_mode, std::chrono::seconds connect_timeout) {
  // ssh keeps the first value it obtains for an option, and the command line
  // comes before the config files: what follows the user's own words beats
  // their ssh config, but not an -o among those words. Except -S, where the
  // last one wins: "-S none" switches off connection sharing whatever the
  // words and the config say, since a master keeps a client's forwards after
  // the client has gone, and cancelling them there one by one serializes a
  // fleet's teardown in the master.
  std::vector<std::string> argv = ssh_command;
  argv.insert(argv.end(), {"-N", "-o", "ExitOnForwardFailure=yes"});
  if (batch_mode) argv.insert(argv.end(), {"-o", "BatchMode=yes"});
  if (connect_timeout.count() > 0) {
    argv.insert(argv.end(), {"-o", "ConnectTimeout=" + std::to_string(connect_timeout.count())});
  }
  argv.insert(argv.end(), {"-o", "ControlMaster=no", "-S", "none", "-L",
                           socket_path + ":127.0.0.1:" + std::to_string(target.port)});
  if (target.ssh_port != 0) argv.insert(argv.end(), {"-p", std::to_string(target.ssh_port)});
  argv.insert(argv.end(), {"--", target.ssh_destination()});
  return argv;
}

SshForward::SshForward(const std::vector<std::string>& ssh_command, const Target& target,
                       std::chrono::milliseconds timeout, std::chrono::seconds connect_timeout,
                       SshPrompts prompts)
    : dir_(make_private_dir()), socket_path_(dir_ + "/sock"), stderr_path_(dir_ + "/ssh.err") {
  try {
    const bool interactive = prompts == SshPrompts::kAtATerminal && isatty(STDIN_FILENO) == 1;
    const std::vector<std::string> words =
        ssh_forward_argv(ssh_command, target, socket_path_, !interactive, connect_timeout);
    std::vector<char*> argv;
    for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const UniqueFd err = HelperProcesses::instance().create_file(stderr_path_);
    if (!err) throw std::runtime_error("cannot create " + stderr_path_);
    const pid_t parent = getpid();
    pid_ = HelperProcesses::instance().start([&] {
      const pid_t child = fork();
      if (child == 0) exec_ssh(argv.data(), err.get(), parent);
      return child;
    });
    if (pid_ < 0)
      throw std::runtime_error("cannot start ssh: " + std::string(std::strerror(errno)));
    // A person at a terminal may need time to answer a password or host-key prompt.
    wait_until_forwarding(
        target, interactive ? std::max(timeout, std::chrono::milliseconds(60000)) : timeout);
  } catch (...) {
    end();
    throw;
  }
}

SshForward::~SshForward() {
  end();
}

std::string SshForward::last_message() const {
  return last_line_of(stderr_path_);
}

void SshForward::wait_until_forwarding(const Target& target, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(2);
  while (!socket_accepts(socket_path_)) {
    // Not reaped here (WNOWAIT): until end() releases it, a cleanup on
    // another thread may still signal this pid, which must not be reused.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      // The constructor's end() reaps it.
      const std::string said = last_message();
      throw std::runtime_error("ssh to " + target.label() +
                               " failed: " + (said.empty() ? "it exited without a message" : said));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string said = last_message();
      throw std::runtime_error("ssh to " + target.label() + " did not set up the forward within " +
                               std::to_string(timeout.count() / 1000) + " s" +
                               (said.empty() ? "" : ": " + said));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

void SshForward::end() {
  if (pid_ > 0) {
    HelperProcesses::instance().release(pid_);
    end_and_reap(pid_, kEndGraceMs);
    pid_ = -1;
  }
  if (!dir_.empty()) HelperProcesses::instance().remove_dir(dir_);
}

}  // namespace vesk::ctl
