// `orvctl console` against the real daemon, over plain HTTP: what the page's
// script sees, and what a caller without the token does not.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/pid_namespace.h"
#include "support/program.h"
#include "support/served.h"
#include "support/serving_program.h"
#include "support/slow_heads.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orv_test::read_file;

constexpr auto kLimit = std::chrono::seconds(30);

// `orvctl -k KEY TARGETS... console --listen 127.0.0.1:0`, with the page's
// URL read from its first line of output.
class ConsoleProgram {
 public:
  // `tmpdir`, when given, is the console's TMPDIR: where its SSH forwards
  // make their private directories.
  ConsoleProgram(const orv_test::Installation& install, const std::vector<std::string>& targets,
                 const std::string& tmpdir = "")
      : program_(install.dir().str(), argv_for(install, targets, tmpdir), kLimit),
        url_(program_.first_line()) {
    // http://127.0.0.1:PORT/?token=TOKEN
    const std::string prefix = "http://127.0.0.1:";
    const std::size_t path = url_.find("/?token=");
    if (url_.rfind(prefix, 0) == 0 && path != std::string::npos) {
      port_ = std::stoi(url_.substr(prefix.size(), path - prefix.size()));
      token_ = url_.substr(path + 8);
    }
  }

  // Sends `signum`; the exit status, or -1 when it did not end in time. Like
  // every orvctl command the console ends on it with status 128 + signum.
  int stop(int signum = SIGTERM) { return program_.stop(signum, kLimit); }

  const std::string& url() const { return url_; }
  int port() const { return port_; }
  int descriptors() const {
    const fs::path fds = "/proc/" + std::to_string(program_.pid()) + "/fd";
    return static_cast<int>(std::distance(fs::directory_iterator(fds), fs::directory_iterator()));
  }
  const std::string& token() const { return token_; }
  std::string out() const { return program_.out(); }
  std::string err() const { return program_.err(); }

  httplib::Client http() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    return client;
  }
  json get(const std::string& path) const {
    const httplib::Result result = http().Get(path.c_str(), {{"X-Orv-Token", token_}});
    if (!result || result->status != 200) return json("no answer");
    return json::parse(result->body);
  }
  json post(const std::string& path, const json& body) const {
    const httplib::Result result =
        http().Post(path.c_str(), {{"X-Orv-Token", token_}}, body.dump(), "application/json");
    if (!result || result->status != 200) return json("no answer");
    return json::parse(result->body);
  }

 private:
  static std::vector<std::string> argv_for(const orv_test::Installation& install,
                                           const std::vector<std::string>& targets,
                                           const std::string& tmpdir) {
    std::vector<std::string> argv;
    if (!tmpdir.empty()) argv = {"env", "TMPDIR=" + tmpdir};
    argv.insert(argv.end(), {ORVCTL_PATH, "-k", install.private_key()});
    argv.insert(argv.end(), targets.begin(), targets.end());
    argv.insert(argv.end(), {"console", "--listen", "127.0.0.1:0"});
    return argv;
  }

  orv_test::ServingProgram program_;
  std::string url_;
  std::string token_;
  int port_ = 0;
};

