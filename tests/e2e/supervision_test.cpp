// How the real orvd supervises the scripts it starts when they are many, when
// one cannot die at once, when starts race the stop, and when nothing happens.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/orv_client.h"
#include "crypto/private_key.h"
#include "process/child_reaper.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/pid_namespace.h"
#include "support/program.h"
#include "support/sanitizers.h"
#include "support/scoped_environment.h"
#include "support/served.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv_test::process_gone;
using Answer = vesk::client::OrvClient::Answer;

using orv_test::kSanitized;

const std::string kReaper = vesk::ChildReaper::kThreadName;

bool is_ok(const Answer& answer) {
  return answer.status == 200 && answer.body == "OK";
}

using orv_test::ScopedEnvironment;

// A loopback connection that sends the start of a request and nothing more:
// it holds one request thread of the daemon in a read, so that the stop ends
// the process without waiting for its request threads.
class HeldConnection {
 public:
  explicit HeldConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string head = "GET /api/v1/get_iv HTTP/1.1\r\n";
    held_ =
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  }
  ~HeldConnection() { ::close(fd_); }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// The daemon's threads by name, each with its voluntary context switches.
std::multimap<std::string, long> thread_switches(pid_t pid) {
  std::multimap<std::string, long> result;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = orv_test::read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    const std::string status = orv_test::read_file(task.path() / "status");
    const std::string field = "voluntary_ctxt_switches:";
    const auto at = status.find("\n" + field);
    if (at == std::string::npos) continue;
    result.emplace(name, std::strtol(status.c_str() + at + 1 + field.size(), nullptr, 10));
  }
  return result;
}

long total_of(const std::multimap<std::string, long>& switches, const std::string& name = "") {
  long total = 0;
  for (const auto& [thread, count] : switches) {
    if (name.empty() || thread == name) total += count;
  }
  return total;
}

// The pids the scripts wrote into `file`, one per line.
std::vector<pid_t> recorded_pids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) pids.push_back(std::stoi(line));
  }
  return pids;
}

std::vector<pid_t> still_alive(const std::vector<pid_t>& pids) {
  std::vector<pid_t> alive;
  for (const pid_t pid : pids) {
    if (!process_gone(pid)) alive.push_back(pid);
  }
  return alive;
}

// Holds a process at its exit once it is killed, through ptrace's exit event:
// like a script in uninterruptible sleep, it cannot finish dying, and its
// parent's wait for it blocks, until release(). The tracing thread must make
// every call.
class ExitHold {
 public:
  explicit ExitHold(pid_t pid)
      : pid_(pid), seized_(::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT) == 0) {}
  ~ExitHold() { release(); }
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;

  bool seized() const { return seized_; }
  // True once the process has been killed and stopped at its exit.
  bool wait_held(std::chrono::milliseconds limit) {
    return orv_test::eventually(limit, [&] {
      int status = 0;
      return ::waitpid(pid_, &status, __WALL | WNOHANG) == pid_ &&
             status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
    });
  }
  void release() {
    if (seized_) ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    seized_ = false;
  }

 private:
  pid_t pid_;
  bool seized_;
};

class Supervision : public ::testing::Test {
 protected:
  void TearDown() override {
    if (served_ && !stopped_) {
      EXPECT_TRUE(served_->stop_cleanly());
    }
  }

  // Ending the process without joining stuck request threads is what some
  // of these tests provoke: ThreadSanitizer would report it as a leak.
  void serve() {
    ScopedEnvironment environment;
    const char* tsan = std::getenv("TSAN_OPTIONS");
    environment.set("TSAN_OPTIONS",
                    std::string(tsan ? tsan : "") + ":report_thread_leaks=0:atexit_sleep_ms=0");
    served_ = std::make_unique<orv_test::Served>(install_);
  }

  // SIGTERM; returns how long the daemon took to end.
  std::chrono::steady_clock::duration stop_and_time() {
    const auto signalled = std::chrono::steady_clock::now();
    const ::testing::AssertionResult stopped = served_->stop_cleanly();
    const auto took = std::chrono::steady_clock::now() - signalled;
    stopped_ = true;
    EXPECT_TRUE(stopped);
    return took;
  }

