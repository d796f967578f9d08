// What a captured script wrote, against the real daemon: the start route's
// "output" member, the output route (this implementation's addition to the
// protocol), and what the status document says of it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ctl/output_page.h"
#include "support/bounded.h"
#include "support/program.h"
#include "support/raw_connection.h"
#include "support/served.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using orv_test::contains;
using Answer = vesk::client::OrvClient::Answer;
using vesk::client::OrvClient;
using namespace std::chrono_literals;

class Output : public testing::Test {
 protected:
  void TearDown() override {
    client_.reset();
    if (!stopped_) {
      EXPECT_TRUE(served_.stop_cleanly());
    }
  }

  void start(const std::string& module, OrvClient::Output output = OrvClient::Output::kKeep) {
    ASSERT_EQ(client_->start(module, output).body, "OK");
  }
  json status() {
    const Answer answer = client_->status();
    EXPECT_EQ(answer.status, 200);
    return json::parse(answer.body);
  }
  json task_when(const std::function<bool(const json&)>& done) {
    json task;
    EXPECT_TRUE(orv_test::eventually(10s, [&] {
      const json tasks = status()["tasks"];
      if (tasks.empty()) return false;
      task = tasks.back();
      return done(task);
    })) << task.dump();
    return task;
  }
  Answer output(const json& request) { return client_->output(request); }
  vesk::ctl::OutputPage read(const json& task, std::uint64_t from = 0) {
    const Answer answer =
        output({{"pid", task["pid"]}, {"started", task["started"]}, {"from", from}});
    EXPECT_EQ(answer.status, 200) << answer.body;
    return vesk::ctl::parse_output_page(answer.body);
  }
  // The whole output once the script and everything holding its pipes are done.
  vesk::ctl::OutputPage read_all_when_closed(const json& task) {
    vesk::ctl::OutputPage page;
    EXPECT_TRUE(orv_test::eventually(10s, [&] {
      page = read(task);
      return !page.script.open && !page.script.running;
    }));
    return page;
  }
  static std::string stream_bytes(const vesk::ctl::OutputPage& page, const std::string& stream) {
    std::string bytes;
    for (const auto& chunk : page.chunks) {
      if (chunk.stream == stream) bytes += chunk.bytes;
    }
    return bytes;
  }

  orv_test::Installation inst_;
  orv_test::Served served_{inst_};
  std::unique_ptr<OrvClient> client_ = served_.client();
  bool stopped_ = false;
};

TEST_F(Output, AStartWithoutTheMemberIsAsBeforeAndKeepsNothing) {
  const std::string script = inst_.add_module("talk", "echo to-null\necho to-daemon >&2\n");
  start("talk", OrvClient::Output::kDiscard);
  const json task = task_when([](const json& t) { return t["state"] == "exited"; });
  EXPECT_EQ(task["command"], orv_test::task_command(script));
  EXPECT_FALSE(task.contains("output"));
  const auto listed = orv_test::parse_task_list(client_->list_mods().body);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].command, "bash " + script + " 1>/dev/null");
  EXPECT_EQ(output({{"pid", task["pid"]}, {"started", task["started"]}}).status, 404);
  EXPECT_EQ(json::parse(output({{"module", "talk"}}).body)["scripts"], json::array());
  // Standard error is still the daemon's own.
  EXPECT_TRUE(
      orv_test::eventually(5s, [&] { return contains(served_.daemon().err(), "to-daemon"); }));
}

TEST_F(Output, KeepsBothStreamsAndEveryByteExactly) {
  const std::string script = inst_.add_module(
      "talk",
      "echo one\necho two >&2\nprintf 'bin\\000\\377\\376'\necho three >&2\nprintf 'tail'\n");
  start("talk");
  const json task = task_when([](const json& t) { return t["state"] == "exited"; });
  EXPECT_EQ(task["command"], "bash " + script + " 1>[orvd] 2>[orvd]");
  const auto listed = orv_test::parse_task_list(client_->list_mods().body);
  ASSERT_TRUE(listed && listed->size() == 1);
  EXPECT_EQ((*listed)[0].command, "bash " + script + " 1>[orvd] 2>[orvd]");

  // Two pipes: the order across them is the order the daemon read them in,
  // which for a script this quick may not be the order it wrote (the
  // reader's unit test shows the interleaving); each stream is exact.
  const auto page = read_all_when_closed(task);
  std::size_t all = 0;
  for (const auto& chunk : page.chunks) all += chunk.bytes.size();
  EXPECT_EQ(all, 24u);
  EXPECT_EQ(stream_bytes(page, "stdout"), std::string("one\nbin\0\377\376tail", 14));
  EXPECT_EQ(stream_bytes(page, "stderr"), "two\nthree\n");
  EXPECT_EQ(page.script.module, "talk");
  EXPECT_EQ(page.next, 24u);
  // Offsets go on where a reader left off.
  std::string rest;
  for (const auto& chunk : read(task, 20).chunks) rest += chunk.bytes;
  EXPECT_EQ(rest.size(), 4u);
  EXPECT_EQ(status()["tasks"][0]["output"], (json{{"bytes", 24}, {"dropped", 0}, {"open", false}}));
}

