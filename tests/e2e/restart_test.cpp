// Chains of restarts against the real daemon: the start route's "restart"
// member, the kill route's "chain" member (this implementation's additions
// to the protocol), and what the status document shows of a chain.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/status_output.h"
#include "support/bounded.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/served.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using orv_test::contains;
using Answer = vesk::client::OrvClient::Answer;
using vesk::client::OrvClient;
using namespace std::chrono_literals;

class Restart : public testing::Test {
 protected:
  void TearDown() override {
    client_.reset();
    if (!stopped_) {
      EXPECT_TRUE(served_.stop_cleanly());
    }
  }

  Answer start(const std::string& module, const json& restart) {
    return client_->start(module, OrvClient::Output::kDiscard, restart);
  }
  json status() {
    const Answer answer = client_->status();
    EXPECT_EQ(answer.status, 200);
    return json::parse(answer.body);
  }
  // The only chain, once `done` holds for it.
  json chain_when(const std::function<bool(const json&)>& done) {
    json chain;
    EXPECT_TRUE(orv_test::eventually(20s, [&] {
      const json chains = status()["chains"];
      if (chains.size() != 1) return false;
      chain = chains[0];
      return done(chain);
    })) << chain.dump();
    return chain;
  }
  static std::function<bool(const json&)> in_state(const std::string& state) {
    return [state](const json& chain) { return chain["state"] == state; };
  }
  static std::vector<std::chrono::system_clock::time_point> starts_of(const json& tasks) {
    std::vector<std::chrono::system_clock::time_point> starts;
    for (const json& task : tasks) {
      starts.push_back(*vesk::ctl::parse_utc(task["started"].get<std::string>()));
    }
    return starts;
  }

  orv_test::Installation inst_;
  orv_test::Served served_{inst_};
  std::unique_ptr<OrvClient> client_ = served_.client();
  bool stopped_ = false;
};

// Processes whose command line holds `marker`.
std::vector<pid_t> marked_processes(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& process : orv_test::all_processes()) {
    const std::string cmdline =
        orv_test::read_file("/proc/" + std::to_string(process.pid) + "/cmdline");
    if (process.state != 'Z' && contains(cmdline, marker)) found.push_back(process.pid);
  }
  return found;
}

TEST_F(Restart, BacksOffDoublingAndGivesUpVisiblyAtTheStartLimit) {
  const std::string script = inst_.add_module("crash", "exit 3\n");
  ASSERT_EQ(start("crash", {{"on", "failure"},
                            {"delay_ms", 100},
                            {"max_delay_ms", 400},
                            {"start_limit", {{"count", 5}, {"interval_ms", 60000}}}})
                .body,
            "OK");
  const json chain = chain_when(in_state("gave-up"));
  EXPECT_EQ(chain["module"], "crash");
  EXPECT_EQ(chain["restarts"], 4);
  EXPECT_EQ(chain["pid"], nullptr);
  EXPECT_EQ(chain["next_start"], nullptr);
  EXPECT_EQ(chain["last_exit"]["exit_status"], 3);
  EXPECT_EQ(chain["policy"], (json{{"on", "failure"},
                                   {"delay_ms", 100},
                                   {"max_delay_ms", 400},
                                   {"start_limit", {{"count", 5}, {"interval_ms", 60000}}}}));

  // Five children, each an ended record of the chain, started 100, 200, 400
  // and 400 ms after the one before ended (times are to the millisecond).
  const json doc = status();
  const json& tasks = doc["tasks"];
  ASSERT_EQ(tasks.size(), 5u) << tasks.dump();
  for (const json& task : tasks) {
    EXPECT_EQ(task["chain"], chain["id"]);
    EXPECT_EQ(task["exit_status"], 3);
    EXPECT_EQ(task["command"], orv_test::task_command(script));
  }
  const auto starts = starts_of(tasks);
  const std::chrono::milliseconds waits[] = {100ms, 200ms, 400ms, 400ms};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto ended = *vesk::ctl::parse_utc(tasks[i]["ended"].get<std::string>());
    EXPECT_GE(starts[i + 1] - ended, waits[i] - 1ms) << i;
    EXPECT_LT(starts[i + 1] - ended, waits[i] + 2s) << i;
  }
  EXPECT_EQ(doc["chain_counters"]["crash"], (json{{"restarts", 4}, {"gave_up", 1}}));
  EXPECT_TRUE(orv_test::eventually(5s, [&] {
    return contains(served_.daemon().out(),
                    "gave up restarting module crash (chain 1, 4 restarts)");
  })) << served_.daemon().out();
  // list_mods lists each child as ever.
  const auto listed = orv_test::parse_task_list(client_->list_mods().body);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 5u);
}

