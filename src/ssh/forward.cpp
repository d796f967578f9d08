#include "ssh/forward.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "runtime/helper_processes.h"
#include "ssh/config_scan.h"
#include "ssh/forward_loop.h"
#include "ssh/process.h"
#include "ssh/shell_words.h"

namespace vesk::ssh {

namespace {

constexpr int kEndGraceMs = 2000;
constexpr std::chrono::milliseconds kPromptTime{60000};
// A master of orvctl's own that ended sooner than this after its start never
// got going (no login, no network): it is not started again for each
// connection.
constexpr std::chrono::seconds kMasterProvenAfter{10};

// A path ssh takes literally in an -o ControlPath: nothing it would expand
// (%, ~, ${}), quote or split.
bool plain_path(const std::string& path) {
  return std::all_of(path.begin(), path.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '/' || c == '.' || c == '_' || c == '-';
  });
}

// The far side's half of a socket target: orvctl ships in orvd's package.
constexpr const char* kRemoteBridge = "orvctl dial-stdio";
// How a shell says that it found no such command.
constexpr int kCommandNotFound = 127;

// ssh's last words when a -W channel could not be opened; the line before
// says why.
constexpr const char* kStdioForwardFailed = "stdio forwarding failed";

// Registered in the same step that creates it, so that no ending of orvctl
// leaves it behind.
std::string make_private_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return HelperProcesses::instance().make_dir(
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/orvctl-ssh-XXXXXX");
}

UniqueFd listen_at(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    throw std::runtime_error("the socket path " + path + " is too long (set TMPDIR shorter)");
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Non-blocking: the loop may call for a connection another call took.
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0) {
    throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
  }
  return fd;
}

std::string last_line_of(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::string last;
  while (std::getline(file, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && line != kStdioForwardFailed) last = line;
  }
  return last;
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
                                          const Destination& far, bool batch_mode,
                                          std::chrono::seconds connect_timeout,
                                          SshMastering mastering) {
  // ssh keeps the first value it obtains for an option, and the command line
  // comes before the config files: what follows the user's own words beats
  // their ssh config, but not an -o among those words. ClearAllForwardings
  // keeps the forwards of the user's config out of every connection's ssh
  // (and out of a master it reaches).
  std::vector<std::string> argv = ssh_command;
  if (batch_mode) argv.insert(argv.end(), {"-o", "BatchMode=yes"});
  if (connect_timeout.count() > 0) {
    argv.insert(argv.end(), {"-o", "ConnectTimeout=" + std::to_string(connect_timeout.count())});
  }
  if (mastering == SshMastering::kNever) argv.insert(argv.end(), {"-o", "ControlMaster=no"});
  argv.insert(argv.end(), {"-o", "ClearAllForwardings=yes"});
  // A socket on the far side: a session whose command, the bridge that ships
  // with orvd, joins the channel to it. ssh hands the command to the login
  // user's shell, so the path is one quoted word there.
  if (far.far_socket.empty()) {
    argv.insert(argv.end(), {"-W", "127.0.0.1:" + std::to_string(far.far_port)});
  } else {
    argv.push_back("-T");
  }
  if (far.ssh_port != 0) argv.insert(argv.end(), {"-p", std::to_string(far.ssh_port)});
  argv.insert(argv.end(), {"--", far.login()});
  if (!far.far_socket.empty()) {
    argv.push_back(std::string(kRemoteBridge) + " " + remote_shell_word(far.far_socket));
  }
  return argv;
}

std::vector<std::string> ssh_master_argv(const std::vector<std::string>& ssh_command,
                                         const Destination& far, const std::string& control_path,
                                         std::chrono::seconds connect_timeout) {
  std::vector<std::string> argv = ssh_command;
  argv.insert(argv.end(), {"-o", "BatchMode=yes"});
  if (connect_timeout.count() > 0) {
    argv.insert(argv.end(), {"-o", "ConnectTimeout=" + std::to_string(connect_timeout.count())});
  }
  argv.insert(argv.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + control_path, "-o",
                           "ControlPersist=no", "-o", "ClearAllForwardings=yes", "-N"});
  if (far.ssh_port != 0) argv.insert(argv.end(), {"-p", std::to_string(far.ssh_port)});
  argv.insert(argv.end(), {"--", far.login()});
  return argv;
}

