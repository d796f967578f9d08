// The management program against the real daemon: what an operator types
// and what comes back.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using orv_test::Daemon;
using orv_test::RunResult;

using orv_test::contains;

class Orvctl : public testing::Test {
 protected:
  // The port is picked first because the daemon's arguments need it. The wait keeps the first
  // command from meeting a port nobody listens on yet, which orvctl would report with status 2. A
  // failed ASSERT skips the test body, but TearDown still runs and finds daemon_ set.
  void SetUp() override {
    inst_.add_module("job", "exec sleep 300\n");
    port_ = orv_test::free_port();
    daemon_ = std::make_unique<Daemon>(inst_.dir().str(), inst_.service_args(port_));
    ASSERT_TRUE(daemon_->wait_listening(port_)) << daemon_->out() << daemon_->err();
  }
  void TearDown() override {
    // Null when a test has stopped the daemon itself and reset the pointer. Otherwise each test
    // also checks here that SIGTERM ends the daemon with status 0.
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
    }
  }

  RunResult run(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {ORVCTL_PATH};
    argv.insert(argv.end(), words.begin(), words.end());
    return orv_test::run_program(inst_.dir().str(), argv);
  }
  RunResult orvctl(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {"-p", std::to_string(port_), "-k", inst_.private_key()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv);
  }
  json orvctl_json(const std::vector<std::string>& words, int expected_status = 0) const {
    std::vector<std::string> argv = {"--json"};
    argv.insert(argv.end(), words.begin(), words.end());
    const RunResult result = orvctl(argv);
    EXPECT_EQ(result.status, expected_status) << result.err;
    return json::parse(result.out);
  }
  std::string label() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string job_command() const {
    return "bash " + inst_.subsystem() + "/job/_run.sh 1>[orvd] 2>[orvd]";
  }

  // Members are destroyed in reverse order, so the daemon object goes before the installation it
  // was started from.
  orv_test::Installation inst_;
  int port_ = 0;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(Orvctl, StartsListsAndKillsAScript) {
  const RunResult started = orvctl({"start", "job"});
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "OK\n");

  const json listed = orvctl_json({"list"});
  ASSERT_EQ(listed.size(), 1u) << listed;
  const int pid = listed[0]["pid"];
  const json started_at = listed[0]["started"];
  ASSERT_TRUE(started_at.is_string()) << listed;
  EXPECT_EQ(listed[0], json({{"pid", pid},
                             {"module", "job"},
                             {"command", job_command()},
                             {"state", "running"},
                             {"exit_status", nullptr},
                             {"signal", nullptr},
                             {"started", started_at},
                             {"ended", nullptr},
                             {"output", {{"bytes", 0}, {"dropped", 0}, {"open", true}}}}));

  const RunResult table = orvctl({"list"});
  EXPECT_EQ(table.status, 0) << table.err;
  const std::string pid_text = std::to_string(pid);
  const std::string pad(pid_text.size() - 3, ' ');
  EXPECT_TRUE(table.out.starts_with("PID" + pad + "  MODULE  STATE    SINCE  COMMAND\n" + pid_text +
                                    "  job     running  "))
      << table.out;
  EXPECT_TRUE(table.out.ends_with("  " + job_command() + "\n")) << table.out;

  EXPECT_EQ(orvctl_json({"kill", pid_text}), json({{"ok", true}}));
  EXPECT_TRUE(orv_test::process_gone(pid));
  EXPECT_EQ(orvctl({"list"}).out, "PID  MODULE  STATE  SINCE  COMMAND\n");
  EXPECT_EQ(orvctl_json({"list"}), json::array());
}

