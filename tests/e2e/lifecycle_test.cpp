#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/orv_client.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/sanitizers.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace {

// How the daemon ends when an exception stops it; a sanitizer report would
// end it with another status.
constexpr int kExceptionStatus = 2;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv_test::Daemon;
using orv_test::eventually;
using orv_test::Installation;
using orv_test::process_gone;
using vesk::client::OrvClient;

const std::string kSignalLine = "收到终止信号，准备停止服务器...";
const std::string kThreadException = "Thread throw a exception: ";

using orv_test::kSanitized;

std::string listening_message(int port) {
  return "orvd now listenning on this address: http://127.0.0.1:" + std::to_string(port);
}

std::string init_script(const Installation& inst) {
  return inst.subsystem() + "/_init/_run.sh";
}

std::string diagnostics(const Daemon& daemon) {
  return "stdout:\n" + daemon.out() + "\nstderr:\n" + daemon.err();
}

std::size_t count_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::count(items.begin(), items.end(), item));
}

// Index of the first element equal to `item`, or size() when absent.
std::size_t index_of(const std::vector<std::string>& items, const std::string& item) {
  return static_cast<std::size_t>(std::find(items.begin(), items.end(), item) - items.begin());
}

// Live processes whose command line contains `text`; the scripts of an
// installation all carry its directory in their command line.
std::vector<pid_t> processes_mentioning(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const pid_t pid = std::stoi(name);
    if (pid == getpid()) continue;
    std::string cmdline = orv_test::read_file(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos && !process_gone(pid)) found.push_back(pid);
  }
  return found;
}

// Every script below the installation runs under this fixture; whatever a
// failing daemon leaves behind is killed by pid when the test ends.
class Lifecycle : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : processes_mentioning(inst_.dir().str())) kill(pid, SIGKILL);
  }

  // The daemon left no script of this installation running.
  bool no_script_left() const {
    return eventually(10s, [&] { return processes_mentioning(inst_.dir().str()).empty(); });
  }

  // A script that keeps its path as its name while it sleeps, so that it
  // stays recognisable after the exec.
  static std::string sleeper() { return "exec -a \"$0\" sleep 300\n"; }

  Installation inst_;
};

TEST_F(Lifecycle, NormalStartLogsAddressThenInitLaunchAndServes) {
  const int port = orv_test::free_port();
  Daemon daemon(inst_.dir().str(), inst_.service_args(port));
  ASSERT_TRUE(daemon.wait_listening(port)) << diagnostics(daemon);
  ASSERT_TRUE(daemon.wait_output(init_script(inst_))) << diagnostics(daemon);

  const auto messages = orv_test::info_messages(daemon.out());
  ASSERT_GE(messages.size(), 2u) << daemon.out();
  EXPECT_EQ(messages[0], listening_message(port));
  EXPECT_EQ(messages[1], init_script(inst_));

  {
    // Closed before the stop: an idle keep-alive connection holds up the
    // server's shutdown for the library's keep-alive time-out.
    OrvClient client("127.0.0.1", port, inst_.private_key());
    const auto key = client.fetch_plain("/api/v1/get_key");
    EXPECT_EQ(key.status, 200);
    EXPECT_EQ(key.body.size(), 512u);
    EXPECT_EQ(key.body.find_first_not_of("0123456789abcdef"), std::string::npos) << key.body;
    EXPECT_EQ(client.fetch_plain("/api/v1/get_key").body, key.body);
    EXPECT_NO_THROW(client.handshake());
    EXPECT_EQ(client.get_list().status, 200);
  }

  EXPECT_EQ(daemon.stop(SIGTERM), 0) << diagnostics(daemon);
  EXPECT_EQ(daemon.err(), "");
}

