// The status route (this implementation's addition to the protocol) and
// orvctl's use of it, against the real daemon and against a stand-in daemon
// without the route.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/aes_cbc.h"
#include "crypto/crypto_basic.h"
#include "crypto/public_key.h"
#include "ctl/commands.h"
#include "ctl/daemon_session.h"
#include "support/bounded.h"
#include "support/program.h"
#include "support/served.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using orv_test::RunResult;
using Clock = std::chrono::system_clock;

// Turns a timestamp such as "2024-03-05T06:07:08.009Z" into a time point that tests can order. The
// text must give seven numbers and be exactly 24 characters long. The scan already counts seven
// before it reaches the closing Z, so the length check is what notices a missing Z or a shortened
// fraction. Both are expectations, so a bad text fails the test but still returns a value.
Clock::time_point utc(const json& text) {
  std::tm parts{};
  int millis = 0;
  const std::string s = text.get<std::string>();
  EXPECT_EQ(std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                        &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &millis),
            7)
      << s;
  EXPECT_EQ(s.size(), 24u) << s;
  // struct tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone and shift the
  // result against Clock::now(). It works in whole seconds, so the milliseconds are added
  // afterwards.
  return Clock::from_time_t(timegm(&parts)) + std::chrono::milliseconds(millis);
}

using orv_test::contains;

// An orvctl session with the daemon on `port`, as the console opens one.
std::unique_ptr<vesk::ctl::DaemonSession> session_with(int port, const std::string& key) {
  vesk::ctl::SessionSettings settings;
  settings.private_key = vesk::ctl::load_operator_key(key);
  return std::make_unique<vesk::ctl::DaemonSession>(
      vesk::ctl::parse_host("127.0.0.1:" + std::to_string(port)), settings);
}

// Accepts lower-case digits only. An empty string passes too, so callers need another check to
// show that there is any text.
bool is_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each test gets its own installation, daemon and client. The members are built before the
// constructor's body runs, so the two modules are added once served_ already exists.
class Status : public testing::Test {
 protected:
  Status() {
    // A status other than 0 or 1 shows that the script's own code is reported, not a general
    // success or failure.
    inst_.add_module("three", "exit 3\n");
    // With exec, sleep takes the place of the script's shell, so a signal to that process ends the
    // sleep itself and leaves no child behind.
    inst_.add_module("sleeper", "exec sleep 300\n");
  }
  void TearDown() override {
    // A kept-alive connection would hold a request thread past the daemon's
    // grace, ending it without joining its threads.
    client_.reset();
    EXPECT_TRUE(served_.stop_cleanly());
  }

  // The body is parsed as it comes from the client's status(), whereas fetch_plain() hands back
  // the sealed text. A body that isn't JSON throws, which fails the test.
  json status() {
    const auto answer = client_->status();
    EXPECT_EQ(answer.status, 200);
    return json::parse(answer.body);
  }
  // The status once `done` holds for it; fails the test after ten seconds.
  json status_when(const std::function<bool(const json&)>& done) {
    // Declared outside the lambda so that the last reading outlives the polling: it is printed on
    // a timeout and returned either way. After a timeout the caller therefore gets a document for
    // which `done` doesn't hold.
    json doc;
    EXPECT_TRUE(orv_test::eventually(std::chrono::seconds(10), [&] {
      doc = status();
      return done(doc);
    })) << doc.dump(2);
    return doc;
  }
  // Runs the real orvctl program with the port and key options first, so `words` may begin with
  // further options, such as --json, before the command.
  RunResult orvctl(const std::vector<std::string>& words) const {
    std::vector<std::string> argv = {ORVCTL_PATH, "-p", std::to_string(served_.port()), "-k",
                                     inst_.private_key()};
    argv.insert(argv.end(), words.begin(), words.end());
    return orv_test::run_program(inst_.dir().str(), argv);
  }

