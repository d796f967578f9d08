// What the daemon keeps beyond its lists: one log line per start, kill, end,
// creation and deletion; counts of each module's starts and ends that
// outlive forget; and, on a Unix socket, the status document for monitors
// that hold no key.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/served.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using orv_test::contains;

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

pid_t pid_of_only_task(vesk::client::OrvClient& client) {
  const auto tasks = orv_test::parse_task_list(client.list_mods().body);
  return tasks && tasks->size() == 1 ? tasks->front().pid : -1;
}

json status_of(vesk::client::OrvClient& client) {
  return json::parse(client.status().body);
}

class Audit : public testing::Test {
 protected:
  Audit() {
    inst_.add_module("fails", "exit 3\n");
    inst_.add_module("runs", "exec sleep 300\n");
  }
  std::vector<std::string> log() { return orv_test::info_messages(served_.daemon().out()); }
  bool logged(const std::string& line) {
    return orv_test::eventually(10s, [&] { return count_of(log(), line) == 1; });
  }

  orv_test::Installation inst_;
  orv_test::Served served_{inst_};
};

TEST_F(Audit, EachEventHasOneLineThatNamesItsCaller) {
  auto orvd = served_.client();
  ASSERT_EQ(orvd->crt_mod("we\"b").body, "OK");
  ASSERT_EQ(orvd->del_mod("we\"b").body, "OK");
  ASSERT_EQ(orvd->start("fails").body, "OK");
  const pid_t failed = pid_of_only_task(*orvd);
  EXPECT_TRUE(logged("audit: start of module \"fails\" as pid " + std::to_string(failed) +
                     ", by 127.0.0.1"));
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    const auto lines = log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("audit: end of pid " + std::to_string(failed) +
                              " of module \"fails\": exit status 3 after ") &&
             line.ends_with(" s");
    });
  })) << served_.daemon().out();
  ASSERT_EQ(orvd->kill(failed).body, "OK");
  EXPECT_TRUE(logged("audit: kill of pid " + std::to_string(failed) +
                     " of module \"fails\", already ended, by 127.0.0.1"));
  ASSERT_EQ(orvd->kill(failed).body, "OK");
  EXPECT_TRUE(logged("audit: kill of pid " + std::to_string(failed) +
                     ", which no started script has, by 127.0.0.1"));

  ASSERT_EQ(orvd->start("runs").body, "OK");
  const pid_t running = pid_of_only_task(*orvd);
  ASSERT_EQ(orvd->kill(running).body, "OK");
  const std::string pid = std::to_string(running);
  EXPECT_TRUE(logged("audit: kill of pid " + pid + " of module \"runs\", running, by 127.0.0.1"));
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    const auto lines = log();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("audit: end of pid " + pid +
                              " of module \"runs\": killed by 127.0.0.1 (signal 9) after ");
    });
  })) << served_.daemon().out();

  ASSERT_EQ(orvd->del_mod("nosuch").body, "OK");
  EXPECT_TRUE(logged("audit: deletion of module \"nosuch\", which did not exist, by 127.0.0.1"));
  orvd.reset();
  EXPECT_TRUE(served_.stop_cleanly());

  const auto lines = log();
  EXPECT_EQ(count_of(lines, "audit: creation of module \"we\\\"b\", by 127.0.0.1"), 1u);
  EXPECT_EQ(count_of(lines, "audit: deletion of module \"we\\\"b\", by 127.0.0.1"), 1u);
  // The lines the protocol fixes are all still there, once each.
  EXPECT_EQ(count_of(lines, "ORV.crt_mod was called by 127.0.0.1"), 1u);
  EXPECT_EQ(count_of(lines, "ORV.del_mod was called by 127.0.0.1"), 2u);
  EXPECT_EQ(count_of(lines, "ORV-START was called by 127.0.0.1"), 2u);
}

// Many starts of a script that exits at once, on one CPU, where the reaper
// may note an end before the start's request is done: each start's line
// still comes before its end's.
TEST(AuditOrder, AScriptsStartIsLoggedBeforeItsEnd) {
  if (!orv_test::on_path("taskset")) GTEST_SKIP() << "no taskset";
  orv_test::Installation inst;
  inst.add_module("quick", "exit 3\n");
  const int port = orv_test::free_port();
  orv_test::Daemon daemon(inst.dir().str(), inst.service_args(port), {"taskset", "-c", "0"});
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.err();
  constexpr int kThreads = 8;
  constexpr int kStartsEach = 5;
  // Each with its session already, opened on this thread: the library's
  // first request initialises what its later ones share.
  std::vector<std::unique_ptr<vesk::client::OrvClient>> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.push_back(
        std::make_unique<vesk::client::OrvClient>("127.0.0.1", port, inst.private_key()));
    clients.back()->handshake();
  }
  std::vector<std::thread> starters;
  for (int t = 0; t < kThreads; ++t) {
    starters.emplace_back([&client = *clients[t]] {
      for (int i = 0; i < kStartsEach; ++i) EXPECT_EQ(client.start("quick").body, "OK");
    });
  }
  for (std::thread& starter : starters) starter.join();
  const auto ends = [&] {
    const auto lines = orv_test::info_messages(daemon.out());
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.starts_with("audit: end "); });
  };
  ASSERT_TRUE(orv_test::eventually(10s, [&] { return ends() == kThreads * kStartsEach; }))
      << daemon.out();
  const auto lines = orv_test::info_messages(daemon.out());
  int ordered = 0;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    const std::string start = "audit: start of module \"quick\" as pid ";
    if (!lines[at].starts_with(start)) continue;
    const std::string pid = lines[at].substr(start.size(), lines[at].find(',') - start.size());
    const auto end = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("audit: end of pid " + pid + " ");
    });
    EXPECT_GT(end - lines.begin(), static_cast<std::ptrdiff_t>(at)) << "pid " << pid;
    ++ordered;
  }
  EXPECT_EQ(ordered, kThreads * kStartsEach);
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

