// The forget route (this implementation's addition to the protocol) against
// the real daemon: what it removes, what it refuses, and that the status and
// list_mods answers agree with it afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/log_lines.h"
#include "support/served.h"

namespace {

using nlohmann::json;
using Answer = vesk::client::OrvClient::Answer;

// Expected in four cases further down: an empty object, "pid" alone, "started" alone, and "all"
// set to false. A half-given pair and a false flag are answered as if no form had been given.
const std::string kNoForm = R"(forget needs "pid" and "started", "ended_before", or "all": true)";

// Each test gets its own installation, daemon and client, so task lists and log lines never carry
// over between tests. Tests start scripts, wait in tasks_when() until the list has settled, send
// forget requests, then compare a fresh status() with the settled list.
class Forget : public testing::Test {
 protected:
  // Member initializers run before this body, so served_ already exists when the modules are
  // added; start() relies on modules that appear after that point.
  Forget() {
    inst_.add_module("quick", "exit 0\n");
    inst_.add_module("sleeper", "exec sleep 300\n");
  }
  void TearDown() override {
    // The client is released before the daemon is asked to stop, and a stop that is not clean
    // fails the test that caused it.
    client_.reset();
    EXPECT_TRUE(served_.stop_cleanly());
  }

  json status() {
    // EXPECT does not end the call: after another status the body is still parsed, and one that is
    // not JSON throws, which also fails the test.
    const Answer answer = client_->status();
    EXPECT_EQ(answer.status, 200);
    return json::parse(answer.body);
  }
  // The tasks once every one of `count` has the state the test waits for.
  json tasks_when(std::size_t count, std::size_t exited) {
    // Kept outside the lambda so that the list which satisfied the wait is the one returned. After
    // a time-out it holds the last list polled, which the failure message prints.
    json tasks;
    EXPECT_TRUE(orv_test::eventually(std::chrono::seconds(10), [&] {
      tasks = status()["tasks"];
      std::size_t ended = 0;
      for (const json& task : tasks) ended += task["state"] == "exited" ? 1 : 0;
      // Both numbers must match in the same answer: (3, 2) waits for three listed tasks of which
      // exactly two have exited.
      return tasks.size() == count && ended == exited;
    })) << tasks.dump(2);
    return tasks;
  }
  // A failed ASSERT here returns from this helper only, so the calling test goes on.
  void start(const std::string& module) { ASSERT_EQ(client_->start(module).body, "OK"); }
  // The removed count of a successful forget; -1 (and a failure) otherwise.
  int removed(const json& request) {
    // A request that matches nothing is still a 200 with "removed" 0, so -1 cannot be mistaken for
    // a count.
    const Answer answer = client_->forget(request);
    EXPECT_EQ(answer.status, 200) << request << ": " << answer.body;
    if (answer.status != 200) return -1;
    return json::parse(answer.body).at("removed").get<int>();
  }
  std::vector<std::string> log() { return orv_test::info_messages(served_.daemon().out()); }

  // Declaration order matters: served_ is built from inst_ and client_ from served_, and
  // destruction runs the other way round.
  orv_test::Installation inst_;
  orv_test::Served served_{inst_};
  std::unique_ptr<vesk::client::OrvClient> client_ = served_.client();
};

// Copies both values exactly as status reported them. The pid alone would not do, since the kernel
// can reuse it.
json identity(const json& task) {
  return {{"pid", task["pid"]}, {"started", task["started"]}};
}

TEST_F(Forget, ForgetsOneEndedScriptByPidAndStartTime) {
  for (int i = 0; i < 3; ++i) start("quick");
  // The middle one of three is removed, so the later comparison shows that both neighbours stay
  // and keep their order.
  const json before = tasks_when(3, 3);
  const json& gone = before[1];

  // The same pid with another start names another script: nothing matches.
  const std::string other_start = gone["started"].get<std::string>() == "2000-01-01T00:00:00.000Z"
                                      ? "2000-01-01T00:00:00.001Z"
                                      : "2000-01-01T00:00:00.000Z";
  EXPECT_EQ(removed({{"pid", gone["pid"]}, {"started", other_start}}), 0);
  EXPECT_EQ(status()["tasks"], before);

  EXPECT_EQ(removed(identity(gone)), 1);
  const json after = status()["tasks"];
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(after, (json{before[0], before[2]}));
  const auto listed = orv_test::parse_task_list(client_->list_mods().body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].pid, before[0]["pid"]);
  EXPECT_EQ((*listed)[1].pid, before[2]["pid"]);
  // Forgotten once: a second call finds nothing, and logs nothing.
  EXPECT_EQ(removed(identity(gone)), 0);
  const std::vector<std::string> lines = log();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "ORV.forget was called by 127.0.0.1 (removed 1)"), 1);
  // Start-up processes are not the route's: _init is still reported.
  EXPECT_EQ(status()["startup"].size(), 1u);
}

TEST_F(Forget, RefusesARunningScriptAndKeepsIt) {
  start("sleeper");
  const json before = tasks_when(1, 0);
  // Calls the client directly because removed() would report the expected 409 as a failure.
  const Answer answer = client_->forget(identity(before[0]));
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, "the script with pid " + std::to_string(before[0]["pid"].get<int>()) +
                             " started at " + before[0]["started"].get<std::string>() +
                             " is still running");
  // Neither bulk form touches it either.
  EXPECT_EQ(removed({{"all", true}}), 0);
  EXPECT_EQ(removed({{"ended_before", "9999-12-31T23:59:59.999Z"}}), 0);
  EXPECT_EQ(status()["tasks"], before);
}