TEST_F(Lifecycle, SessionKeyIsNewAfterRestart) {
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const int port = orv_test::free_port();
    Daemon daemon(inst_.dir().str(), inst_.service_args(port));
    ASSERT_TRUE(daemon.wait_listening(port)) << diagnostics(daemon);
    {
      OrvClient client("127.0.0.1", port, inst_.private_key());
      const auto key = client.fetch_plain("/api/v1/get_key");
      ASSERT_EQ(key.status, 200);
      keys.push_back(key.body);
    }
    ASSERT_EQ(daemon.stop(SIGTERM), 0) << diagnostics(daemon);
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(Lifecycle, TerminationSignalStopsServiceAndKillsItsScripts) {
  inst_.add_module("_init", sleeper());
  inst_.add_module("job", sleeper());
  for (const int signum : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signum));
    const int port = orv_test::free_port();
    Daemon daemon(inst_.dir().str(), inst_.service_args(port));
    ASSERT_TRUE(daemon.wait_listening(port)) << diagnostics(daemon);
    pid_t init_pid = -1;
    pid_t job_pid = -1;
    {
      OrvClient client("127.0.0.1", port, inst_.private_key());
      ASSERT_NO_THROW(client.handshake());

      // The `_init` child can be listed a moment after the port opens.
      std::string init_record;
      ASSERT_TRUE(eventually(10s, [&] {
        init_record = client.get_list().body;
        return !init_record.empty();
      }));
      init_pid = std::stoi(init_record.substr(0, init_record.find('\t')));
      EXPECT_EQ(init_record, std::to_string(init_pid) + "\tAlive\t" + init_script(inst_));

      const auto started = client.start("job");
      ASSERT_EQ(started.status, 200) << started.body;
      const auto listed = client.list_mods();
      ASSERT_EQ(listed.status, 200);
      job_pid = std::stoi(listed.body.substr(0, listed.body.find(' ')));
      EXPECT_EQ(listed.body, std::to_string(job_pid) + " bash " + inst_.subsystem() +
                                 "/job/_run.sh 1>/dev/null\n");
      ASSERT_FALSE(process_gone(init_pid));
      ASSERT_FALSE(process_gone(job_pid));
      // The sweep that other tests rely on sees both scripts, once the job
      // is past its exec (a command line reads empty in the middle of one).
      const auto mentioned = [&](pid_t pid) {
        const auto found = processes_mentioning(inst_.dir().str());
        return std::find(found.begin(), found.end(), pid) != found.end();
      };
      EXPECT_TRUE(eventually(10s, [&] { return mentioned(init_pid); }));
      EXPECT_TRUE(eventually(10s, [&] { return mentioned(job_pid); }));
    }

    EXPECT_EQ(daemon.stop(signum), 0) << diagnostics(daemon);

    const auto messages = orv_test::info_messages(daemon.out());
    EXPECT_EQ(count_of(messages, kSignalLine), 1u) << daemon.out();
    EXPECT_EQ(count_of(messages, "Clear Orv"), 1u) << daemon.out();
    EXPECT_LT(index_of(messages, kSignalLine), index_of(messages, "Clear Orv")) << daemon.out();
    EXPECT_TRUE(eventually(10s, [&] { return process_gone(init_pid); }));
    EXPECT_TRUE(eventually(10s, [&] { return process_gone(job_pid); }));
    EXPECT_TRUE(no_script_left());
    EXPECT_EQ(daemon.err(), "");
  }
}

TEST_F(Lifecycle, SecondSignalDuringShutdownOnlyLogsAgain) {
  inst_.add_module("_init", sleeper());
  const int port = orv_test::free_port();
  Daemon daemon(inst_.dir().str(), inst_.service_args(port));
  ASSERT_TRUE(daemon.wait_listening(port)) << diagnostics(daemon);

  // The second signal may land while shutting down or merge with the first;
  // either way it must change nothing but the log.
  kill(daemon.pid(), SIGTERM);
  kill(daemon.pid(), SIGINT);
  EXPECT_EQ(daemon.wait_exit(), 0) << diagnostics(daemon);

  const auto messages = orv_test::info_messages(daemon.out());
  const auto signal_lines = count_of(messages, kSignalLine);
  EXPECT_GE(signal_lines, 1u) << daemon.out();
  EXPECT_LE(signal_lines, 2u) << daemon.out();
  EXPECT_EQ(count_of(messages, "Clear Orv"), 1u) << daemon.out();
  EXPECT_TRUE(no_script_left());
}