TEST_F(Restart, TheEndThatCountsDependsOnThePolicy) {
  inst_.add_module("ok", "exit 0\n");
  inst_.add_module("killed", "kill -TERM $$\n");
  struct Case {
    const char* module;
    const char* on;
    const char* state;  // of the chain once it no longer runs
  };
  // A signal that no kill of the operator's sent is a failure.
  const Case cases[] = {
      {"ok", "failure", "done"}, {"ok", "always", "gave-up"}, {"killed", "failure", "gave-up"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.module) + " " + c.on);
    ASSERT_EQ(start(c.module, {{"on", c.on},
                               {"delay_ms", 0},
                               {"start_limit", {{"count", 2}, {"interval_ms", 60000}}}})
                  .body,
              "OK");
    const json chain = chain_when(in_state(c.state));
    EXPECT_EQ(chain["restarts"], std::string(c.state) == "done" ? 0 : 1);
    EXPECT_EQ(client_->forget({{"all", true}}).status, 200);
    EXPECT_EQ(status()["chains"], json::array());
  }
}

TEST_F(Restart, TheOperatorsKillEndsTheChainWhileItRunsOrWaits) {
  inst_.add_module("sleeper", "sleep 100\n");
  inst_.add_module("crash", "exit 1\n");
  const json always = {{"on", "always"}, {"delay_ms", 0}, {"start_limit", "none"}};
  const json slow = {{"on", "failure"}, {"delay_ms", 60000}};

  // Its running child's pid: SIGKILL, and no restart follows.
  ASSERT_EQ(start("sleeper", always).body, "OK");
  json chain = chain_when(in_state("running"));
  const int pid = chain["pid"];
  EXPECT_EQ(client_->kill(pid).body, "OK");
  EXPECT_TRUE(orv_test::reaped(pid));
  EXPECT_EQ(status()["chains"], json::array());
  EXPECT_EQ(status()["tasks"], json::array());

  // While it waits: the pid of its latest child, or the chain's id.
  for (const bool by_id : {false, true}) {
    SCOPED_TRACE(by_id ? "by id" : "by pid");
    ASSERT_EQ(start("crash", slow).body, "OK");
    chain = chain_when(in_state("waiting"));
    EXPECT_NE(chain["next_start"], nullptr);
    EXPECT_EQ(chain["delay_ms"], 60000);
    const Answer killed = by_id ? client_->kill_chain(chain["id"].get<std::uint64_t>())
                                : client_->kill(chain["latest"]["pid"].get<int>());
    EXPECT_EQ(killed.body, "OK");
    const json doc = status();
    if (by_id) {
      // The ended child stays listed; its chain with it, stopped.
      ASSERT_EQ(doc["chains"].size(), 1u);
      EXPECT_EQ(doc["chains"][0]["state"], "stopped");
    } else {
      EXPECT_EQ(doc["chains"], json::array());
    }
    EXPECT_EQ(client_->forget({{"all", true}}).status, 200);
  }

  // An earlier child's pid, which a fast loop makes of the pid just read.
  ASSERT_EQ(start("crash", {{"on", "failure"}, {"delay_ms", 1}, {"start_limit", "none"}}).body,
            "OK");
  chain = chain_when([](const json& c) { return c["restarts"] >= 2; });
  EXPECT_EQ(client_->kill(status()["tasks"][0]["pid"].get<int>()).body, "OK");
  EXPECT_EQ(status()["chains"][0]["state"], "stopped");
  // A child that ran meanwhile was not named: it runs on, and is not restarted.
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    return client_->forget({{"all", true}}).status == 200 && status()["tasks"].empty();
  }));

  // The chain's id while its child runs: the child is killed and unlisted.
  ASSERT_EQ(start("sleeper", always).body, "OK");
  chain = chain_when(in_state("running"));
  EXPECT_EQ(client_->kill_chain(chain["id"].get<std::uint64_t>()).body, "OK");
  EXPECT_TRUE(orv_test::reaped(chain["pid"].get<int>()));
  EXPECT_EQ(status()["tasks"], json::array());
  EXPECT_EQ(status()["chains"], json::array());

  // A chain that does not run or wait, and ids that are none.
  const Answer unknown = client_->kill_chain(99);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no chain 99 runs or waits (see orvctl status)");
  for (const json& id : {json(0), json(-1), json("1"), json(1.5), json(nullptr)}) {
    const Answer bad = client_->send("/api/v1/kill", {{"chain", id}});
    EXPECT_EQ(bad.status, 400) << id.dump();
  }
}

