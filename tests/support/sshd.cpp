#include "support/sshd.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "support/bounded.h"
#include "support/program.h"

namespace orv_test {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

void keygen(const std::string& path) {
  const RunResult made =
      run_program("/", {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path});
  if (made.status != 0) throw std::runtime_error("ssh-keygen failed: " + made.err);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Writes `why` only when it returns false; on success the string keeps its old content.
bool Sshd::usable(std::string* why) {
  if (geteuid() != 0) {
    *why = "sshd needs root for privilege separation";
    return false;
  }
  if (access(kSshd, X_OK) != 0) {
    *why = std::string(kSshd) + " is missing: run scripts/install-deps";
    return false;
  }
  return true;
}

Sshd::Sshd(const std::string& session_path) {
  const std::string dir = dir_.str();
  keygen(dir + "/host_key");
  keygen(dir + "/user_key");
  dir_.write_file("authorized_keys", read_file(dir + "/user_key.pub"));
  port_ = free_port();
  dir_.write_file("known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " " +
                                     trimmed(read_file(dir + "/host_key.pub")) + "\n");
  dir_.write_file(
      "sshd_config",
      "ListenAddress 127.0.0.1\n"
      "Port " +
          std::to_string(port_) +
          "\n"
          "HostKey " +
          dir +
          "/host_key\n"
          "AuthorizedKeysFile " +
          dir +
          "/authorized_keys\n"
          "PidFile none\n"
          "StrictModes no\n"
          "UsePAM no\n"
          "PermitRootLogin prohibit-password\n"
          "PasswordAuthentication no\n"
          "KbdInteractiveAuthentication no\n"
          "AllowTcpForwarding local\n"
          "X11Forwarding no\n"
          "PrintMotd no\n"
          // One server stands in for a fleet of hosts: room for
          // orvctl's 32 handshakes at once.
          "MaxStartups 100\n"
          "MaxSessions 100\n"
          // DEBUG1 logs every channel a client opens.
          "LogLevel DEBUG1\n" +
          (session_path.empty() ? std::string() : "SetEnv PATH=" + session_path + "\n"));
  // The privilege separation directory that a packaged service would create.
  mkdir("/run/sshd", 0755);
  pid_ = spawn_captured(dir, {kSshd, "-D", "-e", "-f", dir + "/sshd_config"}, dir + "/sshd.out",
                        dir + "/sshd.log");
  if (!eventually(std::chrono::seconds(20), [&] { return loopback_accepts(port_); })) {
    const std::string said = log();
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("sshd did not start: " + said);
  }
}

Sshd::~Sshd() {
  kill(pid_, SIGTERM);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while sshd still runs and its pid once it is reaped; only a
  // timeout leads to SIGKILL. dir_ is destroyed after this body, so the files outlive the server.
  if (!eventually(std::chrono::seconds(10),
                  [&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Sshd::ssh_command() const {
  const std::string dir = dir_.str();
  return "ssh -F /dev/null -i '" + dir + "/user_key' -o IdentitiesOnly=yes -o IdentityAgent=none" +
         " -o UserKnownHostsFile='" + dir + "/known_hosts' -o StrictHostKeyChecking=yes -p " +
         std::to_string(port_);
}

std::string Sshd::log() const {
  return read_file(dir_.path() / "sshd.log");
}

std::size_t Sshd::logins() const {
  const std::string said = log();
  const std::string accepted = "Accepted publickey";
  std::size_t count = 0;
  for (auto at = said.find(accepted); at != std::string::npos; at = said.find(accepted, at + 1)) {
    ++count;
  }
  return count;
}

std::vector<pid_t> ssh_clients_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that exits during the scan reads as empty, which gives an empty program name and
    // is skipped below.
    std::string cmdline = read_file(entry.path() / "cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (program != "ssh" && !program.ends_with("/ssh")) continue;
    // Arguments are NUL-separated in /proc; with spaces instead, `text` can span several, such as
    // "-p 40022".
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(text) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (!process_gone(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace orv_test