TEST_F(Orvctl, EachCommandAnswersInTextAndJson) {
  // In this order, each once for people and once for programs.
  const std::vector<std::vector<std::string>> cases = {
      {"create", "web"}, {"create", "api"}, {"delete", "web"},
      {"delete", "api"}, {"clear"},         {"clear"},
  };
  // Takes the cases in pairs, the even one as text and the odd one as JSON. At i = 0 web is
  // created in text and api in JSON, at i = 2 both are deleted, and at i = 4 the list is cleared
  // twice. The create pair needs two names because a second create of the same name is refused.
  for (std::size_t i = 0; i < cases.size(); i += 2) {
    SCOPED_TRACE(cases[i][0]);
    const RunResult text = orvctl(cases[i]);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "OK\n");
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(orvctl_json(cases[i + 1]), json({{"ok", true}}));
  }
  const json procs = orvctl_json({"procs"});
  ASSERT_TRUE(procs.is_array()) << procs;
  // The clear just before removes the record of the _init script only if that script had already
  // ended, so the list may be empty here and either state is accepted.
  for (const json& p : procs) {
    EXPECT_TRUE(p["pid"].is_number_integer()) << p;
    EXPECT_TRUE(p["state"] == "Alive" || p["state"] == "Dead") << p;
    EXPECT_EQ(p["command"], inst_.subsystem() + "/_init/_run.sh");
  }
  EXPECT_TRUE(orvctl({"procs"}).out.starts_with("PID"));
  EXPECT_TRUE(contains(orvctl({"procs"}).out, "SINCE  COMMAND\n"));
}

// The daemon's own text comes first, as it came; a line for a person follows.
TEST_F(Orvctl, ReportsDaemonRefusalsOnStandardErrorWithStatusOneAndExplainsThem) {
  const RunResult created = orvctl({"create", "web"});
  EXPECT_EQ(created.status, 0) << created.err;
  const std::string create_failed =
      "module creation failed: a module of that name exists already, or the daemon could not "
      "write its files (permissions, a full disk)";
  const RunResult again = orvctl({"create", "web"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "模块创建失败\norvctl: " + create_failed + "\n");
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(orvctl_json({"create", "web"}, 1), json({{"ok", false},
                                                     {"status", 400},
                                                     {"error", "模块创建失败"},
                                                     {"explanation", create_failed}}));

  const RunResult missing = orvctl({"start", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Target init script " + inst_.subsystem() +
                                      "/nope/_run.sh not exists\norvctl: the module has no run "
                                      "script: "))
      << missing.err;
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 2) << missing.err;

  EXPECT_EQ(orvctl({"delete", "web"}).status, 0);
}

// What orvctl can tell by itself is a usage error, and the daemon never hears of it.
TEST_F(Orvctl, ANameThatCannotBeAModuleIsAUsageErrorAndNeverSent) {
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"create", "../evil"},
                                             {"create", "a/b"},
                                             {"start", ""},
                                             {"start", ".."},
                                             {"delete", "x\ny"},
                                             {"delete", "."},
                                             {"create", "del\x7f"},
                                             {"create", "x\xff"},
                                             {"start", "\xc3("}}) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    const RunResult refused = orvctl(words);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(contains(refused.err,
                         "cannot be a module name: a module name is one directory "
                         "name, not empty, . or .., without / and without control "
                         "characters, in UTF-8"))
        << refused.err;
    // Shown escaped: the terminal gets no raw control byte.
    EXPECT_FALSE(contains(refused.err, "\x7f")) << refused.err;
  }
  EXPECT_FALSE(contains(daemon_->out(), "was called by")) << daemon_->out();
  EXPECT_FALSE(std::filesystem::exists(inst_.dir().path() / "evil"));
}

