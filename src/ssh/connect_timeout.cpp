#include "ssh/connect_timeout.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "runtime/helper_processes.h"
#include "runtime/unique_fd.h"
#include "ssh/config_scan.h"
#include "ssh/process.h"

namespace vesk::ssh {

namespace {

// ssh -G only reads files, but a config's `Match exec` may run anything.
constexpr std::chrono::seconds kLookUpLimit{10};

// ssh -G's whole output, or nullopt when it fails or takes too long.
std::optional<std::string> output_of(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd reader(pipe_fds[0]);
  UniqueFd writer(pipe_fds[1]);
  const UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::nullopt;
  const pid_t pid = start_ssh_process(argv, null_fd.get(), writer.get(), null_fd.get());
  writer = UniqueFd();
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + kLookUpLimit;
  bool complete = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{reader.get(), POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t got = read(reader.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    output.append(buffer, static_cast<std::size_t>(got));
  }
  // Not reaped before the registry forgets it (see HelperProcesses::release).
  siginfo_t info{};
  const bool exited =
      complete && waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
  end_ssh_process(pid, 0);
  if (!exited || info.si_code != CLD_EXITED || info.si_status != 0) return std::nullopt;
  return output;
}

// The value of `key` in ssh -G output ("" when absent).
std::string value_of(const std::string& ssh_g_output, std::string_view key) {
  std::istringstream lines(ssh_g_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ' ') {
      return line.substr(key.size() + 1);
    }
  }
  return "";
}

std::string key_of(const Destination& far) {
  return far.login() + " " + std::to_string(far.ssh_port);
}

}  // namespace

std::optional<std::chrono::seconds> connect_timeout_in(const std::string& ssh_g_output) {
  const std::string value = value_of(ssh_g_output, "connecttimeout");
  long long seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // 0 is a setting of its own: ssh waits as long as the system lets a
  // connection wait, and orvctl must not shorten that with its 30.
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds < 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

bool persists_master_in(const std::string& ssh_g_output) {
  const std::string master = value_of(ssh_g_output, "controlmaster");
  const std::string persist = value_of(ssh_g_output, "controlpersist");
  return !master.empty() && master != "no" && master != "false" && !persist.empty() &&
         persist != "no" && persist != "false";
}

std::vector<std::string> ssh_settings_argv(const std::vector<std::string>& ssh_command,
                                           const Destination& far) {
  std::vector<std::string> argv = ssh_command;
  argv.push_back("-G");
  if (far.ssh_port != 0) argv.insert(argv.end(), {"-p", std::to_string(far.ssh_port)});
  argv.insert(argv.end(), {"--", far.login()});
  return argv;
}

SshConnectTimeouts::Choice SshConnectTimeouts::given(std::chrono::seconds connect_timeout) {
  return {connect_timeout, 2 * connect_timeout, SshMastering::kNever};
}

SshConnectTimeouts::SshConnectTimeouts(std::vector<std::string> ssh_command,
                                       std::chrono::seconds fallback, Fallback kind)
    : ssh_command_(std::move(ssh_command)), fallback_(fallback), kind_(kind) {}

SshConnectTimeouts::Choice SshConnectTimeouts::for_target(const Destination& far) {
  std::call_once(scanned_, [this] {
    const std::string home = ssh_home_directory();
    may_set_timeout_ =
        kind_ == Fallback::kDefault && ssh_settings_may_set_connect_timeout(ssh_command_, home);
    may_persist_ = ssh_settings_may_persist_masters(ssh_command_, home);
    alike_ = !ssh_settings_may_differ_between_hosts(ssh_command_, home);
  });
  Choice choice = given(fallback_);
  if (!may_set_timeout_ && !may_persist_) return choice;
  std::shared_future<std::optional<HostSettings>> found;
  std::optional<std::promise<std::optional<HostSettings>>> mine;
  {
    std::lock_guard lock(mutex_);
    // Settings that every host shares are asked of the first one only: a
    // fleet behind one "Host *" costs one ssh -G, not one per host.
    const auto [at, inserted] = found_.try_emplace(alike_ ? std::string() : key_of(far));
    if (inserted) {
      mine.emplace();
      at->second = mine->get_future().share();
    }
    found = at->second;
  }
  if (mine) {
    try {
      mine->set_value(look_up(far));
    } catch (...) {
      mine->set_value(std::nullopt);
    }
  }
  // When ssh -G cannot tell, orvctl's own values are the safe ones.
  const std::optional<HostSettings>& users = found.get();
  if (!users) return choice;
  if (may_set_timeout_ && users->connect_timeout) {
    choice.option = std::chrono::seconds(0);
    choice.setup_limit = 2 * std::max(*users->connect_timeout, fallback_);
  }
  if (may_persist_ && users->persists_master) choice.mastering = SshMastering::kUsersSettings;
  return choice;
}

std::optional<SshConnectTimeouts::HostSettings> SshConnectTimeouts::look_up(
    const Destination& far) const {
  const std::optional<std::string> output = output_of(ssh_settings_argv(ssh_command_, far));
  if (!output) return std::nullopt;
  return HostSettings{connect_timeout_in(*output), persists_master_in(*output)};
}

}  // namespace vesk::ssh