TEST_F(Lifecycle, OtherSignalsKeepTheirDefaultAction) {
  for (const int signum : {SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(strsignal(signum));
    const int port = orv_test::free_port();
    Daemon daemon(inst_.dir().str(), inst_.service_args(port));
    ASSERT_TRUE(daemon.wait_listening(port)) << diagnostics(daemon);

    EXPECT_EQ(daemon.stop(signum), 128 + signum) << diagnostics(daemon);
    EXPECT_EQ(count_of(orv_test::info_messages(daemon.out()), kSignalLine), 0u);
  }
}

// Standard output as lines, each logger line reduced to its message.
std::vector<std::string> plain_lines(const std::string& out) {
  std::vector<std::string> lines = orv_test::output_lines(out);
  for (std::string& line : lines) line = orv_test::info_message(line).value_or(line);
  return lines;
}

// What the daemon's existence check raises for `path`: the same library
// words the message the same way.
std::string status_error(const std::string& path) {
  try {
    (void)fs::exists(fs::path(path));
  } catch (const fs::filesystem_error& e) {
    return e.what();
  }
  return "no error for " + path;
}

struct StartFailure {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> out;  // plain_lines() of standard output
  std::string reason;            // the line on standard error
  bool exact_reason;             // else `reason` is its start, and more follows
};

TEST_F(Lifecycle, ServiceThatCannotServeExitsWithTheReasonAndLeavesNothingRunning) {
  const std::string pid_file = inst_.dir().str() + "/init.pid";
  inst_.add_module("_init", "echo $$ > '" + pid_file + "'\n" + sleeper());
  const orv_test::OccupiedPort taken;
  const int free = orv_test::free_port();
  const std::string port = std::to_string(free);
  const std::string missing = inst_.dir().str() + "/no_such_subsystem";
  const std::string bare = inst_.dir().str() + "/bare";
  fs::create_directory(bare);
  const std::string no_init_script = bare + "/_init/_run.sh";
  const std::string key = inst_.public_key();
  const std::string loop = inst_.dir().str() + "/loop";
  fs::create_symlink("loop", loop);
  const std::string too_long = inst_.dir().str() + "/" + std::string(300, 'n');

  const std::vector<StartFailure> cases = {
      {"port held by another program",
       inst_.service_args(taken.port()),
       {kThreadException, "Clear Orv"},
       "orvd cannot listen on http://127.0.0.1:" + std::to_string(taken.port()) +
           ": Address already in use",
       true},
      {"address that is none",
       {"-a", "999.1.1.1", "-p", port, "-s", inst_.subsystem(), "-k", key},
       {kThreadException, "Clear Orv"},
       "orvd cannot listen on http://999.1.1.1:" + port + ": ",
       false},
      {"missing subsystem",
       {"-a", "127.0.0.1", "-p", port, "-s", missing, "-k", key},
       {"Target subsystem " + missing + " not exists.", "Clear Orv"},
       "orvd cannot start: the subsystem directory \"" + missing + "\" does not exist",
       true},
      {"subsystem that is a symbolic link loop",
       {"-a", "127.0.0.1", "-p", port, "-s", loop, "-k", key},
       {kThreadException + status_error(loop), "Clear Orv"},
       "orvd cannot start: " + status_error(loop),
       true},
      {"subsystem whose name is too long",
       {"-a", "127.0.0.1", "-p", port, "-s", too_long, "-k", key},
       {kThreadException + status_error(too_long), "Clear Orv"},
       "orvd cannot start: " + status_error(too_long),
       true},
      {"subsystem without _init",
       {"-a", "127.0.0.1", "-p", port, "-s", bare, "-k", key},
       {listening_message(free),
        kThreadException + "Target init script " + no_init_script + " not exists", "Clear Orv"},
       "orvd cannot start the _init module: Target init script " + no_init_script + " not exists",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon(inst_.dir().str(), c.args);
    // The requirement is a second; the bound leaves room for sanitizers.
    EXPECT_EQ(daemon.wait_exit(10s), kExceptionStatus) << diagnostics(daemon);

    EXPECT_EQ(plain_lines(daemon.out()), c.out) << daemon.out();
    const std::string err = daemon.err();
    if (c.exact_reason) {
      EXPECT_EQ(err, c.reason + "\n");
    } else {
      EXPECT_EQ(err.rfind(c.reason, 0), 0u) << err;
      EXPECT_GT(err.size(), c.reason.size() + 1) << "no reason after the address: " << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    EXPECT_FALSE(fs::exists(pid_file)) << "_init was started";
    EXPECT_TRUE(no_script_left());
  }
  EXPECT_FALSE(orv_test::loopback_accepts(free));
}

TEST_F(Lifecycle, SubsystemBelowADirectoryTheUserMayNotSearchEndsStartUp) {
  if (geteuid() != 0 || !orv_test::on_path("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const fs::path hidden = inst_.dir().path() / "hidden";
  fs::create_directory(hidden);
  fs::permissions(hidden, fs::perms(0700));
  const std::string subsystem = (hidden / "sub").string();
  fs::copy(inst_.subsystem(), subsystem, fs::copy_options::recursive);
  // The daemon starts in a directory of its own with a key it may read; a
  // relative path needs no search right on the directories above it.
  const fs::path run = inst_.dir().path() / "run";
  fs::create_directory(run);
  fs::permissions(run, fs::perms(0755));
  fs::copy_file(inst_.public_key(), run / "public_key.pem");
  fs::permissions(run / "public_key.pem", fs::perms(0644));
  const int port = orv_test::free_port();

  Daemon daemon(
      run.string(),
      {"-a", "127.0.0.1", "-p", std::to_string(port), "-s", subsystem, "-k", "public_key.pem"},
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});

  EXPECT_EQ(daemon.wait_exit(10s), kExceptionStatus) << diagnostics(daemon);
  const std::string prefix = "orvd cannot start: ";
  const std::string err = daemon.err();
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_NE(err.find(subsystem), std::string::npos) << err;
  const std::string reason = err.substr(prefix.size(), err.size() - prefix.size() - 1);
  EXPECT_EQ(plain_lines(daemon.out()),
            (std::vector<std::string>{kThreadException + reason, "Clear Orv"}))
      << daemon.out();
  EXPECT_FALSE(orv_test::loopback_accepts(port));
}

TEST_F(Lifecycle, TerminationSignalEndsAStartUpStuckReadingTheKey) {
  // A FIFO as the key file holds start-up in a read, where no signal reaches
  // the thread that reads, for as long as the writer below keeps it open.
  const std::string fifo = inst_.dir().str() + "/key.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int port = orv_test::free_port();
  Daemon daemon(inst_.dir().str(), {"-a", "127.0.0.1", "-p", std::to_string(port), "-s",
                                    inst_.subsystem(), "-k", fifo});
  // Opening the writing end without blocking succeeds only once the daemon
  // has opened the FIFO to read it.
  int writer = -1;
  ASSERT_TRUE(eventually(20s, [&] {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << diagnostics(daemon);

  // The requirement is at once; the bound leaves room for sanitizers.
  EXPECT_EQ(daemon.stop(SIGTERM, 10s), 0) << diagnostics(daemon);
  close(writer);
  EXPECT_EQ(orv_test::info_messages(daemon.out()), std::vector<std::string>{kSignalLine});
  EXPECT_EQ(daemon.err(), "");
  EXPECT_FALSE(orv_test::loopback_accepts(port));
}

TEST_F(Lifecycle, TerminationSignalEndsAStartUpStuckInTheWorker) {
  // The worker's start-up held in the look-up of the -a host name, where no
  // signal reaches it and the stop cannot wait for it to end.
  const std::string mark = inst_.dir().str() + "/held";
  const int port = orv_test::free_port();
  std::unique_ptr<Daemon> daemon;
  {
    orv_test::ScopedEnvironment environment;
    environment.preload(NAME_LOOKUP_HOLD_SHIM_PATH);
    environment.set("ORV_HOLD_HOST", "held.invalid");
    environment.set("ORV_HOLD_MARK", mark);
    daemon = std::make_unique<Daemon>(
        inst_.dir().str(),
        std::vector<std::string>{"-a", "held.invalid", "-p", std::to_string(port), "-s",
                                 inst_.subsystem(), "-k", inst_.public_key()});
  }
  ASSERT_TRUE(eventually(20s, [&] { return std::filesystem::exists(mark); }))
      << diagnostics(*daemon);

  // The shim holds for a minute; the bound leaves room for sanitizers.
  EXPECT_EQ(daemon->stop(SIGTERM, 10s), 0) << diagnostics(*daemon);
  EXPECT_EQ(orv_test::info_messages(daemon->out()),
            (std::vector<std::string>{kSignalLine, "Clear Orv"}))
      << daemon->out();
  EXPECT_EQ(daemon->err(), "");
}

TEST_F(Lifecycle, RunningOutOfDescriptorsAnywhereInStartUpEndsItWithTheReason) {
  if (!orv_test::on_path("prlimit")) GTEST_SKIP() << "needs prlimit";
  // UBSan's type checks, built in with ASan, fail once the process has no
  // descriptor left, and report a fault in orvd that is not there.
  if (orv_test::kSanitized) GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
  const auto limited = [](int descriptors) {
    return std::vector<std::string>{"prlimit", "--nofile=" + std::to_string(descriptors), "--"};
  };
  // The fewest descriptors with which orvd runs at all: the loader, the
  // sanitizer runtimes and the signal handling take some before the options
  // are read, and how many differs from build to build.
  int limit = 3;
  while (limit < 64 && orv_test::run_program(inst_.dir().str(),
                                             [&] {
                                               auto argv = limited(limit);
                                               argv.insert(argv.end(), {ORVD_PATH, "-h"});
                                               return argv;
                                             }())
                               .status != 0) {
    ++limit;
  }
  ASSERT_LT(limit, 64);

  // Each further descriptor lets start-up go one step further, until it
  // serves: every step that takes one fails once.
  bool served = false;
  bool unforeseen_failure = false;
  for (; !served && limit < 64; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
    const int port = orv_test::free_port();
    Daemon daemon(inst_.dir().str(), inst_.service_args(port), limited(limit));
    // Serving only once it answers: the launch of _init, logged first, takes
    // descriptors of its own (the pipes of its output).
    const auto answers = [&] {
      try {
        OrvClient client("127.0.0.1", port, inst_.private_key());
        return client.fetch_plain("/api/v1/get_key").status == 200;
      } catch (const std::exception&) {
        return false;
      }
    };
    ASSERT_TRUE(eventually(20s, [&] {
      return process_gone(daemon.pid()) ||
             (daemon.out().find(init_script(inst_)) != std::string::npos && answers());
    })) << diagnostics(daemon);
    if (!process_gone(daemon.pid())) {
      served = true;
      EXPECT_EQ(daemon.stop(SIGTERM, 20s), 0) << diagnostics(daemon);
      continue;
    }
    EXPECT_EQ(daemon.wait_exit(10s), kExceptionStatus) << diagnostics(daemon);
    const std::string err = daemon.err();
    EXPECT_FALSE(err.empty()) << diagnostics(daemon);
    if (err.rfind("orvd cannot start: ", 0) == 0) unforeseen_failure = true;
  }
  EXPECT_TRUE(served);
  // Among them the failures no check in start-up foresees, the reaper's own
  // descriptors for one.
  EXPECT_TRUE(unforeseen_failure);
  EXPECT_TRUE(no_script_left());
}

TEST_F(Lifecycle, SecondDaemonOnTheSamePortEndsAndTheFirstKeepsEveryClient) {
  const int port = orv_test::free_port();
  Daemon first(inst_.dir().str(), inst_.service_args(port));
  ASSERT_TRUE(first.wait_listening(port)) << diagnostics(first);
  const auto key_of_first = [&] {
    OrvClient client("127.0.0.1", port, inst_.private_key());
    return client.fetch_plain("/api/v1/get_key").body;
  };
  const std::string key = key_of_first();
  ASSERT_EQ(key.size(), 512u);

  Daemon second(inst_.dir().str(), inst_.service_args(port));
  EXPECT_EQ(second.wait_exit(10s), kExceptionStatus) << diagnostics(second);
  EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();
  EXPECT_EQ(second.out().find("listenning"), std::string::npos) << second.out();

  // With the port shared, the kernel would hand about half of these to the
  // second daemon, with another key.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(key_of_first(), key);
  }
  EXPECT_EQ(first.stop(SIGTERM), 0) << diagnostics(first);
  EXPECT_TRUE(no_script_left());
}

struct BadKey {
  const char* name;
  const char* file;
  const char* message;
};

TEST_F(Lifecycle, UnusablePublicKeyEndsStartUp) {
  inst_.dir().write_file("garbage.pem", "this is not a PEM file\n");
  const std::string dir = inst_.dir().str();
  for (const auto& step : {std::vector<std::string>{"openssl", "genpkey", "-algorithm", "ed25519",
                                                    "-out", "ed25519.pem"},
                           std::vector<std::string>{"openssl", "pkey", "-in", "ed25519.pem",
                                                    "-pubout", "-out", "ed25519_pub.pem"}}) {
    const auto made = orv_test::run_program(dir, step);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const std::vector<BadKey> cases = {
      {"not PEM", "garbage.pem", "读取公钥失败"},
      {"not an RSA key", "ed25519_pub.pem", "加密失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = orv_test::free_port();
    const auto result =
        orv_test::run_orvd(dir, {"-a", "127.0.0.1", "-p", std::to_string(port), "-s",
                                 inst_.subsystem(), "-k", dir + "/" + c.file});

    EXPECT_EQ(result.status, kExceptionStatus);
    EXPECT_EQ(result.out, "") << "the service must not have started";
    const auto lines = orv_test::output_lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[0].rfind("SSL error: ", 0), 0u) << result.err;
    EXPECT_EQ(lines[1], c.message);
  }
}

// True once the daemon's main thread blocks or catches SIGTERM: from then on
// the signal can no longer kill it outright.
bool takes_termination_signals(pid_t pid) {
  std::istringstream status(orv_test::read_file("/proc/" + std::to_string(pid) + "/status"));
  const std::uint64_t sigterm_bit = std::uint64_t{1} << (SIGTERM - 1);
  for (std::string line; std::getline(status, line);) {
    for (const char* field : {"SigBlk:", "SigCgt:"}) {
      if (line.rfind(field, 0) == 0 &&
          (std::stoull(line.substr(std::string(field).size()), nullptr, 16) & sigterm_bit)) {
        return true;
      }
    }
  }
  return false;
}

TEST_F(Lifecycle, StopWinsEveryRaceWithStartUp) {
  inst_.add_module("_init", sleeper());
  const int runs = kSanitized ? 15 : 40;
  for (int i = 0; i < runs; ++i) {
    // Vary both the point reached and the extra delay after it.
    const int stage = i % 3;
    const auto delay = std::chrono::milliseconds((i * 7) % 30);
    SCOPED_TRACE("run " + std::to_string(i) + ", stage " + std::to_string(stage) + ", delay " +
                 std::to_string(delay.count()) + " ms");
    const int port = orv_test::free_port();
    Daemon daemon(inst_.dir().str(), inst_.service_args(port));

    // Before main() takes the signals over, the default action would kill
    // the process; the race starts from there.
    ASSERT_TRUE(eventually(20s, [&] { return takes_termination_signals(daemon.pid()); }))
        << diagnostics(daemon);
    if (stage == 1) {
      ASSERT_TRUE(daemon.wait_output("orvd now listenning")) << diagnostics(daemon);
    } else if (stage == 2) {
      ASSERT_TRUE(daemon.wait_output(init_script(inst_))) << diagnostics(daemon);
    }
    std::this_thread::sleep_for(delay);

    ASSERT_EQ(daemon.stop(SIGTERM, 20s), 0) << diagnostics(daemon);
    EXPECT_EQ(daemon.err(), "");
    ASSERT_TRUE(no_script_left()) << diagnostics(daemon);
  }
}

}  // namespace