SshForward::SshForward(const std::vector<std::string>& ssh_command, const Destination& far,
                       std::chrono::milliseconds timeout, std::chrono::seconds connect_timeout,
                       SshPrompts prompts, SshSharing sharing, SshMastering mastering)
    : dir_(make_private_dir()),
      socket_path_(dir_ + "/sock"),
      stderr_path_(dir_ + "/ssh.err"),
      setup_timeout_(timeout),
      bridged_(!far.far_socket.empty()) {
  try {
    const bool interactive = prompts == SshPrompts::kAtATerminal && isatty(STDIN_FILENO) == 1;
    if (interactive) setup_timeout_ = std::max(timeout, kPromptTime);
    argv_ = ssh_forward_argv(ssh_command, far, !interactive, connect_timeout, mastering);
    if (sharing == SshSharing::kOwnMasterWhenNone && !interactive && plain_path(dir_) &&
        !ssh_settings_may_share_connections(ssh_command, ssh_home_directory())) {
      master_path_ = dir_ + "/master";
      // ControlMaster=no: a connection that finds no master yet logs in by
      // itself rather than becoming one.
      std::vector<std::string> through_master = ssh_command;
      through_master.insert(through_master.end(), {"-o", "ControlPath=" + master_path_});
      argv_ = ssh_forward_argv(through_master, far, true, connect_timeout, SshMastering::kNever);
      master_argv_ = ssh_master_argv(ssh_command, far, master_path_, connect_timeout);
    }
    stderr_file_ = HelperProcesses::instance().create_file(stderr_path_);
    if (!stderr_file_) throw std::runtime_error("cannot create " + stderr_path_);
    listener_ = HelperProcesses::instance().make_in_dir([this] { return listen_at(socket_path_); });
    ForwardLoop& loop = ForwardLoop::instance();
    loop.run([&] {
      loop.watch_listener(listener_.get(),
                          [this](UniqueFd connection) { start_ssh_for(std::move(connection)); });
    });
  } catch (...) {
    HelperProcesses::instance().remove_dir(dir_);
    throw;
  }
}