// The daemon deletes a module whose script runs and leaves the script
// running; orvctl does not, unless told to kill it first.
TEST_F(Orvctl, DeleteRefusesAModuleWhoseScriptRunsUnlessForcedToKillItFirst) {
  ASSERT_EQ(orvctl({"start", "job"}).status, 0);
  ASSERT_EQ(orvctl({"start", "job"}).status, 0);
  std::vector<int> pids;
  for (const json& task : orvctl_json({"list"})) pids.push_back(task["pid"]);
  ASSERT_EQ(pids.size(), 2u);
  const RunResult refused = orvctl({"delete", "job"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "orvctl: the module job has running scripts (pid " +
                             std::to_string(pids[0]) + ", " + std::to_string(pids[1]) +
                             "); nothing deleted: kill them first, or delete --force, which "
                             "does\n");
  const json refusal = orvctl_json({"delete", "job"}, 1);
  EXPECT_EQ(refusal["status"], 409);
  EXPECT_EQ(refusal["running"], json(pids));
  EXPECT_TRUE(std::filesystem::exists(inst_.subsystem() + "/job/_run.sh"));
  for (const int pid : pids) EXPECT_FALSE(orv_test::process_gone(pid));

  const RunResult forced = orvctl({"delete", "--force", "job"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(forced.out, "OK\n");
  EXPECT_FALSE(std::filesystem::exists(inst_.subsystem() + "/job"));
  for (const int pid : pids) EXPECT_TRUE(orv_test::process_gone(pid)) << pid;
  EXPECT_EQ(orvctl_json({"list"}), json::array());
}

// Relays 127.0.0.1:PORT_FILE's port to the daemon's port; before the first
// del_mod request goes through, runs the command of its remaining arguments
// (a start of the module being deleted) and waits for the file RAN that the
// script writes, as another operator's start could land between orvctl's
// look at the status and its deletion.
constexpr const char* kStartingProxy = R"(
import os, socket, subprocess, sys, threading, time
daemon_port, port_file, ran, command = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(port_file + ".new", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(port_file + ".new", port_file)
started = [False]
def pump(source, sink, watch):
    try:
        while data := source.recv(65536):
            if watch and not started[0] and b"POST /api/v1/del_mod " in data:
                started[0] = True
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
                deadline = time.monotonic() + 20
                while not os.path.exists(ran) and time.monotonic() < deadline:
                    time.sleep(0.01)
            sink.sendall(data)
        sink.shutdown(socket.SHUT_WR)
    except OSError:
        pass
while True:
    client, _ = listener.accept()
    upstream = socket.create_connection(("127.0.0.1", daemon_port))
    threading.Thread(target=pump, args=(client, upstream, True), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client, False), daemon=True).start()
)";

TEST_F(Orvctl, DeleteLooksAgainForAScriptStartedWhileItWorked) {
  const std::string proxy = inst_.dir().write_file("proxy.py", kStartingProxy);
  const auto running_of_late = [&] {
    std::vector<int> pids;
    for (const json& task : orvctl_json({"list"})) {
      if (task["module"] == "late" && task["state"] == "running") pids.push_back(task["pid"]);
    }
    return pids;
  };
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "plain");
    const std::string ran = inst_.dir().str() + "/late-ran";
    std::filesystem::remove(ran);
    inst_.add_module("late", ": > '" + ran + "'\nexec sleep 300\n");
    std::vector<int> before;
    if (force) {
      ASSERT_EQ(orvctl({"start", "late"}).status, 0);
      before = running_of_late();
      ASSERT_TRUE(orv_test::eventually(std::chrono::seconds(20),
                                       [&] { return std::filesystem::exists(ran); }));
      std::filesystem::remove(ran);
    }
    const std::string port_file = inst_.dir().str() + "/proxy-port";
    std::filesystem::remove(port_file);
    const pid_t relay = orv_test::spawn_captured(
        inst_.dir().str(),
        {"/usr/bin/python3", proxy, std::to_string(port_), port_file, ran, ORVCTL_PATH, "-p",
         std::to_string(port_), "-k", inst_.private_key(), "start", "late"},
        inst_.dir().str() + "/proxy.out", inst_.dir().str() + "/proxy.err");
    ASSERT_TRUE(orv_test::eventually(std::chrono::seconds(20),
                                     [&] { return std::filesystem::exists(port_file); }));
    std::vector<std::string> words = {"-p", orv_test::read_file(port_file), "-k",
                                      inst_.private_key(), "delete"};
    if (force) words.push_back("--force");
    words.push_back("late");
    const RunResult deleted = run(words);
    ::kill(relay, SIGTERM);
    orv_test::wait_for_exit(relay, std::chrono::seconds(20));
    EXPECT_FALSE(std::filesystem::exists(inst_.subsystem() + "/late"));
    const std::vector<int> after = running_of_late();
    if (force) {
      EXPECT_EQ(deleted.status, 0) << deleted.err;
      EXPECT_EQ(deleted.out, "OK\n");
      EXPECT_EQ(after, std::vector<int>{});
      for (const int pid : before) EXPECT_TRUE(orv_test::process_gone(pid)) << pid;
    } else {
      ASSERT_EQ(after.size(), 1u) << orv_test::read_file(inst_.dir().str() + "/proxy.err");
      EXPECT_EQ(deleted.status, 1) << deleted.out;
      EXPECT_EQ(deleted.err,
                "orvctl: the module late is deleted, but scripts of it started meanwhile "
                "still run (pid " +
                    std::to_string(after[0]) + "): kill them with orvctl kill PID\n");
      EXPECT_EQ(orvctl({"kill", std::to_string(after[0])}).status, 0);
    }
  }
}