TEST_F(Restart, AWaitingChainsLatestChildIsNotForgottenAndAChainKeepsTenChildren) {
  inst_.add_module("crash", "exit 1\n");
  ASSERT_EQ(start("crash", {{"on", "failure"}, {"delay_ms", 60000}}).body, "OK");
  const json chain = chain_when(in_state("waiting"));
  // It stands for the chain, which would otherwise leave the list until its
  // next start, and whose pid would no longer end it.
  EXPECT_EQ(client_->forget({{"all", true}}).body, R"({"removed":0})");
  EXPECT_EQ(client_->forget({{"ended_before", "2999-01-01T00:00:00.000Z"}}).body,
            R"({"removed":0})");
  const Answer named = client_->forget(chain["latest"]);
  EXPECT_EQ(named.status, 409);
  EXPECT_TRUE(contains(named.body, "is the latest of chain 1, which waits to start it again"))
      << named.body;
  EXPECT_EQ(status()["tasks"].size(), 1u);
  EXPECT_EQ(client_->kill_chain(chain["id"].get<std::uint64_t>()).body, "OK");
  EXPECT_EQ(client_->forget({{"all", true}}).body, R"({"removed":1})");

  // A crash loop keeps its last ten children listed, not every one.
  ASSERT_EQ(start("crash", {{"on", "failure"},
                            {"delay_ms", 0},
                            {"start_limit", {{"count", 14}, {"interval_ms", 60000}}}})
                .body,
            "OK");
  EXPECT_TRUE(orv_test::eventually(20s, [&] {
    const json chains = status()["chains"];
    return chains.size() == 1 && chains[0]["state"] == "gave-up";
  }));
  const json doc = status();
  EXPECT_EQ(doc["chains"][0]["restarts"], 13);
  EXPECT_EQ(doc["tasks"].size(), 10u);
}