TEST(Console, DrivesTheDaemonThroughItsJsonEndpoints) {
  orv_test::Installation install;
  const std::string script = install.add_module("job", "exec sleep 300\n");
  orv_test::Served served(install);
  ConsoleProgram console(install, {"-p", std::to_string(served.port())});
  ASSERT_FALSE(console.token().empty()) << console.url() << console.err();
  EXPECT_EQ(console.token().size(), 64u);
  EXPECT_EQ(console.out(), console.url() + "\n");

  const httplib::Result anonymous = console.http().Get("/api/list");
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  const std::string daemon = "127.0.0.1:" + std::to_string(served.port());
  EXPECT_EQ(console.get("/api/list"),
            json::parse(R"([{"daemon":")" + daemon + R"(","result":[]}])"));
  EXPECT_EQ(console.post("/api/start", {{"daemon", daemon}, {"module", "job"}}),
            json({{"daemon", daemon}, {"result", {{"ok", true}}}}));

  const json listed = console.get("/api/list");
  ASSERT_EQ(listed.at(0).at("result").size(), 1u) << listed;
  const json task = listed.at(0).at("result").at(0);
  EXPECT_EQ(task.at("module"), "job");
  EXPECT_EQ(task.at("command"), orv_test::kept_task_command(script));
  const json procs = console.get("/api/procs");
  EXPECT_EQ(procs.at(0).at("daemon"), daemon);
  EXPECT_EQ(procs.at(0).at("result").at(0).at("command"), install.subsystem() + "/_init/_run.sh");

  const json refused = console.post("/api/start", {{"daemon", daemon}, {"module", "nope"}});
  EXPECT_EQ(refused.at("result").at("ok"), false);
  EXPECT_EQ(refused.at("result").at("status"), 400);
  EXPECT_EQ(refused.at("result").at("error"),
            "Target init script " + install.subsystem() + "/nope/_run.sh not exists");

  const int pid = task.at("pid");
  EXPECT_EQ(console.post("/api/kill", {{"daemon", daemon}, {"pid", pid}}).at("result").at("ok"),
            true);
  EXPECT_TRUE(orv_test::process_gone(pid));
  EXPECT_EQ(console.get("/api/list").at(0).at("result"), json::array());

  EXPECT_EQ(console.stop(), 128 + SIGTERM) << console.err();
  EXPECT_EQ(console.err().find(console.token()), std::string::npos) << console.err();
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Console, AnswersThePageWhileClientsWithoutATokenTrickleTheirHeads) {
  orv_test::Installation install;
  orv_test::Served served(install);
  ConsoleProgram console(install, {"-p", std::to_string(served.port())});
  ASSERT_FALSE(console.token().empty()) << console.url() << console.err();
  // More than the console has serving threads, a header line every 2 s each,
  // (nearly) all of them accepted before the page is asked for.
  const int descriptors = console.descriptors();
  const orv_test::SlowHeads slow(console.port(), 100, "GET /api/state HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(
      orv_test::eventually(kLimit, [&] { return console.descriptors() >= descriptors + 95; }));
  for (int request = 0; request < 4; ++request) {
    httplib::Client client = console.http();
    client.set_connection_timeout(6);
    client.set_read_timeout(6);
    const auto result = client.Get("/?token=" + console.token());
    ASSERT_TRUE(result) << "request " << request << " timed out";
    EXPECT_EQ(result->status, 200);
  }
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Console, ServesADaemonOnAUnixSocket) {
  orv_test::Installation install;
  install.add_module("job", "exec sleep 300\n");
  const std::string path = install.dir().str() + "/orvd.sock";
  orv_test::Daemon daemon(install.dir().str(), {"-a", "unix:" + path, "-s", install.subsystem(),
                                                "-k", install.public_key()});
  ASSERT_TRUE(orv_test::eventually(kLimit, [&] { return orv_test::unix_socket_accepts(path); }))
      << daemon.err();
  const std::string target = "unix:" + path;
  ConsoleProgram console(install, {"-H", target});
  ASSERT_FALSE(console.token().empty()) << console.url() << console.err();
  EXPECT_EQ(console.post("/api/start", {{"daemon", target}, {"module", "job"}}),
            json({{"daemon", target}, {"result", {{"ok", true}}}}));
  const json listed = console.get("/api/list");
  EXPECT_EQ(listed.at(0).at("daemon"), target);
  ASSERT_EQ(listed.at(0).at("result").size(), 1u) << listed;
  EXPECT_EQ(console.stop(), 128 + SIGTERM) << console.err();
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

TEST(Console, ListsEveryDaemonInTargetOrderWithTheUnreachableOneAsAnError) {
  orv_test::Installation install;
  orv_test::Served served(install);
  const std::string live = "127.0.0.1:" + std::to_string(served.port());
  const std::string down = "127.0.0.1:" + std::to_string(orv_test::free_port());
  ConsoleProgram console(install, {"-H", down, "-H", live});
  ASSERT_FALSE(console.token().empty()) << console.err();

  const json listed = console.get("/api/list");
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed.at(0).at("daemon"), down);
  EXPECT_TRUE(listed.at(0).at("error").is_string()) << listed;
  EXPECT_EQ(listed.at(1), json({{"daemon", live}, {"result", json::array()}}));

  // A pid the daemon does not list is refused without a kill being sent.
  const json refused = console.post("/api/kill", {{"daemon", live}, {"pid", 1}});
  EXPECT_EQ(refused.at("result").at("ok"), false) << refused;
  const httplib::Result unknown =
      console.http().Post("/api/clear", {{"X-Orv-Token", console.token()}},
                          R"({"daemon":"elsewhere:1"})", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);

  EXPECT_EQ(console.stop(), 128 + SIGTERM) << console.err();
  EXPECT_TRUE(served.stop_cleanly());
}