TEST_F(Orvctl, KillOfAPidTheDaemonDoesNotListIsRefusedWithoutSendingIt) {
  ASSERT_EQ(orvctl({"start", "job"}).status, 0);
  const int pid = orvctl_json({"list"})[0]["pid"];
  // The job is the only script started, so a pid 100000 higher is on no list of this daemon.
  const std::string other = std::to_string(pid + 100000);

  const RunResult refused = orvctl({"kill", other});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(contains(refused.err, "no started script has pid " + other)) << refused.err;
  // The kill route answers OK for a pid no task has, as routes_test.cpp checks, so the 404 is not
  // that route's answer.
  const json answer = orvctl_json({"kill", other}, 1);
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["status"], 404);
  EXPECT_FALSE(orv_test::process_gone(pid));
  EXPECT_EQ(orvctl_json({"list"}).size(), 1u);
}

// Scripts that exit at once stay listed until forgotten; a running one is
// never forgotten, whatever the command.
TEST_F(Orvctl, ForgetAndPruneTakeOnlyEndedScriptsOffTheList) {
  inst_.add_module("quick", "exit 0\n");
  // Three scripts that end at once: one to forget with text output, one to forget with JSON
  // output, and one left for prune. The job is there to be refused and to survive.
  for (const char* module : {"quick", "quick", "quick", "job"}) {
    ASSERT_EQ(orvctl({"start", module}).status, 0) << module;
  }
  std::vector<int> ended;
  int running = 0;
  ASSERT_TRUE(orv_test::eventually(std::chrono::seconds(30), [&] {
    // Each poll starts from an empty vector. Without this, a poll that sees one ended script and a
    // later one that sees two would add up to 3 while one script was still running.
    ended.clear();
    for (const json& task : orvctl_json({"list"})) {
      if (task["state"] == "exited") ended.push_back(task["pid"]);
      if (task["state"] == "running") running = task["pid"];
    }
    return ended.size() == 3u;
  }));
  const std::string running_pid = std::to_string(running);
  const std::string unknown_pid = std::to_string(running + 100000);

  const RunResult refused = orvctl({"forget", running_pid});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(contains(refused.err, "pid " + running_pid + " is still running")) << refused.err;
  EXPECT_TRUE(contains(refused.err, "orvctl kill " + running_pid)) << refused.err;
  // A running script gives 409, which sets it apart from an unknown pid. The text form also names
  // the kill command that would end it.
  EXPECT_EQ(orvctl_json({"forget", running_pid}, 1)["status"], 409);
  const RunResult unknown = orvctl({"forget", unknown_pid});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(contains(unknown.err, "no started script has pid " + unknown_pid)) << unknown.err;
  // Three ended and one running: none of the refused calls took anything off the list.
  EXPECT_EQ(orvctl_json({"list"}).size(), 4u);

  const RunResult forgot = orvctl({"forget", std::to_string(ended[0])});
  EXPECT_EQ(forgot.status, 0) << forgot.err;
  EXPECT_EQ(forgot.out, "removed 1\n");
  EXPECT_EQ(orvctl_json({"forget", std::to_string(ended[1])}),
            json({{"ok", true}, {"removed", 1}}));
  // They ended moments ago, by the daemon's clock.
  EXPECT_EQ(orvctl({"prune", "--ended-before", "1h"}).out, "removed 0\n");
  // Without an age limit prune takes ended[2], the one record both forget calls left. The count of
  // 1 also confirms that the prune with a limit of one hour had spared it.
  EXPECT_EQ(orvctl_json({"prune"}), json({{"ok", true}, {"removed", 1}}));
  EXPECT_EQ(orvctl({"prune"}).out, "removed 0\n");
  const json left = orvctl_json({"list"});
  ASSERT_EQ(left.size(), 1u) << left;
  EXPECT_EQ(left[0]["pid"], running);
  EXPECT_FALSE(orv_test::process_gone(running));

  // Several daemons (here the same one twice): one result each.
  const json both = orvctl_json({"-H", label(), "-H", label(), "prune", "--ended-before", "1d12h"});
  // With more than one target the JSON is an array with one object per target, naming the daemon
  // beside its result. Nothing ended is left to remove, so both counts are 0; the limit 1d12h
  // shows that units can be combined.
  EXPECT_EQ(both, json({{{"daemon", label()}, {"result", {{"ok", true}, {"removed", 0}}}},
                        {{"daemon", label()}, {"result", {{"ok", true}, {"removed", 0}}}}}));
}