  // The order of these three members matters: served_ is built from inst_ and client_ from
  // served_, and they are destroyed in reverse.
  orv_test::Installation inst_;
  orv_test::Served served_{inst_};
  std::unique_ptr<vesk::client::OrvClient> client_ = served_.client();
};

TEST_F(Status, AnswerIsSealedWithTheSessionKey) {
  const auto sealed = client_->fetch_plain("/api/v1/status");
  EXPECT_EQ(sealed.status, 200);
  EXPECT_TRUE(is_hex(sealed.body)) << sealed.body;
  // An AES block is 16 bytes, or 32 hex digits, so sealed text is a whole number of 32-digit
  // groups.
  EXPECT_EQ(sealed.body.size() % 32, 0u);
  EXPECT_EQ(sealed.body.find("daemon"), std::string::npos);
  const json doc = json::parse(client_->session().decrypt(sealed.body));

  const json& daemon = doc["daemon"];
  EXPECT_TRUE(
      std::regex_match(daemon["version"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")))
      << daemon;
  EXPECT_EQ(daemon["pid"], served_.daemon().pid());
  EXPECT_EQ(daemon["address"], "http://127.0.0.1:" + std::to_string(served_.port()));
  EXPECT_EQ(daemon["subsystem"], inst_.subsystem());
  EXPECT_LE(utc(daemon["started"]), utc(daemon["now"]));
  // This test starts nothing, and the start-up script is listed under "startup", so the task list
  // is an empty array, not null or absent.
  EXPECT_EQ(doc["tasks"], json::array());
  // Read-only: no other method reaches it.
  const int posted = client_->post_plain("/api/v1/status", "").status;
  EXPECT_TRUE(posted == 404 || posted == 405) << posted;
}

TEST_F(Status, ReportsRunningExitedAndSignalledScriptsWithinTheReapersDelay) {
  // The order of the starts fixes the indexes used below: 0 exits by itself, 1 is killed and 2
  // keeps running.
  ASSERT_EQ(client_->start("three").body, "OK");
  ASSERT_EQ(client_->start("sleeper").body, "OK");
  ASSERT_EQ(client_->start("sleeper").body, "OK");
  const json first = status();
  ASSERT_EQ(first["tasks"].size(), 3u) << first;
  const int victim = first["tasks"][1]["pid"];
  // Taken before the signal is sent, so the end that the daemon records can't truly be earlier.
  const Clock::time_point killed_at = Clock::now();
  ASSERT_EQ(::kill(victim, SIGTERM), 0);

  // The two ends may be noticed in either order, so the wait covers both before any field is
  // checked.
  const json doc = status_when([](const json& d) {
    return d["tasks"][0]["state"] == "exited" && d["tasks"][1]["state"] == "exited";
  });
  const json& tasks = doc["tasks"];
  const json& exited = tasks[0];
  EXPECT_EQ(exited["module"], "three");
  EXPECT_EQ(exited["command"], orv_test::task_command(inst_.subsystem() + "/three/_run.sh"));
  EXPECT_EQ(exited["exit_status"], 3);
  // A finished script carries either exit_status or signal, and the other key is left out, not set
  // to null.
  EXPECT_FALSE(exited.contains("signal"));
  EXPECT_LE(utc(exited["started"]), utc(exited["ended"]));

  const json& signalled = tasks[1];
  EXPECT_EQ(signalled["pid"], victim);
  EXPECT_EQ(signalled["signal"], SIGTERM);
  EXPECT_FALSE(signalled.contains("exit_status"));
  // The reaper notes an end as soon as SIGCHLD wakes it; the bound leaves
  // room for a loaded machine.
  EXPECT_GE(utc(signalled["ended"]), killed_at - std::chrono::milliseconds(5));
  EXPECT_LE(utc(signalled["ended"]), killed_at + std::chrono::seconds(3));

  const json& running = tasks[2];
  EXPECT_EQ(running["state"], "running");
  // While a script runs, "ended" is present and null, but the two result keys are absent.
  EXPECT_EQ(running["ended"], nullptr);
  EXPECT_FALSE(running.contains("exit_status") || running.contains("signal"));

  // Same tasks, same order, same texts as list_mods, which is unchanged.
  const auto listed = orv_test::parse_task_list(client_->list_mods().body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tasks[i]["pid"], (*listed)[i].pid);
    EXPECT_EQ(tasks[i]["command"], (*listed)[i].command);
  }
  // The start-up script (exit 0) is reported like the tasks.
  const json startup = status_when([](const json& d) {
    // The size is tested first because indexing a const json array past its end is undefined.
    return d["startup"].size() == 1 && d["startup"][0]["state"] == "exited";
  })["startup"];
  EXPECT_EQ(startup[0]["module"], "_init");
  // The start-up command is the bare script path, while a task's command is the path passed
  // through task_command().
  EXPECT_EQ(startup[0]["command"], inst_.subsystem() + "/_init/_run.sh");
  EXPECT_EQ(startup[0]["exit_status"], 0);
}

TEST_F(Status, OrvctlShowsStateAndSinceAndTheDaemon) {
  ASSERT_EQ(client_->start("three").body, "OK");
  ASSERT_EQ(client_->start("sleeper").body, "OK");
  const int victim = status()["tasks"][1]["pid"];
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  // The returned document isn't needed. The wait makes sure that both ends are recorded before
  // orvctl runs, since its output is read only once.
  status_when([](const json& d) {
    return d["tasks"][0]["state"] == "exited" && d["tasks"][1]["state"] == "exited";
  });

  const RunResult table = orvctl({"list"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(std::regex_search(table.out, std::regex(R"(^PID +MODULE +STATE +SINCE +COMMAND\n)")))
      << table.out;
  // The leading newline ties the match to the start of a row, and " +" leaves the column widths
  // open.
  EXPECT_TRUE(std::regex_search(table.out, std::regex(R"(\n\d+ +three +exited 3 +\d+s +bash )")))
      << table.out;
  EXPECT_TRUE(std::regex_search(table.out, std::regex("\n" + std::to_string(victim) +
                                                      R"( +sleeper +killed by 9 +\d+s +bash )")))
      << table.out;

  const json listed = json::parse(orvctl({"--json", "list"}).out);
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["state"], "exited");
  EXPECT_EQ(listed[0]["exit_status"], 3);
  // Here orvctl gives a null signal for a script that exited by itself, where the route leaves the
  // key out.
  EXPECT_EQ(listed[0]["signal"], nullptr);
  EXPECT_EQ(listed[1]["signal"], 9);
  EXPECT_TRUE(listed[1]["ended"].is_string());

  const RunResult summary = orvctl({"status"});
  EXPECT_EQ(summary.status, 0) << summary.err;
  EXPECT_TRUE(summary.out.starts_with("version    ")) << summary.out;
  // The killed sleeper counts as exited, which with "three" makes 2. The start-up script isn't
  // counted, or the total would be 3.
  EXPECT_TRUE(contains(summary.out, "scripts    0 running, 2 exited\n")) << summary.out;
  const json summary_json = json::parse(orvctl({"--json", "status"}).out);
  EXPECT_EQ(summary_json["pid"], served_.daemon().pid());
  EXPECT_EQ(summary_json["tasks"], json({{"running", 0}, {"exited", 2}}));
}

// The console's refresh: one reading of the status route gives what list,
// procs and status give one by one.
TEST_F(Status, OverviewReadsWhatTheThreeCommandsRead) {
  ASSERT_EQ(client_->start("sleeper").body, "OK");
  const auto session = session_with(served_.port(), inst_.private_key());
  const vesk::ctl::Overview overview = vesk::ctl::overview_command(*session);
  // The sleeper runs for 300 seconds, so its entry stays the same between the two readings.
  EXPECT_EQ(overview.list.json, vesk::ctl::list_command(*session).json);
  EXPECT_EQ(overview.procs.json, vesk::ctl::procs_command(*session).json);
  const vesk::ctl::CommandResult status = vesk::ctl::status_command(*session);
  EXPECT_EQ(overview.status.verdict, vesk::ctl::Verdict::kDone);
  // Single fields are compared, not the whole object, because the two readings are taken at
  // different moments.
  EXPECT_EQ(overview.status.json["pid"], status.json["pid"]);
  EXPECT_EQ(overview.status.json["tasks"], status.json["tasks"]);
  // Shows that the comparison above wasn't between two empty lists, and makes index 0 valid.
  ASSERT_EQ(overview.list.json.size(), 1u);
  EXPECT_EQ(overview.list.json[0]["state"], "running");
}

// A daemon of the protocol without the status route: the two key hand-outs,
// list_mods and get_list sealed under a fixed session key, and 404 for the
// rest (the library's own answer). With `status`, an older orvd's: that
// document, sealed, at the status route.
class StandIn {
 public:
  explicit StandIn(const orv_test::Installation& inst, std::string status = {}) {
    cipher_.key = vesk::Bytes(32, 0x11);
    cipher_.iv = vesk::Bytes(16, 0x22);
    const vesk::MyRSA::Public_Key key(vesk::MyRSA::Public_Key::load(inst.public_key()));
    const std::string key_hex = key.Encrypt(vesk::Crypto_Basic::bytes_to_hex(cipher_.key));
    const std::string iv_hex = key.Encrypt(vesk::Crypto_Basic::bytes_to_hex(cipher_.iv));
    svr_.Get("/api/v1/get_key",
             [=](const auto&, auto& res) { res.set_content(key_hex, "text/plain"); });
    svr_.Get("/api/v1/get_iv",
             [=](const auto&, auto& res) { res.set_content(iv_hex, "text/plain"); });
    svr_.Get("/api/v1/list_mods", [this](const auto&, auto& res) {
      res.set_content(cipher_.encrypt("7 bash /srv/sub/m/_run.sh 1>/dev/null\n"), "text/plain");
    });
    svr_.Get("/api/v1/get_list", [this](const auto&, auto& res) {
      res.set_content(cipher_.encrypt("5\tAlive\t/srv/sub/_init/_run.sh"), "text/plain");
    });
    // The library's own answer, counted.
    svr_.Get("/api/v1/status", [this, status](const auto&, auto& res) {
      ++status_requests_;
      if (status.empty()) {
        res.status = 404;
      } else {
        res.set_content(cipher_.encrypt(status), "text/plain");
      }
    });
    // Counted, never to be asked on a guess (a start too).
    svr_.Post("/api/v1/kill", [this](const auto&, auto& res) {
      ++acting_requests_;
      res.status = 404;
    });
    svr_.Post("/api/v1/start", [this](const auto&, auto& res) {
      ++acting_requests_;
      res.status = 404;
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until
    // the thread accepts them.
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
  }
  ~StandIn() {
    // A stop before the thread runs the server would be lost.
    orv_test::eventually(std::chrono::seconds(5), [this] { return svr_.is_running(); });
    svr_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int status_requests() const { return status_requests_; }
  int acting_requests() const { return acting_requests_; }

 private:
  std::atomic<int> status_requests_{0};
  std::atomic<int> acting_requests_{0};
  vesk::AES_CBC cipher_;
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
};

TEST(StatusFallback, OrvctlShowsTodaysOutputWhenTheDaemonHasNoStatusRoute) {
  const orv_test::Installation inst;
  const StandIn daemon(inst);
  const auto orvctl = [&](std::vector<std::string> words) {
    words.insert(words.begin(),
                 {ORVCTL_PATH, "-p", std::to_string(daemon.port()), "-k", inst.private_key()});
    return orv_test::run_program(inst.dir().str(), words);
  };
  const struct {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"list"}, "PID  MODULE  COMMAND\n7    m       bash /srv/sub/m/_run.sh 1>/dev/null\n"},
      {{"procs"}, "PID  STATE  COMMAND\n5    Alive  /srv/sub/_init/_run.sh\n"},
      {{"--json", "list"},
       json::parse(
           R"([{"pid": 7, "module": "m", "command": "bash /srv/sub/m/_run.sh 1>/dev/null"}])")
               .dump(2) +
           "\n"},
      {{"--json", "procs"},
       json::parse(R"([{"pid": 5, "state": "Alive", "command": "/srv/sub/_init/_run.sh"}])")
               .dump(2) +
           "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    const RunResult result = orvctl(c.words);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
  const RunResult status = orvctl({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_TRUE(contains(status.err, "no status route")) << status.err;
  const json refused = json::parse(orvctl({"--json", "status"}).out);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["status"], 404);
  // Nothing tells whether pid 7 still runs or has left its pid to another
  // process: a delete names it, and --force kills nothing on a guess.
  for (const bool force : {false, true}) {
    const RunResult deleted = force ? orvctl({"delete", "--force", "m"}) : orvctl({"delete", "m"});
    EXPECT_EQ(deleted.status, 1);
    EXPECT_TRUE(contains(deleted.err,
                         "the module m has listed scripts (pid 7) and this daemon "
                         "does not say which still run; nothing deleted"))
        << deleted.err;
  }
  // Such a daemon would start the script once and never again.
  for (const auto& words : {std::vector<std::string>{"start", "--restart=always", "m"},
                            std::vector<std::string>{"kill", "--chain", "1"}}) {
    const RunResult refused = orvctl(words);
    EXPECT_EQ(refused.status, 1) << words[0];
    EXPECT_TRUE(contains(refused.err, "this daemon does not restart scripts")) << refused.err;
  }
  EXPECT_EQ(daemon.acting_requests(), 0);
}

// An orvd from before chains of restarts: a status without "chains".
TEST(StatusFallback, ADaemonWithoutChainsIsNotAskedToRestartAndDeleteReadsItsStatus) {
  const orv_test::Installation inst;
  const StandIn daemon(inst, R"({"daemon": {"version": "0.1.0", "pid": 1,
      "started": "2026-12-14T17:00:00.000Z", "now": "2026-12-14T17:00:01.000Z",
      "address": "a", "subsystem": "s"}, "tasks": [], "startup": []})");
  const auto orvctl = [&](std::vector<std::string> words) {
    words.insert(words.begin(),
                 {ORVCTL_PATH, "-p", std::to_string(daemon.port()), "-k", inst.private_key()});
    return orv_test::run_program(inst.dir().str(), words);
  };
  const RunResult started = orvctl({"start", "--restart=on-failure", "m"});
  EXPECT_EQ(started.status, 1);
  EXPECT_TRUE(contains(started.err, "this daemon does not restart scripts")) << started.err;
  EXPECT_EQ(daemon.acting_requests(), 0);
  // Nothing of the module runs: the deletion is asked (and refused here).
  const RunResult deleted = orvctl({"delete", "m"});
  EXPECT_EQ(deleted.status, 1) << deleted.err;
}

TEST(StatusFallback, OverviewAsksForTheMissingRouteOnce) {
  const orv_test::Installation inst;
  const StandIn daemon(inst);
  const auto session = session_with(daemon.port(), inst.private_key());
  const vesk::ctl::Overview overview = vesk::ctl::overview_command(*session);
  // Checked before the single commands below run, so that the count covers the overview alone.
  EXPECT_EQ(daemon.status_requests(), 1);
  EXPECT_EQ(overview.list.json, vesk::ctl::list_command(*session).json);
  EXPECT_EQ(overview.procs.json, vesk::ctl::procs_command(*session).json);
  // Each part has its own verdict: status is refused while list and procs still hold their
  // fallback results.
  EXPECT_EQ(overview.status.verdict, vesk::ctl::Verdict::kRefused);
  EXPECT_EQ(overview.status.json["status"], 404);
}

}  // namespace