TEST_F(Output, AnOutputMemberOfTheWrongTypeOrValueIsRefusedAndStartsNothing) {
  inst_.add_module("talk", "exit 0\n");
  for (const json& value : {json(true), json("tee"), json(nullptr), json::array()}) {
    SCOPED_TRACE(value.dump());
    const Answer answer = client_->send("/api/v1/start", {{"module", "talk"}, {"output", value}});
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(
        answer.body,
        R"("output" takes "keep" (capture the script's output) or "discard" (to /dev/null, as without it))");
  }
  EXPECT_EQ(status()["tasks"], json::array());
  const Answer discard =
      client_->send("/api/v1/start", {{"module", "talk"}, {"output", "discard"}});
  EXPECT_EQ(discard.body, "OK");
}

TEST_F(Output, TheRingKeepsTheLastBytesAndSaysHowManyWentBefore) {
  // 220,000 bytes in lines of 11.
  inst_.add_module("flood", "for i in $(seq 100000 119999); do echo \"line$i\"; done\n");
  start("flood");
  const json task = task_when([](const json& t) { return t["state"] == "exited"; });
  const auto page = read_all_when_closed(task);
  EXPECT_EQ(page.script.bytes, 220000u);
  EXPECT_EQ(page.script.dropped, 220000u - 64 * 1024);
  EXPECT_EQ(page.from, page.script.dropped);
  std::string kept;
  for (const auto& chunk : page.chunks) kept += chunk.bytes;
  EXPECT_EQ(kept.size(), 64u * 1024);
  EXPECT_TRUE(kept.ends_with("line119999\n"));
  const json totals = status()["output"];
  EXPECT_EQ(totals["modules"]["flood"], (json{{"bytes", 220000}, {"dropped", 220000 - 65536}}));
  EXPECT_EQ(totals["ring_bytes"], 65536);
}

TEST_F(Output, AKilledScriptsOutputStaysAndSoDoesWhatItsChildrenWriteUntilThePipeCloses) {
  inst_.add_module("server", "(sleep 0.5; echo from-child) &\necho from-script\nexec sleep 300\n");
  start("server");
  const json task =
      task_when([](const json& t) { return t.contains("output") && t["output"]["bytes"] == 12; });
  ASSERT_EQ(client_->kill(task["pid"].get<int>()).body, "OK");
  // Off the list, but its output is found by pid and read by pid and start.
  EXPECT_EQ(status()["tasks"], json::array());
  const auto kept = vesk::ctl::parse_kept_scripts(output({{"pid", task["pid"]}}).body);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].listed);
  EXPECT_EQ(kept[0].started, task["started"]);
  const auto page = read_all_when_closed(task);
  EXPECT_EQ(stream_bytes(page, "stdout"), "from-script\nfrom-child\n");
}

TEST_F(Output, NothingHangsForAScriptThatClosesItsOutputOrWritesForeverAndKillEndsIt) {
  // One closes its standard output at once, one writes a line of 10 MB with
  // NUL bytes and no newline, then forever.
  inst_.add_module("closer", "exec 1>&-\necho still-here >&2\nexec sleep 300\n");
  inst_.add_module("flood", "head -c 10000000 /dev/zero\nexec cat /dev/zero\n");
  start("closer");
  start("flood");
  json tasks;
  ASSERT_TRUE(orv_test::eventually(10s, [&] {
    tasks = status()["tasks"];
    return tasks.size() == 2 && tasks[0]["output"]["bytes"] == 11 &&
           tasks[1]["output"]["bytes"] > 20'000'000;
  })) << tasks.dump();
  const auto closer = read(tasks[0]);
  EXPECT_TRUE(closer.script.open);
  EXPECT_EQ(stream_bytes(closer, "stderr"), "still-here\n");
  const auto flood = read(tasks[1]);
  EXPECT_EQ(stream_bytes(flood, "stdout"), std::string(64 * 1024, '\0'));
  for (const json& task : tasks) {
    ASSERT_EQ(client_->kill(task["pid"].get<int>()).body, "OK");
    EXPECT_TRUE(orv_test::reaped(task["pid"].get<int>()));
    EXPECT_TRUE(orv_test::eventually(10s, [&] { return !read(task).script.open; }));
  }
}