TEST_F(Orvctl, UnreachableDaemonAndBadUsageExitWithTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"start"},        // missing module
      {"kill", "abc"},  // not a pid
      {"forget"},       // missing pid
      {"prune", "--ended-before", "1 hour"},
      {"prune", "--ended-before", "-1h"},
      {"frobnicate"},              // no such command
      {},                          // no command
      {"-H", "host:0", "list"},    // bad port
      {"--timeout", "0", "list"},  // bad timeout
      {"--hosts", "/nonexistent/hosts", "list"},
      {"--ssh-command", "ssh 'open", "--ssh", "h", "list"},
      {"-H", label(), "-H", label(), "forget", "1"},  // a pid is one host's
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(words.empty() ? "(none)" : words[0]);
    const RunResult result = orvctl(words);
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(result.err.starts_with("orvctl: ")) << result.err;
  }
  EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
  daemon_.reset();
  const RunResult unreachable = orvctl({"list"});
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_EQ(unreachable.out, "");
  EXPECT_TRUE(contains(unreachable.err, "cannot reach orvd at " + label())) << unreachable.err;
  EXPECT_EQ(std::count(unreachable.err.begin(), unreachable.err.end(), '\n'), 1) << unreachable.err;
  const RunResult json_unreachable = orvctl({"--json", "list"});
  EXPECT_EQ(json_unreachable.status, 2);
  EXPECT_EQ(json_unreachable.out, "");
}