// The page reads /api/state, which each daemon's worker keeps current on its
// own: a target that accepts connections and never answers (here for the 30 s
// of --timeout) delays neither the healthy daemon's state nor its changes.
TEST(Console, KeepsAHealthyDaemonCurrentBesideOneThatNeverAnswers) {
  orv_test::Installation install;
  install.add_module("job", "exec sleep 300\n");
  orv_test::Served served(install);
  const orv_test::OccupiedPort silent_port;  // listens, never accepts
  const std::string live = "127.0.0.1:" + std::to_string(served.port());
  const std::string silent = "127.0.0.1:" + std::to_string(silent_port.port());
  ConsoleProgram console(install, {"--timeout", "30", "-H", silent, "-H", live});
  ASSERT_FALSE(console.token().empty()) << console.err();
  const auto started = std::chrono::steady_clock::now();

  const auto entry_of = [&](const std::string& daemon) {
    const json state = console.get("/api/state");
    for (const json& d : state.at("daemons")) {
      if (d.at("daemon") == daemon) return d;
    }
    return json();
  };
  ASSERT_TRUE(orv_test::eventually(kLimit, [&] { return entry_of(live).at("list").is_object(); }))
      << console.err();
  const json state = console.get("/api/state");
  ASSERT_EQ(state.at("daemons").size(), 2u) << state;
  EXPECT_EQ(state.at("daemons").at(0).at("daemon"), silent);
  EXPECT_EQ(state.at("daemons").at(1).at("list"),
            json({{"daemon", live}, {"result", json::array()}}));
  EXPECT_TRUE(state.at("daemons").at(1).at("answered").is_number()) << state;
  // The daemon's own section, for the page's header line.
  EXPECT_TRUE(state.at("daemons").at(1).at("status").at("result").at("version").is_string())
      << state;

  // A change is answered once the state shows it.
  EXPECT_EQ(console.post("/api/start", {{"daemon", live}, {"module", "job"}}).at("result"),
            json({{"ok", true}}));
  const json tasks = entry_of(live).at("list").at("result");
  ASSERT_EQ(tasks.size(), 1u) << tasks;
  const int pid = tasks.at(0).at("pid");
  EXPECT_EQ(console.post("/api/kill", {{"daemon", live}, {"pid", pid}}).at("result"),
            json({{"ok", true}}));
  EXPECT_EQ(entry_of(live).at("list").at("result"), json::array());

  const json quiet = entry_of(silent);
  EXPECT_TRUE(quiet.at("list").is_null()) << quiet;
  EXPECT_TRUE(quiet.at("answered").is_null()) << quiet;
  EXPECT_LE(quiet.at("silent_since").get<long long>(), state.at("now").get<long long>()) << quiet;
  // All of it well inside the silent daemon's first time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  EXPECT_EQ(console.stop(), 128 + SIGTERM) << console.err();
  EXPECT_TRUE(served.stop_cleanly());
}

