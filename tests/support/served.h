#pragma once

// Black-box helpers for tests that drive a running orvd through the
// management client. Header-only: orv_test_support does not link the client.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/orv_client.h"
#include "support/daemon.h"
#include "support/temp_dir.h"

namespace orv_test {

struct ProcessEntry {
  pid_t pid;
  char state;  // as in /proc/<pid>/stat: 'Z' for a zombie
  pid_t parent;
};

// Every process visible in /proc at this moment.
inline std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> result;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(it->path() / "stat");
    // The command name may hold blanks and parentheses; the fields after it do not.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    result.push_back({static_cast<pid_t>(std::stol(name)), stat[close + 2],
                      static_cast<pid_t>(std::stol(stat.substr(close + 4)))});
  }
  return result;
}

// Pids of every process below `root`, at any depth; none for a pid that
// names no process (the kernel's own threads have parent 0).
inline std::vector<pid_t> descendants(pid_t root) {
  if (root <= 0) return {};
  std::multimap<pid_t, pid_t> children;
  for (const ProcessEntry& p : all_processes()) children.emplace(p.parent, p.pid);
  std::vector<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    for (auto [it, end] = children.equal_range(parent); it != end; ++it) {
      found.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return found;
}

// orvd serving an Installation on a free loopback port, from its directory.
class Served {
 public:
  explicit Served(const Installation& install)
      : port_(free_port()),
        daemon_(install.dir().str(), install.service_args(port_)),
        private_key_(install.private_key()) {
    if (!daemon_.wait_listening(port_)) {
      throw std::runtime_error("orvd does not listen on port " + std::to_string(port_) +
                               "\nstdout:\n" + daemon_.out() + "\nstderr:\n" + daemon_.err());
    }
  }

  // Ends what the daemon left below it: everything when it was never stopped,
  // and what outlived a stop (processes a script started itself, or children
  // of a daemon that failed to end them), so that no test leaves a process.
  ~Served() { end_all(stopped_ ? left_at_stop_ : descendants(daemon_.pid())); }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  int port() const { return port_; }
  Daemon& daemon() { return daemon_; }

  // A client with its own connection and a finished handshake.
  std::unique_ptr<vesk::client::OrvClient> client() const {
    auto client = std::make_unique<vesk::client::OrvClient>("127.0.0.1", port_, private_key_);
    client->handshake();
    return client;
  }

  // SIGTERM, then exit status 0 expected. A sanitizer report in the daemon
  // turns its status non-zero, and its stderr then says why.
  ::testing::AssertionResult stop_cleanly() {
    left_at_stop_ = descendants(daemon_.pid());
    const int status = daemon_.stop(SIGTERM);
    stopped_ = true;
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "orvd ended with status " << status << "\nstderr:\n"
                                         << daemon_.err();
  }

 private:
  static void end_all(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) {
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
  }

  int port_;
  Daemon daemon_;
  std::string private_key_;
  bool stopped_ = false;
  std::vector<pid_t> left_at_stop_;
};

// How list_mods shows a task that the start route made for `script`.
inline std::string task_command(const std::string& script) {
  return "bash " + script + " 1>/dev/null";
}
// The same for a task whose output orvd keeps (orvctl's and the console's start).
inline std::string kept_task_command(const std::string& script) {
  return "bash " + script + " 1>[orvd] 2>[orvd]";
}

struct ListedTask {
  pid_t pid;
  std::string command;
};

// The entries of a list_mods text: "<pid> <command>\n" each, one extra "\n"
// between two entries. Empty when the text does not have that shape.
inline std::optional<std::vector<ListedTask>> parse_task_list(const std::string& text) {
  std::vector<ListedTask> tasks;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!tasks.empty() && text[pos++] != '\n') return std::nullopt;
    const std::size_t end = text.find('\n', pos);
    const std::size_t blank = text.find(' ', pos);
    if (end == std::string::npos || blank == std::string::npos || blank >= end || blank == pos) {
      return std::nullopt;
    }
    pid_t pid = 0;
    for (std::size_t i = pos; i < blank; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
      pid = pid * 10 + (text[i] - '0');
    }
    tasks.push_back({pid, text.substr(blank + 1, end - blank - 1)});
    pos = end + 1;
  }
  return tasks;
}

// A field of /proc/PID/status in bytes ("VmRSS", "VmHWM"); 0 when unreadable.
inline std::size_t memory_of(pid_t pid, const std::string& field) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 10) * 1024;
}

// No process with this pid, not even a zombie: its parent has reaped it.
inline bool reaped(pid_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

}  // namespace orv_test