TEST_F(Forget, EndedBeforeIsStrictAndAllLeavesRunningScripts) {
  start("quick");
  // Waiting here, before anything else starts, makes this script's end earlier than that of the
  // second "quick".
  const json first = tasks_when(1, 1)[0];
  start("sleeper");
  start("quick");
  // Tasks are listed in start order: 0 is the first "quick", 1 the sleeper, 2 the second "quick".
  const json tasks = tasks_when(3, 2);
  const json& second = tasks[2];
  // The times are fixed-width UTC text, so comparing strings compares times. Equal milliseconds
  // would make the next two counts meaningless, hence the ASSERT.
  ASSERT_LT(first["ended"].get<std::string>(), second["ended"].get<std::string>());

  EXPECT_EQ(removed({{"ended_before", first["ended"]}}), 0);
  // The bound equals the second script's own end, so only the first goes; the second is left for
  // "all" to remove.
  EXPECT_EQ(removed({{"ended_before", second["ended"]}}), 1);
  EXPECT_EQ(status()["tasks"], (json{tasks[1], tasks[2]}));
  EXPECT_EQ(removed({{"all", true}}), 1);
  EXPECT_EQ(status()["tasks"], json{tasks[1]});
  EXPECT_EQ(removed({{"all", true}}), 0);
  EXPECT_EQ(status()["startup"].size(), 1u);
}

TEST_F(Forget, RefusesMalformedRequestsWith400AndRemovesNothing) {
  start("quick");
  const json before = tasks_when(1, 1);
  const std::string started = before[0]["started"];
  const int pid = before[0]["pid"];
  const std::string pid_error = R"("pid" must be an integer from 1 to 2147483647)";
  const auto time_error = [](const std::string& name) {
    return "\"" + name +
           R"(" must be a UTC time with milliseconds, such as "2026-12-14T17:03:58.123Z")";
  };
  // Sealing with the client's own session lets the text decrypt, so the answer comes from the
  // checks on the content rather than from a bad envelope.
  const auto seal = [&](const std::string& text) { return client_->session().encrypt(text); };
  struct Case {
    std::string what;
    std::string body;
    std::string expected;
  };
  // Apart from "zz", each body is sealed. 1LL << 32 is 4294967296, whose low 32 bits are zero, so
  // it must be refused rather than narrowed. For the times, substr(0, 19) keeps everything up to
  // the seconds and substr(0, 23) up to the milliseconds, so just the ending is wrong. February 30
  // has the right shape but is no real date.
  const std::vector<Case> cases = {
      {"not hex", "zz", "无效的十六进制字符：z"},
      {"not JSON", seal("all=true"), "解密结束失败"},
      {"an array", seal(R"([{"all":true}])"), "forget needs a JSON object"},
      {"no form", seal("{}"), kNoForm},
      {"pid alone", seal(json{{"pid", pid}}.dump()), kNoForm},
      {"started alone", seal(json{{"started", started}}.dump()), kNoForm},
      {"all false", seal(R"({"all":false})"), kNoForm},
      {"all a string", seal(R"({"all":"true"})"), R"("all" must be true or false)"},
      {"pid a string", seal(json{{"pid", std::to_string(pid)}, {"started", started}}.dump()),
       pid_error},
      {"pid a fraction", seal(json{{"pid", pid + 0.5}, {"started", started}}.dump()), pid_error},
      {"pid zero", seal(json{{"pid", 0}, {"started", started}}.dump()), pid_error},
      {"pid beyond a pid", seal(json{{"pid", 1LL << 32}, {"started", started}}.dump()), pid_error},
      {"started without milliseconds",
       seal(json{{"pid", pid}, {"started", started.substr(0, 19) + "Z"}}.dump()),
       time_error("started")},
      {"started with an offset",
       seal(json{{"pid", pid}, {"started", started.substr(0, 23) + "+00:00"}}.dump()),
       time_error("started")},
      {"started a number", seal(json{{"pid", pid}, {"started", 1}}.dump()), time_error("started")},
      {"ended_before in lower case", seal(R"({"ended_before":"2026-12-14t17:03:58.123z"})"),
       time_error("ended_before")},
      {"ended_before not a date", seal(R"({"ended_before":"2026-02-30T17:03:58.123Z"})"),
       time_error("ended_before")},
      {"two forms", seal(json{{"all", true}, {"ended_before", started}}.dump()),
       R"(forget takes only one of "pid" and "started", "ended_before", or "all": true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // post_plain() takes the body as it stands, already sealed or deliberately not.
    const Answer answer = client_->post_plain("/api/v1/forget", c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.expected);
  }
  // Compared after the whole loop: the one ended script, which a wrongly accepted "all" or pid
  // form could have removed, must still be listed unchanged.
  EXPECT_EQ(status()["tasks"], before);
  for (const std::string& line : log()) EXPECT_EQ(line.find("ORV.forget"), std::string::npos);
  // A sealed POST only.
  const int got = client_->fetch_plain("/api/v1/forget").status;
  EXPECT_TRUE(got == 404 || got == 405) << got;
}

}  // namespace