// Daemon texts are bytes: a subsystem path in Latin-1 reaches the page with
// U+FFFD in place of the byte, and every endpoint still answers.
TEST(Console, ServesADaemonWhosePathsAreNotUtf8) {
  orv_test::Installation install;
  const std::string subsystem = install.dir().str() + "/caf\xE9";
  const struct {
    const char* module;
    const char* body;
  } modules[] = {{"_init", "exit 0\n"}, {"job", "exec sleep 300\n"}};
  for (const auto& m : modules) {
    const std::string dir = std::string("caf\xE9/") + m.module;
    std::filesystem::create_directories(install.dir().path() / dir);
    install.dir().write_file(dir + "/_run.sh", std::string("#!/bin/bash\n") + m.body);
    std::filesystem::permissions(install.dir().path() / dir / "_run.sh",
                                 std::filesystem::perms(0755));
  }
  const int port = orv_test::free_port();
  orv_test::Daemon daemon(install.dir().str(), {"-a", "127.0.0.1", "-p", std::to_string(port), "-s",
                                                subsystem, "-k", install.public_key()});
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.err();
  ConsoleProgram console(install, {"-p", std::to_string(port)});
  ASSERT_FALSE(console.token().empty()) << console.err();
  const std::string daemon_label = "127.0.0.1:" + std::to_string(port);
  const std::string shown = install.dir().str() + "/caf\uFFFD";

  EXPECT_EQ(console.get("/api/procs").at(0).at("result").at(0).at("command"),
            shown + "/_init/_run.sh");
  EXPECT_EQ(console.post("/api/start", {{"daemon", daemon_label}, {"module", "job"}}).at("result"),
            json({{"ok", true}}));
  const json tasks = console.get("/api/state").at("daemons").at(0).at("list").at("result");
  ASSERT_EQ(tasks.size(), 1u) << tasks;
  EXPECT_EQ(tasks.at(0).at("command"), "bash " + shown + "/job/_run.sh 1>[orvd] 2>[orvd]");
  EXPECT_EQ(console.get("/api/list").at(0).at("result"), tasks);
  const int pid = tasks.at(0).at("pid");
  EXPECT_EQ(console.post("/api/kill", {{"daemon", daemon_label}, {"pid", pid}}).at("result"),
            json({{"ok", true}}));
  EXPECT_TRUE(orv_test::eventually(kLimit, [&] { return orv_test::process_gone(pid); }));

  EXPECT_EQ(console.stop(), 128 + SIGTERM) << console.err();
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

// The kernel may give an ended script's pid to a newer script (made to happen
// here in a pid namespace). The page's Remove of the ended row names it by
// pid and start time: the running script with that pid goes on, listed.
TEST(Console, RemoveOfAnEndedScriptLeavesARunningOneWithTheSamePid) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  orv_test::Installation install;
  install.add_module("brief", "exit 0\n");
  install.add_module("long", "exec sleep 300\n");
  const int port = orv_test::free_port();
  const orv_test::PidNamespaceDaemon daemon(install, port);
  ASSERT_TRUE(daemon.started()) << daemon.log();
  ConsoleProgram console(install, {"-p", std::to_string(port)});
  ASSERT_FALSE(console.token().empty()) << console.err();
  const std::string label = "127.0.0.1:" + std::to_string(port);
  const auto tasks = [&] {
    return console.get("/api/state").at("daemons").at(0).at("list").at("result");
  };
  const auto change = [&](const std::string& what, json body) {
    body["daemon"] = label;
    return console.post("/api/" + what, body).at("result");
  };

  ASSERT_EQ(change("start", {{"module", "brief"}}), json({{"ok", true}}));
  json ended;
  ASSERT_TRUE(orv_test::eventually(kLimit, [&] {
    ended = tasks().at(0);
    return ended.at("state") == "exited";
  }));
  const int pid = ended.at("pid");
  ASSERT_TRUE(daemon.hand_out_next(pid));
  ASSERT_EQ(change("start", {{"module", "long"}}), json({{"ok", true}}));
  const json both = tasks();
  ASSERT_EQ(both.size(), 2u) << both;
  const json running = both.at(1);
  ASSERT_EQ(running.at("pid"), pid) << "the kernel did not hand the pid out again";
  ASSERT_EQ(running.at("state"), "running");

  // What the page sends for the ended row's Remove.
  EXPECT_EQ(change("forget", {{"pid", pid}, {"started", ended.at("started")}}),
            json({{"ok", true}, {"removed", 1}}));
  EXPECT_EQ(tasks(), json::array({running}));
  EXPECT_TRUE(daemon.running_inside(pid));
  // The running script's own identity is refused, by the daemon.
  const json refused = change("forget", {{"pid", pid}, {"started", running.at("started")}});
  EXPECT_EQ(refused.at("ok"), false) << refused;
  EXPECT_EQ(refused.at("status"), 409) << refused;
  EXPECT_EQ(change("prune", json::object()), json({{"ok", true}, {"removed", 0}}));
  EXPECT_EQ(tasks(), json::array({running}));
  EXPECT_TRUE(daemon.running_inside(pid));

  EXPECT_EQ(console.stop(), 128 + SIGTERM) << console.err();
  EXPECT_NE(console.err().find("console: forget " + std::to_string(pid) + " started " +
                               ended.at("started").get<std::string>() + " on " + label +
                               ": OK (removed 1)\n"),
            std::string::npos)
      << console.err();
}