TEST_F(Restart, BadPoliciesAreRefusedWithWhatIsTakenAndHugeOnesClamped) {
  inst_.add_module("job", "sleep 100\n");
  const json bad[] = {
      "always",
      nullptr,
      json::object(),
      {{"on", "sometimes"}},
      {{"on", "failure"}, {"delay_ms", -1}},
      {{"on", "failure"}, {"delay_ms", 0.5}},
      {{"on", "failure"}, {"delay_ms", "1s"}},
      {{"on", "failure"}, {"delay_ms", 1000}, {"max_delay_ms", 10}},
      {{"on", "failure"}, {"start_limit", {{"count", 0}, {"interval_ms", 1000}}}},
      {{"on", "failure"}, {"start_limit", {{"count", 3}, {"interval_ms", 0}}}},
      {{"on", "failure"}, {"start_limit", 5}},
      {{"on", "failure"}, {"delay", 5}},
      {{"on", "no"}, {"delay_ms", -5}},
  };
  for (const json& restart : bad) {
    SCOPED_TRACE(restart.dump());
    const Answer answer = client_->send("/api/v1/start", {{"module", "job"}, {"restart", restart}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(contains(answer.body, "takes") || contains(answer.body, "below")) << answer.body;
  }
  EXPECT_EQ(status()["tasks"], json::array());
  EXPECT_EQ(start("job", {{"on", "sometimes"}}).body,
            R"("restart" "on" takes "failure" (an exit status other than 0, or a signal not sent )"
            R"(by kill), "always" or "no")");

  // "no" is the start without the member: no chain, nothing in the task's entry.
  ASSERT_EQ(start("job", {{"on", "no"}}).body, "OK");
  json doc = status();
  ASSERT_EQ(doc["tasks"].size(), 1u);
  EXPECT_FALSE(doc["tasks"][0].contains("chain"));
  EXPECT_EQ(doc["chains"], json::array());

  ASSERT_EQ(start("job", {{"on", "always"},
                          {"delay_ms", 1e300},
                          {"max_delay_ms", 99999999999999999ULL},
                          {"start_limit", {{"count", 1000000}, {"interval_ms", 1e20}}}})
                .body,
            "OK");
  doc = status();
  ASSERT_EQ(doc["chains"].size(), 1u);
  EXPECT_EQ(doc["chains"][0]["policy"],
            (json{{"on", "always"},
                  {"delay_ms", 86400000},
                  {"max_delay_ms", 86400000},
                  {"start_limit", {{"count", 1000}, {"interval_ms", 86400000}}}}));
  EXPECT_EQ(doc["tasks"][1]["chain"], doc["chains"][0]["id"]);
}

TEST_F(Restart, TheStopEndsEveryChainAtOnce) {
  // Once the test says the stop is coming, a child that starts stays: one
  // started during the stop would outlive the daemon.
  const std::string flag = inst_.dir().str() + "/stopping";
  const std::string marker = "orv-restart-marker-" + std::to_string(::getpid());
  inst_.add_module("loop", "[ -e '" + flag + "' ] && exec -a " + marker + " sleep 30\nexit 1\n");
  inst_.add_module("slow", "exit 1\n");
  const json storm = {{"on", "always"}, {"delay_ms", 0}, {"start_limit", "none"}};
  for (int i = 0; i < 8; ++i) ASSERT_EQ(start("loop", storm).body, "OK");
  ASSERT_EQ(start("slow", {{"on", "always"}, {"delay_ms", 60000}}).body, "OK");
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    const json doc = status();
    for (const json& chain : doc["chains"]) {
      if (chain["module"] == "loop" && chain["restarts"] >= 20) return true;
    }
    return false;
  }));
  client_.reset();
  inst_.dir().write_file("stopping", "");
  EXPECT_TRUE(served_.stop_cleanly());
  stopped_ = true;
  const std::vector<pid_t> left = marked_processes(marker);
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " children started during the stop";
}