  // A module whose script appends its pid to `pids` and then sleeps.
  void add_recording_module(const std::string& name) {
    install_.add_module(name, "echo $$ >> '" + pids_file().string() + "'\nexec sleep 300\n");
  }
  fs::path pids_file() const { return install_.dir().path() / "pids"; }

  // A client whose every read gives up after five seconds.
  std::unique_ptr<vesk::client::OrvClient> impatient_client() const {
    vesk::client::OrvClient::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = served_->port();
    auto key = std::make_shared<const vesk::MyRSA::Private_Key>(
        vesk::MyRSA::Private_Key::load(install_.private_key()));
    auto client = std::make_unique<vesk::client::OrvClient>(endpoint, key, 5s);
    client->handshake();
    return client;
  }

  // Starts one more "sleeper" and returns its pid, the last listed.
  pid_t start_sleeper(vesk::client::OrvClient& client) {
    EXPECT_TRUE(is_ok(client.start("sleeper")));
    const auto listed = orv_test::parse_task_list(client.list_mods().body);
    return listed && !listed->empty() ? listed->back().pid : -1;
  }

  orv_test::Installation install_;
  std::unique_ptr<orv_test::Served> served_;
  bool stopped_ = false;
};

TEST_F(Supervision, StopEndsTwoThousandStartedScriptsAtOnce) {
  // Under a sanitizer every fork copies a large shadow mapping: fewer scripts
  // there still exercise signalling all before reaping.
  constexpr int kScripts = kSanitized ? 300 : 2000;
  constexpr int kClients = 4;
  install_.add_module("sleeper", "exec sleep 300\n");
  serve();
  // The handshakes run one after another: the HTTP library is built without
  // ThreadSanitizer, which cannot see how it orders its first uses.
  std::vector<std::unique_ptr<vesk::client::OrvClient>> sessions;
  for (int c = 0; c < kClients; ++c) sessions.push_back(served_->client());
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (auto& session : sessions) {
    clients.emplace_back([&failures, client = session.get()] {
      for (int i = 0; i < kScripts / kClients; ++i) {
        if (!is_ok(client->start("sleeper"))) ++failures;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  sessions.clear();  // an idle kept-alive connection would hold up the stop
  ASSERT_EQ(failures, 0);
  const auto listed = orv_test::parse_task_list(served_->client()->list_mods().body);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kScripts));
  std::vector<pid_t> pids;
  for (const orv_test::ListedTask& task : *listed) pids.push_back(task.pid);

  const auto took = stop_and_time();
  std::cout << "stop with " << kScripts << " scripts took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  // Each was sent SIGKILL before the daemon ended; on a loaded machine the
  // last ones may still be dying when it has.
  EXPECT_TRUE(orv_test::eventually(20s, [&] { return still_alive(pids).empty(); }))
      << still_alive(pids).size() << " scripts outlived the daemon";
  // Two seconds is the promise; the bound is looser for a loaded machine,
  // yet far below the seconds that killing and reaping one by one took.
  if (!kSanitized) {
    EXPECT_LT(took, 4s);
  }
}

TEST_F(Supervision, AnIdleDaemonDoesNotWake) {
  serve();
  // The installation's _init ends at once; once it has been reaped, and the
  // client's connection closed (the HTTP library polls a kept-alive one),
  // nothing is left to happen.
  {
    const auto client = served_->client();
    ASSERT_TRUE(orv_test::eventually(
        20s, [&] { return client->get_list().body.find("\tDead\t") != std::string::npos; }));
  }
  const pid_t pid = served_->daemon().pid();
  ASSERT_EQ(thread_switches(pid).count(kReaper), 1u);
  // A measurement window, not a synchronisation: a reaper that polls wakes
  // in it several times.
  const auto before = thread_switches(pid);
  std::this_thread::sleep_for(2s);
  const auto after = thread_switches(pid);
  std::cout << "voluntary context switches of the idle daemon in 2 s:";
  std::set<std::string> names;
  for (const auto& entry : after) names.insert(entry.first);
  for (const std::string& name : names) {
    std::cout << " " << name << " " << total_of(after, name) - total_of(before, name) << ";";
  }
  std::cout << "\n";
  EXPECT_LE(total_of(after, kReaper) - total_of(before, kReaper), 1);
  // The request thread of the closed connection may wake once or twice.
  // ThreadSanitizer's runtime adds a background thread that wakes by itself.
  if (!kSanitized) {
    EXPECT_LE(total_of(after) - total_of(before), 4);
  }
}

TEST_F(Supervision, AKillWaitingForItsScriptHoldsUpNeitherOtherRoutesNorTheStop) {
  install_.add_module("sleeper", "exec sleep 300\n");
  serve();
  const auto client = impatient_client();

  // A kill whose script takes its time to die: the other routes answer
  // meanwhile, and the kill answers once the script is gone.
  const pid_t first = start_sleeper(*client);
  ASSERT_GT(first, 0);
  ExitHold first_hold(first);
  ASSERT_TRUE(first_hold.seized());
  std::optional<Answer> first_killed;
  std::thread first_killer([&] { first_killed = served_->client()->kill(first); });
  ASSERT_TRUE(first_hold.wait_held(20s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(client->list_mods().body, "") << "the killed task is no longer listed";
  const pid_t second = start_sleeper(*client);
  EXPECT_GT(second, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  first_hold.release();
  first_killer.join();
  ASSERT_TRUE(first_killed.has_value());
  EXPECT_TRUE(is_ok(*first_killed));
  EXPECT_TRUE(orv_test::reaped(first)) << "reaped before the answer";

  // The same during a stop: the process ends in time all the same.
  ExitHold second_hold(second);
  ASSERT_TRUE(second_hold.seized());
  std::thread second_killer([&] {
    try {
      served_->client()->kill(second);
    } catch (const std::exception&) {
      // The daemon ends while the kill waits.
    }
  });
  ASSERT_TRUE(second_hold.wait_held(20s));
  const auto took = stop_and_time();
  second_hold.release();
  second_killer.join();
  if (!kSanitized) {
    EXPECT_LT(took, 3s);
  }
  EXPECT_TRUE(orv_test::eventually(20s, [&] { return process_gone(second); }));
}

// The stop ends every chain of restarts before anything else: none restarts
// while the stop waits for a request (a kill whose script is held at its
// exit), though the children of the chains go on ending meanwhile.
TEST_F(Supervision, NoChainRestartsWhileTheStopWaitsForARequest) {
  install_.add_module("sleeper", "exec sleep 300\n");
  install_.add_module("loop", "exit 1\n");
  serve();
  const auto client = impatient_client();
  const pid_t held = start_sleeper(*client);
  ASSERT_GT(held, 0);
  constexpr int kChains = 4;
  const nlohmann::json storm = {{"on", "always"}, {"delay_ms", 0}, {"start_limit", "none"}};
  for (int i = 0; i < kChains; ++i) {
    ASSERT_EQ(client->start("loop", vesk::client::OrvClient::Output::kDiscard, storm).body, "OK");
  }
  const auto restarts = [&](std::size_t from) {
    std::size_t count = 0;
    const std::string out = served_->daemon().out();
    for (std::size_t at = out.find(", by chain ", from); at != std::string::npos;
         at = out.find(", by chain ", at + 1)) {
      ++count;
    }
    return count;
  };
  ASSERT_TRUE(orv_test::eventually(10s, [&] { return restarts(0) >= 100; }));

  ExitHold hold(held);
  ASSERT_TRUE(hold.seized());
  std::thread killer([&] {
    try {
      served_->client()->kill(held);
    } catch (const std::exception&) {
      // The daemon ends while the kill waits.
    }
  });
  ASSERT_TRUE(hold.wait_held(20s));
  stop_and_time();
  hold.release();
  killer.join();
  EXPECT_TRUE(orv_test::eventually(20s, [&] { return process_gone(held); }));
  // The signal's line is written before the stop runs, and a storm restarts
  // each chain about once a millisecond, so a few restarts may follow it on a
  // loaded machine. None may come once the stop has had a moment: the stop
  // then waits a second for the held kill, in which chains left running
  // would restart hundreds of times.
  const std::string out = served_->daemon().out();
  const std::size_t signalled = out.find("收到终止信号");
  ASSERT_NE(signalled, std::string::npos);
  const auto millisecond_of = [&](std::size_t at) {
    const std::size_t line = out.rfind('\n', at);
    const std::size_t begin = line == std::string::npos ? 0 : line + 1;
    // "YYYY-MM-DD HH:MM:SS.mmm": the time of day in milliseconds.
    const std::string t = out.substr(begin + 11, 12);
    return ((std::stol(t.substr(0, 2)) * 60 + std::stol(t.substr(3, 2))) * 60 +
            std::stol(t.substr(6, 2))) *
               1000 +
           std::stol(t.substr(9, 3));
  };
  const long stop_began = millisecond_of(signalled);
  std::size_t late = 0;
  for (std::size_t at = out.find(", by chain ", signalled); at != std::string::npos;
       at = out.find(", by chain ", at + 1)) {
    if (millisecond_of(at) - stop_began > 250) ++late;
  }
  EXPECT_EQ(late, 0u) << out;
}

// Whether a request thread is held in a read when the stop comes, so that
// the process ends without waiting for its request threads.
class StartsRacingTheStop : public Supervision, public ::testing::WithParamInterface<bool> {};

TEST_P(StartsRacingTheStop, LeaveNoScriptBehind) {
  add_recording_module("racer");
  serve();
  std::unique_ptr<HeldConnection> held;
  if (GetParam()) {
    held = std::make_unique<HeldConnection>(served_->port());
    ASSERT_TRUE(held->held());
  }
  std::atomic<bool> racing{true};
  // Handshakes one after another, as above.
  std::vector<std::unique_ptr<vesk::client::OrvClient>> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(served_->client());
  ASSERT_TRUE(is_ok(sessions.front()->start("racer")));
  std::vector<std::thread> starters;
  for (auto& session : sessions) {
    starters.emplace_back([&racing, client = session.get()] {
      try {
        while (racing) client->start("racer");
      } catch (const std::exception&) {
        // The daemon has gone.
      }
    });
  }
  EXPECT_TRUE(orv_test::eventually(20s, [&] { return recorded_pids(pids_file()).size() >= 40; }));
  stop_and_time();
  racing = false;
  for (std::thread& t : starters) t.join();
  const std::vector<pid_t> pids = recorded_pids(pids_file());
  EXPECT_GE(pids.size(), 40u);
  // Every script was sent SIGKILL before the daemon ended; one left behind
  // would sleep on for minutes.
  EXPECT_TRUE(orv_test::eventually(20s, [&] { return still_alive(pids).empty(); }))
      << still_alive(pids).size() << " scripts outlived the daemon";
}

INSTANTIATE_TEST_SUITE_P(Stops, StartsRacingTheStop, ::testing::Bool(), [](const auto& info) {
  return info.param ? "WithAHeldRequest" : "WithFreeRequests";
});

// The kernel hands a freed pid out again; in a pid namespace of its own the
// daemon's next child can be given exactly the pid of an ended script.
TEST(PidReuse, KillOfAReusedPidStopsTheRunningScriptAndDropsTheEndedOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  orv_test::Installation install;
  install.add_module("brief", "exit 0\n");
  const std::string long_script = install.add_module("long", "exec sleep 300\n");
  const int port = orv_test::free_port();
  const orv_test::PidNamespaceDaemon daemon(install, port);
  ASSERT_TRUE(daemon.started()) << daemon.log();

  vesk::client::OrvClient client("127.0.0.1", port, install.private_key());
  client.handshake();
  ASSERT_TRUE(is_ok(client.start("brief")));
  auto listed = orv_test::parse_task_list(client.list_mods().body);
  ASSERT_TRUE(listed && listed->size() == 1u);
  const pid_t reused = listed->front().pid;
  ASSERT_TRUE(orv_test::eventually(20s, [&] { return !daemon.running_inside(reused); }))
      << "the ended script was not reaped";
  ASSERT_TRUE(daemon.hand_out_next(reused));
  ASSERT_TRUE(is_ok(client.start("long")));
  listed = orv_test::parse_task_list(client.list_mods().body);
  ASSERT_TRUE(listed && listed->size() == 2u);
  ASSERT_EQ(listed->back().pid, reused) << "the kernel did not hand the pid out again";
  ASSERT_EQ(listed->back().command, orv_test::task_command(long_script));
  ASSERT_TRUE(daemon.running_inside(reused));

  EXPECT_TRUE(is_ok(client.kill(reused)));
  EXPECT_EQ(client.list_mods().body, "") << "both entries of the pid are gone";
  EXPECT_FALSE(daemon.running_inside(reused)) << "the running script was not killed";
}

}  // namespace