TEST(Console, KeepsOneSshForwardPerDaemonAndEndsItOnCtrlC) {
  std::string why;
  if (!orv_test::Sshd::usable(&why)) GTEST_SKIP() << why;
  orv_test::Installation install;
  orv_test::Served served(install);
  const orv_test::Sshd sshd;
  const orv_test::TempDir forwards;
  ConsoleProgram console(install,
                         {"-p", std::to_string(served.port()), "--ssh-command", sshd.ssh_command(),
                          "--ssh", "127.0.0.1"},
                         forwards.str());
  ASSERT_FALSE(console.token().empty()) << console.err();
  const auto refresh = [&] {
    const json listed = console.get("/api/list");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.at(0), json({{"daemon", "ssh://127.0.0.1"}, {"result", json::array()}}))
        << listed << sshd.log();
  };
  refresh();
  // The user's settings share no connections, so orvctl brings a master of
  // its own, its control socket beside the forward's.
  const auto master_up = [&] {
    for (const auto& dir : fs::directory_iterator(forwards.path())) {
      if (fs::is_socket(dir.path() / "master")) return true;
    }
    return false;
  };
  ASSERT_TRUE(orv_test::eventually(kLimit, master_up)) << sshd.log();
  const std::size_t logins = sshd.logins();
  // The daemon closes a connection after five requests: two dozen refreshes
  // need at least six connections, each of which would log in again
  // without a master.
  for (int i = 0; i < 24; ++i) refresh();
  EXPECT_EQ(sshd.logins(), logins) << sshd.log();
  // One forward serves every refresh: at most the master and one
  // connection's ssh at a time, once an ssh whose connection just closed has
  // exited.
  EXPECT_TRUE(orv_test::eventually(
      kLimit, [&] { return orv_test::ssh_clients_mentioning(sshd.dir().str()).size() <= 2; }));

  EXPECT_EQ(console.stop(SIGINT), 128 + SIGINT) << console.err();
  EXPECT_EQ(orv_test::ssh_clients_mentioning(sshd.dir().str()), std::vector<pid_t>{});
  EXPECT_TRUE(fs::is_empty(forwards.path())) << "a forward's directory was left behind";
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Console, RefusesAListenAddressItCannotUse) {
  orv_test::Installation install;
  const orv_test::OccupiedPort busy;
  for (const std::string& listen :
       {std::string("nonsense"), "127.0.0.1:" + std::to_string(busy.port())}) {
    SCOPED_TRACE(listen);
    const orv_test::RunResult run = orv_test::run_program(
        install.dir().str(),
        {ORVCTL_PATH, "-k", install.private_key(), "console", "--listen", listen}, kLimit);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("orvctl console: "), std::string::npos) << run.err;
  }
}

}  // namespace