TEST_F(Restart, OrvctlStartsAChainListsItAndEndsItByItsId) {
  inst_.add_module("crash", "exit 2\n");
  const auto orvctl = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {ORVCTL_PATH, "-k", inst_.private_key(), "-p",
                                     std::to_string(served_.port())};
    argv.insert(argv.end(), words.begin(), words.end());
    return orv_test::run_program(inst_.dir().str(), argv);
  };
  const auto started = orvctl({"start", "--restart=on-failure", "--restart-delay", "0.2s",
                               "--restart-max-delay", "1m", "--start-limit", "none", "crash"});
  ASSERT_EQ(started.status, 0) << started.err;
  const json chain = chain_when([](const json& c) { return c["restarts"] >= 1; });
  EXPECT_EQ(
      chain["policy"],
      (json{
          {"on", "failure"}, {"delay_ms", 200}, {"max_delay_ms", 60000}, {"start_limit", "none"}}));
  const auto listed = orvctl({"list"});
  EXPECT_TRUE(contains(listed.out, "CHAIN")) << listed.out;
  EXPECT_TRUE(contains(orvctl({"status"}).out, "on-failure 200ms..1m, no limit"));

  const auto ended = orvctl({"kill", "--chain", "1"});
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(chain_when(in_state("stopped"))["id"], 1);
  const auto again = orvctl({"kill", "--chain", "1"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "chain 1 has ended already (stopped): nothing to end\n");
  // Usage errors never reach the daemon.
  const std::string port = std::to_string(served_.port());
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"start", "--restart=sometimes", "crash"},
        {"start", "--restart-delay", "1s", "crash"},
        {"start", "--restart=always", "--start-limit", "5", "crash"},
        {"kill"},
        {"kill", "--chain", "0"},
        {"kill", "--chain", "1", "123"},
        {"start", "--restart=always", "--start-limit", "0/1m", "crash"},
        {"start", "--restart=always", "--restart-delay", "2s", "--restart-max-delay", "1s",
         "crash"},
        // Every daemon has a chain 1.
        {"-H", "127.0.0.1:" + port, "-H", "localhost:" + port, "kill", "--chain", "1"}}) {
    EXPECT_EQ(orvctl(words).status, 2) << words[1];
  }
  EXPECT_TRUE(contains(orvctl({"start", "--restart", "crash"}).err,
                       "--restart needs WHEN, --restart=on-failure or --restart=always, before the "
                       "module: 'crash' was taken as WHEN"));
  // What the daemon refuses, it says.
  const auto below = orvctl({"start", "--restart=always", "--restart-max-delay", "1ms", "crash"});
  EXPECT_EQ(below.status, 1);
  EXPECT_TRUE(contains(below.err, "\"max_delay_ms\" (1) is below")) << below.err;

  // A chain that waits keeps its module from a deletion, unless forced.
  EXPECT_EQ(client_->forget({{"all", true}}).status, 200);
  ASSERT_EQ(orvctl({"start", "--restart=on-failure", "--restart-delay", "1m", "crash"}).status, 0);
  chain_when([](const json& c) { return c["id"] == 2 && c["state"] == "waiting"; });
  const auto kept = orvctl({"delete", "crash"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_TRUE(contains(kept.err, "has chains of restarts waiting to start it again (chain 2)"))
      << kept.err;
  EXPECT_EQ(orvctl({"delete", "--force", "crash"}).status, 0);
  EXPECT_EQ(chain_when([](const json& c) { return c["id"] == 2; })["state"], "stopped");
}

TEST_F(Restart, EachRestartIsCountedAndAuditedAsAStartAndWhoEndedAChainIsNamed) {
  inst_.add_module("crash", "exit 1\n");
  inst_.add_module("sleeper", "exec sleep 100\n");
  const auto log = [&] { return orv_test::info_messages(served_.daemon().out()); };
  const auto logged = [&](const std::string& line) {
    return orv_test::eventually(10s, [&] {
      const auto lines = log();
      return std::count(lines.begin(), lines.end(), line) == 1;
    });
  };
  const auto counters_of = [](const json& doc, const std::string& module) {
    for (const json& entry : doc["counters"]) {
      if (entry["module"] == module) return entry;
    }
    return json();
  };
  // Three starts, the last two by the chain, and three ends.
  ASSERT_EQ(start("crash", {{"on", "failure"},
                            {"delay_ms", 0},
                            {"start_limit", {{"count", 3}, {"interval_ms", 60000}}}})
                .body,
            "OK");
  const json chain = chain_when(in_state("gave-up"));
  const json counted = counters_of(status(), "crash");
  EXPECT_EQ(counted["starts"], 3) << counted.dump();
  EXPECT_EQ(counted["ends"]["exit_nonzero"], 3) << counted.dump();
  const json tasks = status()["tasks"];
  ASSERT_EQ(tasks.size(), 3u);
  const std::string first = std::to_string(tasks[0]["pid"].get<int>());
  EXPECT_TRUE(logged("audit: start of module \"crash\" as pid " + first + ", by 127.0.0.1"));
  for (int i = 1; i < 3; ++i) {
    EXPECT_TRUE(logged("audit: start of module \"crash\" as pid " +
                       std::to_string(tasks[i]["pid"].get<int>()) + ", by chain 1"));
  }
  EXPECT_EQ(client_->forget({{"all", true}}).status, 200);

  // The kill of a chain's child is the operator's, and so is the chain's end.
  ASSERT_EQ(start("sleeper", {{"on", "always"}}).body, "OK");
  const int pid = chain_when(in_state("running"))["pid"];
  EXPECT_EQ(client_->kill(pid).body, "OK");
  EXPECT_TRUE(
      logged("audit: end of chain 2 of module \"sleeper\" after 0 restarts, killed, by "
             "127.0.0.1"));
  EXPECT_EQ(counters_of(status(), "sleeper")["ends"]["operator_kill"], 1);

  // A deletion ends a waiting chain: the module is gone, nothing is restarted.
  ASSERT_EQ(start("crash", {{"on", "failure"}, {"delay_ms", 60000}}).body, "OK");
  chain_when(in_state("waiting"));
  EXPECT_EQ(client_->del_mod("crash").body, "OK");
  EXPECT_EQ(chain_when(in_state("stopped"))["id"], 3);
  // Its chains' counts go with its other counts, as bounded as they are.
  EXPECT_EQ(status()["chain_counters"], json::object());
  EXPECT_TRUE(
      logged("audit: end of chain 3 of module \"crash\" after 0 restarts, deleted, by "
             "127.0.0.1"));
  EXPECT_EQ(chain["id"], 1);
}

}  // namespace