namespace {

// Asks an ssh of a forward that is going away to end, and leaves its reaping
// to the loop, which watches `pidfd` for its exit: the thread that ended the
// forward goes on at once (to its next host, in a fleet) instead of waiting
// for ssh to wind down its connection. Until reaped it stays registered, so
// that orvctl's own end still ends and reaps it. On the loop thread.
void end_in_background(ForwardLoop& loop, pid_t pid, UniqueFd pidfd) {
  loop.unwatch(pidfd.get());
  kill(pid, helper_ending_signal());
  const int fd = pidfd.get();
  auto owned = std::make_shared<UniqueFd>(std::move(pidfd));
  try {
    loop.watch(fd, [&loop, pid, owned] {
      loop.unwatch(owned->get());
      HelperProcesses::instance().release(pid);
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::exception&) {
    end_ssh_process(pid, kEndGraceMs);
  }
}

}  // namespace

SshForward::~SshForward() {
  ForwardLoop& loop = ForwardLoop::instance();
  loop.run([&] {
    loop.unwatch(listener_.get());
    // Their connections are over or about to be cut: ssh has nothing left
    // to carry.
    for (auto& [pid, pidfd] : running_) end_in_background(loop, pid, std::move(pidfd));
    running_.clear();
    if (master_pid_ > 0) end_in_background(loop, master_pid_, std::move(master_pidfd_));
    master_pid_ = -1;
  });
  HelperProcesses::instance().remove_dir(dir_);
}

std::string SshForward::last_message() const {
  return last_line_of(stderr_path_);
}

bool SshForward::ssh_failed(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, wait, [this] { return failed_ || live_ == 0; });
  return failed_;
}

int SshForward::ssh_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void SshForward::start_ssh_for(UniqueFd connection) {
  pid_t pid = -1;
  try {
    pid = start_ssh_process(argv_, connection.get(), connection.get(), stderr_file_.get());
  } catch (const std::exception& e) {
    const std::string line = std::string(e.what()) + "\n";
    [[maybe_unused]] const auto written = write(stderr_file_.get(), line.data(), line.size());
    std::lock_guard lock(mutex_);
    failed_ = true;
    changed_.notify_all();
    return;
  }
  // ssh holds the connection now; the client sees it close when ssh exits.
  connection = UniqueFd();
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  {
    std::lock_guard lock(mutex_);
    ++started_;
    ++live_;
  }
  // Without a way to watch it, it cannot carry the connection; said where
  // ssh's own complaints go, so that the failure names its cause.
  std::string cannot_watch;
  if (!pidfd) {
    cannot_watch = "pidfd_open: " + std::string(std::strerror(errno)) +
                   " (the SSH transport needs Linux 5.3 or later)";
  } else {
    try {
      ForwardLoop::instance().watch(pidfd.get(), [this, pid] { reap(pid); });
    } catch (const std::exception& e) {
      cannot_watch = e.what();
    }
  }
  if (!cannot_watch.empty()) {
    const std::string line = "orvctl cannot watch its ssh: " + cannot_watch + "\n";
    [[maybe_unused]] const auto written = write(stderr_file_.get(), line.data(), line.size());
    end_ssh_process(pid, 0);
    std::lock_guard lock(mutex_);
    --live_;
    failed_ = true;
    changed_.notify_all();
    return;
  }
  running_.emplace(pid, std::move(pidfd));
  // After the connection's own ssh, so that its answer does not wait for
  // this fork.
  if (!master_argv_.empty() && master_pid_ < 0 && master_allowed_) start_master();
}

void SshForward::start_master() {
  const UniqueFd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  pid_t pid = -1;
  try {
    if (null_fd) pid = start_ssh_process(master_argv_, null_fd.get(), null_fd.get(), null_fd.get());
  } catch (const std::exception&) {
  }
  if (pid < 0) {
    master_allowed_ = false;
    return;
  }
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    end_ssh_process(pid, 0);
    master_allowed_ = false;
    return;
  }
  try {
    ForwardLoop::instance().watch(pidfd.get(), [this] { reap_master(); });
  } catch (const std::exception&) {
    end_ssh_process(pid, 0);
    master_allowed_ = false;
    return;
  }
  master_pid_ = pid;
  master_pidfd_ = std::move(pidfd);
  master_started_ = std::chrono::steady_clock::now();
}

void SshForward::reap_master() {
  ForwardLoop::instance().unwatch(master_pidfd_.get());
  HelperProcesses::instance().release(master_pid_);
  while (waitpid(master_pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  master_pid_ = -1;
  master_pidfd_ = UniqueFd();
  // A socket left by a master that was killed would make each later ssh
  // complain before it logs in by itself.
  unlink(master_path_.c_str());
  master_allowed_ = std::chrono::steady_clock::now() - master_started_ >= kMasterProvenAfter;
}

void SshForward::reap(pid_t pid) {
  // Forgotten by the registry before the reap, so that a cleanup never
  // signals a pid that may have been reused.
  if (const auto found = running_.find(pid); found != running_.end()) {
    ForwardLoop::instance().unwatch(found->second.get());
  }
  HelperProcesses::instance().release(pid);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  running_.erase(pid);
  if (bridged_ && WIFEXITED(status) && WEXITSTATUS(status) == kCommandNotFound) {
    // The far shell's own line ("orvctl: command not found") says what, not why.
    const std::string line = std::string("the far side has no ") + kRemoteBridge +
                             " to reach its socket: install orvd's package there\n";
    [[maybe_unused]] const auto written = write(stderr_file_.get(), line.data(), line.size());
  }
  std::lock_guard lock(mutex_);
  --live_;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_ = true;
  changed_.notify_all();
}

}  // namespace vesk::ssh