TEST_F(Output, NamesAScriptByPidAndStartAndForgetsItsOutputWithIt) {
  inst_.add_module("talk", "echo hi\n");
  start("talk");
  const json task = task_when([](const json& t) { return t["state"] == "exited"; });
  EXPECT_EQ(output({{"pid", task["pid"]}, {"started", "2000-01-01T00:00:00.000Z"}}).status, 404);
  const Answer past = output({{"pid", task["pid"]}, {"started", task["started"]}, {"from", 99}});
  EXPECT_EQ(past.status, 400);
  EXPECT_EQ(past.body, "\"from\" is past the end of the output (3 bytes)");
  for (const json& bad : {json{{"started", task["started"]}}, json{{"pid", 1}, {"module", "talk"}},
                          json{{"pid", task["pid"]}, {"started", task["started"]}, {"from", -1}},
                          json{{"module", 5}}, json::array()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(output(bad).status, 400);
  }
  ASSERT_EQ(client_->forget({{"pid", task["pid"]}, {"started", task["started"]}}).status, 200);
  EXPECT_EQ(output({{"pid", task["pid"]}, {"started", task["started"]}}).status, 404);
  EXPECT_EQ(json::parse(output({{"module", "talk"}}).body)["scripts"], json::array());
  // The module's lifetime sums outlive the forget, not the module.
  EXPECT_TRUE(status()["output"]["modules"].contains("talk"));
  ASSERT_EQ(client_->del_mod("talk").status, 200);
  EXPECT_FALSE(status()["output"]["modules"].contains("talk"));
}

TEST_F(Output, TheStartUpScriptsOutputIsKeptAndStillGoesWhereItWent) {
  // A daemon of its own, whose _init writes.
  orv_test::Installation inst;
  inst.add_module("_init", "echo init-out\necho init-err >&2\n");
  orv_test::Served served(inst);
  auto client = served.client();
  json startup;
  ASSERT_TRUE(orv_test::eventually(10s, [&] {
    startup = json::parse(client->status().body)["startup"][0];
    return startup.contains("output") && !startup["output"]["open"].get<bool>();
  })) << startup.dump();
  const auto page = vesk::ctl::parse_output_page(
      client->output({{"pid", startup["pid"]}, {"started", startup["started"]}}).body);
  EXPECT_EQ(stream_bytes(page, "stdout"), "init-out\n");
  EXPECT_EQ(stream_bytes(page, "stderr"), "init-err\n");
  EXPECT_EQ(page.script.module, "_init");
  EXPECT_TRUE(contains(served.daemon().out(), "init-out\n"));
  EXPECT_TRUE(contains(served.daemon().err(), "init-err\n"));
  // clear forgets the ended start-up processes, and what they wrote with them.
  ASSERT_TRUE(orv_test::eventually(10s, [&] {
    return json::parse(client->status().body)["startup"][0].value("state", "") == "exited";
  }));
  EXPECT_EQ(client->clear().status, 200);
  EXPECT_EQ(json::parse(client->output({{"module", "_init"}}).body)["scripts"], json::array());
  EXPECT_EQ(client->output({{"pid", startup["pid"]}, {"started", startup["started"]}}).status, 404);
  client.reset();
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(Output, StopsAtOnceWhileScriptsWriteFlatOut) {
  inst_.add_module("flood", "exec cat /dev/zero\n");
  for (int i = 0; i < 4; ++i) start("flood");
  ASSERT_TRUE(orv_test::eventually(10s, [&] {
    const json tasks = status()["tasks"];
    if (tasks.size() != 4) return false;
    for (const json& t : tasks) {
      if (!t.contains("output") || t["output"]["bytes"] < 1'000'000) return false;
    }
    return true;
  }));
  client_.reset();
  const auto began = std::chrono::steady_clock::now();
  stopped_ = true;
  EXPECT_TRUE(served_.stop_cleanly());
  // Not a speed target: a reader that held the stop up would take the
  // shutdown's whole grace and more.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

}  // namespace

TEST(OutputDescriptors, CapturedScriptsNeverTakeTheDescriptorsThatConnectionsNeed) {
  if (!orv_test::on_path("prlimit")) GTEST_SKIP() << "needs prlimit";
  orv_test::Installation inst;
  inst.add_module("quiet", "exec sleep 3600\n");
  const int port = orv_test::free_port();
  // 200 descriptors: captured scripts may hold 100 of them, three each.
  orv_test::Daemon daemon(inst.dir().str(), inst.service_args(port),
                          {"prlimit", "--nofile=200:200", "--"});
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.err();
  OrvClient client("127.0.0.1", port, inst.private_key());
  client.handshake();
  int started = 0;
  Answer refused{0, ""};
  for (int i = 0; i < 80 && refused.status == 0; ++i) {
    const Answer answer = client.start("quiet", OrvClient::Output::kKeep);
    if (answer.status == 200) {
      ++started;
    } else {
      refused = answer;
    }
  }
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(contains(refused.body, "descriptor limit")) << refused.body;
  EXPECT_GE(started, 30);
  // Connections answered and left open, then a few that say nothing: the
  // front door closes answered ones for room, counting the scripts' pipes,
  // so that each new one is accepted at once. (Counting them not, it would
  // run out of descriptors and accept again only once the oldest have
  // lingered their 5 s.)
  std::vector<std::unique_ptr<orv_test::RawConnection>> answered;
  for (int i = 0; i < 150; ++i) {
    auto& connection = answered.emplace_back(std::make_unique<orv_test::RawConnection>(port));
    connection->set_read_timeout(3s);
    ASSERT_TRUE(
        connection->send("GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_EQ(connection->read_answer(), 200) << i;
  }
  std::vector<std::unique_ptr<orv_test::RawConnection>> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<orv_test::RawConnection>(port));
  EXPECT_EQ(client.list_mods().status, 200);
  // Refused while the scripts hold their pipes, a discarded start still goes.
  EXPECT_EQ(client.start("quiet", OrvClient::Output::kDiscard).status, 200);
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}