TEST_F(Orvctl, KeyFileProblemsAreOneMessageAndExitTwo) {
  const std::string loose =
      inst_.dir().write_file("loose.pem", orv_test::read_file(inst_.private_key()));
  ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
  orv_test::TempDir other;
  ASSERT_EQ(orv_test::run_orvd(other.str(), {"-g"}).status, 0);
  const std::string wrong = other.str() + "/private_key.pem";
  const std::string garbage = inst_.dir().write_file("garbage.pem", "not a key\n");
  ASSERT_EQ(chmod(garbage.c_str(), 0600), 0);
  const std::string group_readable =
      inst_.dir().write_file("group.pem", orv_test::read_file(inst_.private_key()));
  ASSERT_EQ(chmod(group_readable.c_str(), 0640), 0);
  // Never read to their end: they have none, or none a key has.
  const std::string fifo = inst_.dir().str() + "/fifo.pem";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = inst_.dir().write_file("huge.pem", std::string(65 * 1024, 'A'));
  ASSERT_EQ(chmod(huge.c_str(), 0600), 0);

  const struct {
    std::string key;
    std::vector<std::string> message_parts;
  } cases[] = {
      {loose, {loose, "accessible by its group and others", "chmod 600"}},
      {group_readable, {"0640", "must not be accessible by its group;", "chmod 600"}},
      {inst_.public_key(),
       {inst_.public_key(), "is a public key", "orvctl needs the private key of the pair"}},
      {wrong,
       {label(), wrong, "does not match the public key the daemon was started with (`orvd -k`)"}},
      {inst_.dir().str() + "/missing.pem", {"missing.pem", "-k"}},
      {garbage, {garbage}},
      {"/dev/zero", {"/dev/zero is not a regular file"}},
      {fifo, {fifo + " is not a regular file"}},
      {inst_.dir().str(), {" is not a regular file"}},
      {huge, {huge + " has 66560 bytes, more than a key file ever holds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const RunResult result = run({"-p", std::to_string(port_), "-k", c.key, "list"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    for (const std::string& part : c.message_parts) {
      EXPECT_TRUE(contains(result.err, part)) << result.err;
    }
  }
}

TEST_F(Orvctl, KeyPathComesFromTheEnvironmentByDefault) {
  // env sets the variable for this one child and leaves the test process's environment alone. No
  // -k is passed, so the variable is what names the key.
  const RunResult result =
      orv_test::run_program(inst_.dir().str(), {"env", "ORVCTL_KEY=" + inst_.private_key(),
                                                ORVCTL_PATH, "-p", std::to_string(port_), "list"});
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(Orvctl, ThreeDaemonsWithOneDownAreReportedPerDaemon) {
  orv_test::Installation second_inst;
  const int second_port = orv_test::free_port();
  Daemon second(second_inst.dir().str(), second_inst.service_args(second_port));
  ASSERT_TRUE(second.wait_listening(second_port)) << second.err();
  const int down_port = orv_test::free_port();
  const std::string second_label = "127.0.0.1:" + std::to_string(second_port);
  const std::string down_label = "127.0.0.1:" + std::to_string(down_port);
  const std::string hosts =
      inst_.dir().write_file("hosts", "# fleet\n" + second_label + "\n\n" + down_label + "\n");
  // Every installation shares the test program's key pair.
  const std::vector<std::string> targets = {"-H", label(), "--hosts", hosts};

  const json answers = orvctl_json(
      [&] {
        auto words = targets;
        words.push_back("list");
        return words;
      }(),
      2);
  ASSERT_EQ(answers.size(), 3u) << answers;
  EXPECT_EQ(answers[0], json({{"daemon", label()}, {"result", json::array()}}));
  EXPECT_EQ(answers[1], json({{"daemon", second_label}, {"result", json::array()}}));
  EXPECT_EQ(answers[2]["daemon"], down_label);
  EXPECT_TRUE(contains(answers[2]["error"], "cannot reach orvd at " + down_label)) << answers[2];

  auto words = targets;
  words.push_back("list");
  const RunResult text = orvctl(words);
  EXPECT_EQ(text.status, 2);
  // Each section is printed as soon as its daemon is done, in whatever order
  // they finish, separated by blank lines.
  std::vector<std::string> sections;
  for (std::size_t at = 0; at < text.out.size();) {
    const std::size_t end = text.out.find("\n\n", at);
    sections.push_back(text.out.substr(at, end == std::string::npos ? end : end + 1 - at));
    at = end == std::string::npos ? text.out.size() : end + 2;
  }
  std::sort(sections.begin(), sections.end());
  // The unreachable one's section holds its error.
  const std::string down_heading = "==> " + down_label + " <==\norvctl: cannot reach orvd at ";
  for (std::string& section : sections) {
    if (section.starts_with(down_heading)) section = down_heading;
  }
  std::vector<std::string> expected = {
      "==> " + label() + " <==\nPID  MODULE  STATE  SINCE  COMMAND\n",
      "==> " + second_label + " <==\nPID  MODULE  STATE  SINCE  COMMAND\n", down_heading};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sections, expected) << text.out;
  EXPECT_TRUE(text.err.ends_with("orvctl: 3 daemons: 2 done, 0 refused, 1 unreachable\n"))
      << text.err;

  // A refusal without an unreachable daemon exits 1; all done exits 0.
  const RunResult created =
      run({"-k", inst_.private_key(), "-H", label(), "-H", second_label, "create", "web"});
  EXPECT_EQ(created.status, 0) << created.err;
  ASSERT_EQ(orv_test::run_program(inst_.dir().str(), {"rm", "-r", second_inst.subsystem() + "/web"})
                .status,
            0);
  const RunResult again = run(
      {"-k", inst_.private_key(), "-H", label(), "-H", second_label, "--json", "create", "web"});
  EXPECT_EQ(again.status, 1) << again.err;
  const json again_json = json::parse(again.out);
  EXPECT_EQ(again_json[0]["result"]["ok"], false);
  EXPECT_EQ(again_json[1]["result"], json({{"ok", true}}));
  EXPECT_EQ(second.stop(SIGTERM), 0) << second.err();
}

TEST_F(Orvctl, PrintsADaemonsSectionWithoutWaitingForASlowerOne) {
  // Accepts connections but never answers: orvctl waits for it until --timeout.
  const orv_test::OccupiedPort silent;
  const std::string silent_label = "127.0.0.1:" + std::to_string(silent.port());
  const orv_test::TempDir output;
  const std::string out_path = output.str() + "/out";
  // The silent target comes first and has a timeout of 60 seconds. A program that served its
  // targets in turn would print nothing about the healthy daemon within the 30 seconds allowed
  // below.
  const pid_t pid =
      orv_test::spawn_captured(inst_.dir().str(),
                               {ORVCTL_PATH, "-k", inst_.private_key(), "-H", silent_label, "-H",
                                label(), "--timeout", "60", "list"},
                               out_path, output.str() + "/err");
  const std::string healthy = "==> " + label() + " <==\nPID  MODULE  STATE  SINCE  COMMAND\n";
  const bool printed = orv_test::eventually(
      std::chrono::seconds(30), [&] { return orv_test::read_file(out_path) == healthy; });
  // With WNOHANG, waitpid returns 0 while the child is still running. This has to be sampled
  // before the SIGKILL, or it would say nothing about whether orvctl was still waiting for the
  // silent daemon.
  const bool still_running = waitpid(pid, nullptr, WNOHANG) == 0;
  kill(pid, SIGKILL);
  // Collects the killed child so that no zombie is left behind.
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(printed) << orv_test::read_file(out_path);
  EXPECT_TRUE(still_running);
}

TEST(OrvctlBytes, TextThatIsNotUtf8IsValidJsonAndRawInTables) {
  // A subsystem directory named in Latin-1: every command line the daemon
  // reports holds the byte 0xE9.
  orv_test::Installation inst;
  inst.add_module("job", "exec sleep 300\n");
  const std::string raw = inst.dir().str() +
                          "/su\xe9"
                          "b";
  const std::string replaced = inst.dir().str() +
                               "/su\xef\xbf\xbd"
                               "b";
  std::filesystem::rename(inst.subsystem(), raw);
  const int port = orv_test::free_port();
  std::vector<std::string> args = inst.service_args(port);
  *(std::find(args.begin(), args.end(), "-s") + 1) = raw;
  Daemon daemon(inst.dir().str(), args);
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.err();
  const std::string label = "127.0.0.1:" + std::to_string(port);
  const auto orvctl = [&](std::vector<std::string> words) {
    words.insert(words.begin(),
                 {ORVCTL_PATH, "-k", inst.private_key(), "-p", std::to_string(port)});
    return orv_test::run_program(inst.dir().str(), words);
  };
  ASSERT_EQ(orvctl({"start", "job"}).status, 0);

  const RunResult listed = orvctl({"--json", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_TRUE(json::accept(listed.out)) << listed.out;
  const json scripts = json::parse(listed.out);
  ASSERT_EQ(scripts.size(), 1u) << scripts;
  EXPECT_EQ(scripts[0]["command"], "bash " + replaced + "/job/_run.sh 1>[orvd] 2>[orvd]");
  EXPECT_EQ(scripts[0]["module"], "job");
  // The tables read the status route, which is JSON as well: the same
  // replacement, and no abort.
  const RunResult table = orvctl({"list"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(contains(table.out, "bash " + replaced + "/job/_run.sh 1>[orvd] 2>[orvd]\n"))
      << table.out;

  const RunResult procs = orvctl({"--json", "procs"});
  ASSERT_EQ(procs.status, 0) << procs.err;
  ASSERT_TRUE(json::accept(procs.out)) << procs.out;
  const json processes = json::parse(procs.out);
  ASSERT_FALSE(processes.empty());
  EXPECT_EQ(processes[0]["command"], replaced + "/_init/_run.sh");
  EXPECT_TRUE(contains(orvctl({"procs"}).out, replaced + "/_init/_run.sh\n"));

  // Several targets: the array, with the same replacement.
  const RunResult both = orvctl({"-H", label, "-H", label, "--json", "list"});
  ASSERT_EQ(both.status, 0) << both.err;
  ASSERT_TRUE(json::accept(both.out)) << both.out;
  EXPECT_EQ(json::parse(both.out)[1]["result"], scripts);

  EXPECT_EQ(orvctl({"kill", std::to_string(scripts[0]["pid"].get<int>())}).status, 0);
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

TEST(OrvctlProgram, PrintsItsVersionAndEveryOptionInItsHelp) {
  const RunResult version = orv_test::run_program("/", {ORVCTL_PATH, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "orvctl 0.2.0\n");
  const RunResult help = orv_test::run_program("/", {ORVCTL_PATH, "--help"});
  EXPECT_EQ(help.status, 0);
  // The list covers environment variables and command names as well as options. Neither call needs
  // a key or a daemon.
  for (const char* option : {"--help",
                             "--version",
                             "--addr",
                             "--port",
                             "--host",
                             "--hosts",
                             "--ssh",
                             "--ssh-command",
                             "--key",
                             "--timeout",
                             "--connect-timeout",
                             "--json",
                             "ORVCTL_KEY",
                             "ORVCTL_SSH_COMMAND",
                             "start",
                             "kill",
                             "list",
                             "procs",
                             "clear",
                             "forget",
                             "prune",
                             "--ended-before",
                             "create",
                             "delete"}) {
    EXPECT_TRUE(contains(help.out, option)) << option;
  }
  // The help is captured rather than shown on a terminal, so it must hold no escape sequences.
  EXPECT_EQ(help.out.find('\x1b'), std::string::npos);
}

}  // namespace