// A prune forgets the scripts, not what they did; a kill through the route
// counts as the operator's, apart from a signal sent from elsewhere.
TEST_F(Audit, CountsOutliveForgetAndTellTheOperatorsKillsApart) {
  inst_.add_module("works", "exit 0\n");
  auto orvd = served_.client();
  for (const char* module : {"fails", "fails", "works"}) ASSERT_EQ(orvd->start(module).body, "OK");
  ASSERT_EQ(orvd->start("runs").body, "OK");
  ASSERT_EQ(orvd->start("runs").body, "OK");
  pid_t first_runs = -1;
  pid_t second_runs = -1;
  ASSERT_TRUE(orv_test::eventually(10s, [&] {
    const json status = status_of(*orvd);
    int running = 0;
    for (const json& task : status["tasks"]) {
      if (task["state"] != "running") continue;
      (running++ == 0 ? first_runs : second_runs) = task["pid"].get<pid_t>();
    }
    return running == 2 && status["tasks"].size() == 5;
  }));
  ASSERT_EQ(orvd->kill(first_runs).body, "OK");
  ASSERT_EQ(::kill(second_runs, SIGTERM), 0);
  ASSERT_TRUE(orv_test::eventually(10s, [&] {
    const json status = status_of(*orvd);
    const json& tasks = status["tasks"];
    return std::all_of(tasks.begin(), tasks.end(),
                       [](const json& task) { return task["state"] == "exited"; });
  }));
  ASSERT_EQ(orvd->forget({{"all", true}}).status, 200);

  const json status = status_of(*orvd);
  EXPECT_EQ(status["tasks"], json::array());
  json counts = status["counters"];
  for (json& count : counts) {
    EXPECT_TRUE(count["last_started"].is_string());
    count.erase("last_started");
    if (count["last_end"].is_object()) {
      EXPECT_TRUE(count["last_end"]["ended"].is_string());
      count["last_end"].erase("ended");
    }
  }
  EXPECT_EQ(counts, json::parse(R"([
      {"module": "fails", "starts": 2, "last_end": {"exit_status": 3},
       "ends": {"exit_zero": 0, "exit_nonzero": 2, "signal": 0, "operator_kill": 0}},
      {"module": "runs", "starts": 2, "last_end": {"signal": 15},
       "ends": {"exit_zero": 0, "exit_nonzero": 0, "signal": 1, "operator_kill": 1}},
      {"module": "works", "starts": 1, "last_end": {"exit_status": 0},
       "ends": {"exit_zero": 1, "exit_nonzero": 0, "signal": 0, "operator_kill": 0}}])"));
  // A deleted module's counts go with it, and with them its alert.
  ASSERT_EQ(orvd->del_mod("fails").body, "OK");
  const json after = status_of(*orvd)["counters"];
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const json& count) {
    return count["module"] == "fails";
  })) << after;
  EXPECT_EQ(after.size(), 2u);
  orvd.reset();
  EXPECT_TRUE(served_.stop_cleanly());
}

// On its socket the daemon answers the status document to anyone the
// socket's mode let in, without the session key; on TCP the route is not
// there, and the nine routes answer as ever on both.
TEST(LocalStatus, ServedUnsealedOnTheSocketOnlyWithoutAKey) {
  const orv_test::Installation inst;
  inst.add_module("fails", "exit 3\n");
  const std::string path = inst.dir().str() + "/orvd.sock";
  orv_test::Daemon daemon(inst.dir().str(),
                          {"-a", "unix:" + path, "-s", inst.subsystem(), "-k", inst.public_key()});
  ASSERT_TRUE(orv_test::eventually(20s, [&] { return orv_test::unix_socket_accepts(path); }))
      << daemon.err();
  {
    httplib::Client local(path, 80);
    local.set_address_family(AF_UNIX);
    local.set_keep_alive(false);
    const auto answer = local.Get("/api/v1/local_status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    const json document = json::parse(answer->body);
    EXPECT_EQ(document["daemon"]["address"], "unix:" + path);
    EXPECT_EQ(document["tasks"], json::array());
    EXPECT_TRUE(document["counters"].is_array());
    // Read-only: a POST of the same path is no route.
    const auto posted = local.Post("/api/v1/local_status", "", "text/plain");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 404);
  }
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();

  orv_test::Served tcp(inst);
  {
    httplib::Client remote("127.0.0.1", tcp.port());
    remote.set_keep_alive(false);
    const auto refused = remote.Get("/api/v1/local_status");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 404);
  }
  EXPECT_TRUE(tcp.stop_cleanly());
}

}  // namespace
