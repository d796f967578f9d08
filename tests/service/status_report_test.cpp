#include "service/status_report.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vesk::Http {
namespace {

using nlohmann::json;
using Clock = ExitRecord::Clock;

// 2026-12-14T17:03:58.123Z
const Clock::time_point kStart = Clock::from_time_t(1797267838) + std::chrono::milliseconds(123);

// The arguments of one add_task or add_startup call, kept together so that a test can list its
// children as data.
struct ChildFacts {
  int pid = 0;
  std::string module;
  std::string command;
  ExitRecord exit_record;
};

// Tasks go in before startup children, the order in which the two arrays stand in the text.
std::string status_document(const DaemonFacts& daemon, const std::vector<ChildFacts>& tasks,
                            const std::vector<ChildFacts>& startup, Clock::time_point now) {
  StatusWriter writer(daemon, now, 0);
  for (const ChildFacts& child : tasks) {
    writer.add_task(child.pid, child.module, child.command, child.exit_record);
  }
  for (const ChildFacts& child : startup) {
    writer.add_startup(child.pid, child.module, child.command, child.exit_record);
  }
  // finish() is called on an rvalue: it uses the writer up, and nothing may be added afterwards.
  return std::move(writer).finish();
}

ChildFacts child(int pid, const std::string& module, const std::string& command,
                 std::optional<int> wait_status) {
  ExitRecord record{kStart, {}, {}, {}, {}};
  if (wait_status) record.note_end(*wait_status, kStart + std::chrono::seconds(90));
  return {pid, module, command, record};
}

TEST(StatusReport, TimesAreUtcWithMilliseconds) {
  EXPECT_EQ(rfc3339_utc(kStart), "2026-12-14T17:03:58.123Z");
  EXPECT_EQ(rfc3339_utc(Clock::from_time_t(0)), "1970-01-01T00:00:00.000Z");
  // 2000 is divisible by 400 and so has a February 29 although it is a century year. The 7 ms must
  // be padded to 007.
  EXPECT_EQ(rfc3339_utc(Clock::from_time_t(951782400) + std::chrono::milliseconds(7)),
            "2000-02-29T00:00:00.007Z");
}

// The name is that of the directory directly above the script, and only if the file is called
// _run.sh; another file name or an empty path gives an empty module.
TEST(StatusReport, ModuleIsTheDirectoryOfTheRunScript) {
  const std::pair<const char*, const char*> cases[] = {
      {"/srv/sub/ticker/_run.sh", "ticker"},
      {"sub/_init/_run.sh", "_init"},
      {"x/_run.sh", "x"},
      {"/srv/sub/ticker/other.sh", ""},
      {"", ""},
  };
  for (const auto& [path, module] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(module_of_run_script(path), module);
  }
}

TEST(StatusReport, DocumentHoldsDaemonTasksAndStartup) {
  const DaemonFacts daemon{"0.2.0", 4242, kStart, "http://127.0.0.1:8086", "/srv/sub"};
  // A wait status holds the exit code in its second byte and a fatal signal in the low bits. So 3
  // << 8 is read as exit_status 3, and a bare SIGKILL as signal 9 with no exit_status member.
  const std::vector<ChildFacts> tasks = {
      child(11, "a", "bash /srv/sub/a/_run.sh 1>/dev/null", std::nullopt),
      child(12, "b", "bash /srv/sub/b/_run.sh 1>/dev/null", 3 << 8),
      child(13, "c", "bash /srv/sub/c/_run.sh 1>/dev/null", SIGKILL),
  };
  const std::vector<ChildFacts> startup = {child(10, "_init", "/srv/sub/_init/_run.sh", 0)};
  // The report is taken 100 seconds after the start, which makes "now" 17:05:38.123, ten seconds
  // after the children ended.
  const json doc =
      json::parse(status_document(daemon, tasks, startup, kStart + std::chrono::seconds(100)));

  EXPECT_EQ(doc["daemon"], json::parse(R"({"version": "0.2.0", "pid": 4242,
      "started": "2026-12-14T17:03:58.123Z", "now": "2026-12-14T17:05:38.123Z",
      "address": "http://127.0.0.1:8086", "subsystem": "/srv/sub"})"));
  EXPECT_EQ(doc["tasks"], json::parse(R"([
      {"pid": 11, "module": "a", "command": "bash /srv/sub/a/_run.sh 1>/dev/null",
       "state": "running", "started": "2026-12-14T17:03:58.123Z", "ended": null},
      {"pid": 12, "module": "b", "command": "bash /srv/sub/b/_run.sh 1>/dev/null",
       "state": "exited", "exit_status": 3, "started": "2026-12-14T17:03:58.123Z",
       "ended": "2026-12-14T17:05:28.123Z"},
      {"pid": 13, "module": "c", "command": "bash /srv/sub/c/_run.sh 1>/dev/null",
       "state": "exited", "signal": 9, "started": "2026-12-14T17:03:58.123Z",
       "ended": "2026-12-14T17:05:28.123Z"}])"));
  EXPECT_EQ(doc["startup"], json::parse(R"([
      {"pid": 10, "module": "_init", "command": "/srv/sub/_init/_run.sh",
       "state": "exited", "exit_status": 0, "started": "2026-12-14T17:03:58.123Z",
       "ended": "2026-12-14T17:05:28.123Z"}])"));
}

TEST(StatusReport, EmptyVectorsGiveEmptyArrays) {
  // Both keys must be present with empty arrays, not null or left out, so a reader can loop over
  // them without a test.
  const json doc = json::parse(status_document({}, {}, {}, kStart));
  EXPECT_EQ(doc["tasks"], json::array());
  EXPECT_EQ(doc["startup"], json::array());
}

TEST(StatusReport, TextIsEscapedAndInvalidUtf8Replaced) {
  // The byte ff cannot occur in UTF-8 and comes back as U+FFFD, the bytes ef bf bd. Valid two-byte
  // text such as c3 a9 passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"quote \" and \\ backslash", "quote \" and \\ backslash"},
      {"tab\tand newline\n", "tab\tand newline\n"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [text, parsed] : cases) {
    SCOPED_TRACE(text);
    // The same text goes in as subsystem, module and command, so each of these fields has to
    // escape it.
    const DaemonFacts daemon{"v", 1, kStart, "http://h:1", text};
    const json doc =
        json::parse(status_document(daemon, {child(1, text, text, std::nullopt)}, {}, kStart));
    EXPECT_EQ(doc["daemon"]["subsystem"], parsed);
    EXPECT_EQ(doc["tasks"][0]["command"], parsed);
    EXPECT_EQ(doc["tasks"][0]["module"], parsed);
  }
}

// The daemon writes its document child by child; every mix of empty and
// filled arrays must close each array and keep the member order.
TEST(StatusReport, WriterClosesEachArray) {
  const ExitRecord running{kStart, {}, {}, {}, {}};
  const std::string head =
      R"({"daemon":{"version":"v","pid":1,"started":"2026-12-14T17:03:58.123Z",)"
      R"("now":"2026-12-14T17:03:58.123Z","address":"a","subsystem":"s"},)";
  const std::string entry = R"({"pid":7,"module":"m","command":"c","state":"running",)"
                            R"("started":"2026-12-14T17:03:58.123Z","ended":null})";
  const std::string count = R"({"module":"m","starts":0,"last_started":null,"ends":)"
                            R"({"exit_zero":0,"exit_nonzero":0,"signal":0,"operator_kill":0},)"
                            R"("last_end":null})";
  const struct {
    int tasks;
    int startup;
    int counts;
    std::string text;
  } cases[] = {
      {0, 0, 0, head + R"("tasks":[],"startup":[],"counters":[]})"},
      {2, 0, 0, head + R"("tasks":[)" + entry + "," + entry + R"(],"startup":[],"counters":[]})"},
      {0, 1, 0, head + R"("tasks":[],"startup":[)" + entry + R"(],"counters":[]})"},
      {1, 2, 0,
       head + R"("tasks":[)" + entry + R"(],"startup":[)" + entry + "," + entry +
           R"(],"counters":[]})"},
      {0, 0, 2, head + R"("tasks":[],"startup":[],"counters":[)" + count + "," + count + "]}"},
      {1, 0, 1, head + R"("tasks":[)" + entry + R"(],"startup":[],"counters":[)" + count + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A size hint of 0 only costs regrowth.
    StatusWriter writer({"v", 1, kStart, "a", "s"}, kStart, 0);
    for (int i = 0; i < c.tasks; ++i) writer.add_task(7, "m", "c", running);
    for (int i = 0; i < c.startup; ++i) writer.add_startup(7, "m", "c", running);
    for (int i = 0; i < c.counts; ++i) writer.add_counts("m", ModuleCount{});
    EXPECT_EQ(std::move(writer).finish(), c.text);
  }
}

// Each outcome lands in its own count, and the last end of its own stays
// whatever an operator's kill does after it; names are bounded.
TEST(ModuleCounts, EndsAreCountedByOutcomeAndTheLastOwnEndIsKept) {
  ModuleCounts counts;
  counts.started("job", kStart);
  counts.started("job", kStart + std::chrono::seconds(5));
  counts.ended("job", child(1, "job", "c", 0).exit_record);
  counts.ended("job", child(2, "job", "c", 3 << 8).exit_record);
  counts.ended("job", child(3, "job", "c", SIGTERM).exit_record);
  counts.killed_by_operator("job");
  ASSERT_EQ(counts.modules().size(), 1u);
  const ModuleCount& job = counts.modules().at("job");
  EXPECT_EQ(job.starts, 2u);
  EXPECT_EQ(job.last_started, kStart + std::chrono::seconds(5));
  EXPECT_EQ(job.exit_zero, 1u);
  EXPECT_EQ(job.exit_nonzero, 1u);
  EXPECT_EQ(job.signal, 1u);
  EXPECT_EQ(job.operator_kill, 1u);
  ASSERT_TRUE(job.last_end);
  EXPECT_EQ(job.last_end->signal, SIGTERM);

  StatusWriter writer({"v", 1, kStart, "a", "s"}, kStart, 0);
  writer.add_counts("job", job);
  EXPECT_EQ(json::parse(std::move(writer).finish())["counters"], json::parse(R"([
      {"module": "job", "starts": 2, "last_started": "2026-12-14T17:04:03.123Z",
       "ends": {"exit_zero": 1, "exit_nonzero": 1, "signal": 1, "operator_kill": 1},
       "last_end": {"ended": "2026-12-14T17:05:28.123Z", "signal": 15}}])"));

  // The module counted longest ago makes room for a new name.
  for (std::size_t i = 0; i < kMaxCountedModules; ++i) {
    counts.started("m" + std::to_string(i), kStart);
  }
  EXPECT_EQ(counts.modules().size(), kMaxCountedModules);
  EXPECT_FALSE(counts.modules().contains("job"));
  EXPECT_TRUE(counts.modules().contains("m0"));
}

// A module whose script runs keeps its counts however many names come after
// it, so that the script's end is counted beside its start; a deleted
// module's counts go (and its alerts with them), unless a script of it runs.
TEST(ModuleCounts, ARunningModuleIsNeverDroppedAndADeletedOneIsForgotten) {
  ModuleCounts counts;
  counts.started("longrun", kStart);
  counts.started("gone", kStart);
  counts.ended("gone", child(1, "gone", "c", 7 << 8).exit_record);
  for (std::size_t i = 0; i < kMaxCountedModules + 5; ++i) {
    counts.started("m" + std::to_string(i), kStart);
    counts.ended("m" + std::to_string(i), child(2, "m", "c", 0).exit_record);
  }
  EXPECT_EQ(counts.modules().size(), kMaxCountedModules);
  ASSERT_TRUE(counts.modules().contains("longrun"));
  counts.killed_by_operator("longrun");
  EXPECT_EQ(counts.modules().at("longrun").starts, 1u);
  EXPECT_EQ(counts.modules().at("longrun").operator_kill, 1u);

  counts.started("gone", kStart);
  counts.forget("gone");
  EXPECT_TRUE(counts.modules().contains("gone")) << "a script of it still runs";
  counts.ended("gone", child(3, "gone", "c", 7 << 8).exit_record);
  counts.forget("gone");
  EXPECT_FALSE(counts.modules().contains("gone"));
  counts.forget("never counted");
}

}  // namespace
}  // namespace vesk::Http

namespace vesk::Http {
namespace {

TEST(StatusReport, ATaskOfAChainSaysWhichAndTheChainsComeLast) {
  const ExitRecord running{kStart, {}, {}, {}, {}};
  StatusWriter writer({"v", 1, kStart, "a", "s"}, kStart, 0);
  writer.add_task(7, "m", "c", running, nullptr, 3);
  writer.add_task(8, "m", "c", running);
  writer.set_output_totals(R"({"held_bytes":0})");
  writer.add_member("chains", R"([{"id":3}])");
  writer.add_member("chain_counters", "{}");
  const std::string text = std::move(writer).finish();
  const json doc = json::parse(text);
  EXPECT_EQ(doc["tasks"][0]["chain"], 3);
  EXPECT_FALSE(doc["tasks"][1].contains("chain"));
  EXPECT_TRUE(text.ends_with(
      R"("startup":[],"counters":[],"output":{"held_bytes":0},"chains":[{"id":3}],"chain_counters":{}})"))
      << text;
}

}  // namespace
}  // namespace vesk::Http
