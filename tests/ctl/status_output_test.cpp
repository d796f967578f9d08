/*
 * Checks how the daemon's JSON status document is parsed and then rendered as tables and as JSON.
 * Two fixed documents feed most of the tests: one without restart chains and one with them.
 * parse_status turns the text into a JSON value, which the table, JSON and lookup functions then
 * take. Ages are worked out from the document's own "now", so the expected texts do not depend on
 * when the tests run. The helpers for times and durations are also tested by themselves.
 */
#include "ctl/status_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using namespace vesk::ctl;
using std::chrono::seconds;

// A status document as orvd writes it, 100 s after the daemon started.
const char* kStatus = R"({
  "daemon": {"version": "0.2.0", "pid": 4242, "started": "2026-12-14T17:00:00.000Z",
             "now": "2026-12-14T17:01:40.500Z", "address": "http://127.0.0.1:8086",
             "subsystem": "/srv/sub"},
  "tasks": [
    {"pid": 11, "module": "a", "command": "bash /srv/sub/a/_run.sh 1>/dev/null",
     "state": "running", "started": "2026-12-14T17:00:10.000Z", "ended": null},
    {"pid": 12, "module": "b", "command": "bash /srv/sub/b/_run.sh 1>/dev/null",
     "state": "exited", "exit_status": 3, "started": "2026-12-14T17:00:10.000Z",
     "ended": "2026-12-14T17:00:20.000Z"},
    {"pid": 13, "module": "", "command": "odd", "state": "exited", "signal": 9,
     "started": "2026-12-14T17:00:10.000Z", "ended": "2026-12-14T17:01:38.000Z"}],
  "startup": [
    {"pid": 10, "module": "_init", "command": "/srv/sub/_init/_run.sh", "state": "exited",
     "exit_status": 0, "started": "2026-12-14T17:00:00.100Z",
     "ended": "2026-12-14T17:00:00.200Z"}]})";

// Parses anew on each call, so a test may change its copy without touching the others.
json status() {
  return *parse_status(kStatus);
}

TEST(StatusOutputTest, ShortDurations) {
  // At most two neighbouring units are shown and the rest is cut off, not rounded. 7259 is 2 h 0
  // min 59 s and prints "2h", since the minutes are zero; 86399 stays "23h59m". Negative durations
  // print as "0s".
  const std::pair<long long, const char*> cases[] = {
      {-5, "0s"},     {0, "0s"},        {45, "45s"},      {60, "1m"},
      {192, "3m12s"}, {3599, "59m59s"}, {7200, "2h"},     {7500, "2h5m"},
      {7259, "2h"},   {345600, "4d"},   {356400, "4d3h"}, {86399, "23h59m"},
  };
  for (const auto& [count, text] : cases) {
    SCOPED_TRACE(count);
    EXPECT_EQ(short_duration(seconds(count)), text);
  }
}

TEST(StatusOutputTest, StateTexts) {
  // A signal gives "killed by", an exit status is appended to "exited", and with neither the bare
  // state remains.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"state": "running"})", "running"},
      {R"({"state": "exited", "exit_status": 0})", "exited 0"},
      {R"({"state": "exited", "exit_status": 3})", "exited 3"},
      {R"({"state": "exited", "signal": 9})", "killed by 9"},
      {R"({"state": "exited"})", "exited"},
  };
  for (const auto& [child, text] : cases) {
    SCOPED_TRACE(child);
    EXPECT_EQ(state_text(json::parse(child)), text);
  }
}

TEST(StatusOutputTest, ParsesUtcTimes) {
  const auto base = parse_utc("2026-12-14T17:00:00Z");
  // The lines below dereference this value, so a failed parse has to end the test here.
  ASSERT_TRUE(base);
  // 20801 days of 86400 s plus 17 h (61200 s) make 1797267600. The local time zone must not enter
  // into it.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(*base), 1797267600);
  EXPECT_EQ(*parse_utc("2026-12-14T17:00:00.250Z") - *base, std::chrono::milliseconds(250));
  // The closing Z is required and nothing may follow it.
  for (const char* bad : {"", "yesterday", "2026-12-14T17:00:00", "2026-12-14T17:00:00Zx"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_utc(bad));
  }
}

TEST(StatusOutputTest, RefusesDocumentsOfAnotherShape) {
  // In turn: two texts that are not JSON, an array instead of an object, no "daemon", no
  // "startup", and a pid that is a string.
  for (const char* text :
       {"", "OK", "[]", R"({"tasks": [], "startup": []})", R"({"daemon": {}, "tasks": []})",
        R"({"daemon": {}, "tasks": [{"pid": "1"}], "startup": []})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_status(text));
  }
  // An empty "daemon" object is enough to parse, so code that reads its fields must cope with
  // missing ones.
  EXPECT_TRUE(parse_status(R"({"daemon": {}, "tasks": [], "startup": []})"));
}

TEST(StatusOutputTest, ListTableShowsStateAndSinceByTheDaemonsClock) {
  // A running script counts from its start and an ended one from its end. With now at 17:01:40.5,
  // pid 11 is 90.5 s old and shows 1m30s, while pid 12 ended 80.5 s ago and shows 1m20s. An empty
  // module prints as "-".
  EXPECT_EQ(list_table_of_status(status()),
            "PID  MODULE  STATE        SINCE  COMMAND\n"
            "11   a       running      1m30s  bash /srv/sub/a/_run.sh 1>/dev/null\n"
            "12   b       exited 3     1m20s  bash /srv/sub/b/_run.sh 1>/dev/null\n"
            "13   -       killed by 9  2s     odd\n");
}

TEST(StatusOutputTest, ProcsTable) {
  // Only the "startup" entries appear here. The process ended 100.3 s before now, which is cut to
  // 1m40s.
  EXPECT_EQ(procs_table_of_status(status()),
            "PID  STATE     SINCE  COMMAND\n"
            "10   exited 0  1m40s  /srv/sub/_init/_run.sh\n");
}

TEST(StatusOutputTest, ListJsonAddsStateExitSignalAndTimes) {
  const json list = list_json_of_status(status());
  ASSERT_EQ(list.size(), 3u);
  // Task 11 has neither exit_status nor signal in the document. Both keys are still written, as
  // null, so readers find the same keys on running and ended scripts.
  EXPECT_EQ(list[0], json::parse(R"({"pid": 11, "module": "a",
      "command": "bash /srv/sub/a/_run.sh 1>/dev/null", "state": "running",
      "exit_status": null, "signal": null, "started": "2026-12-14T17:00:10.000Z",
      "ended": null})"));
  EXPECT_EQ(list[1]["exit_status"], 3);
  EXPECT_EQ(list[1]["signal"], nullptr);
  EXPECT_EQ(list[2]["state"], "exited");
  EXPECT_EQ(list[2]["signal"], 9);
  EXPECT_EQ(list[2]["ended"], "2026-12-14T17:01:38.000Z");
}

TEST(StatusOutputTest, ProcsJsonKeepsAliveAndDead) {
  // This form names states differently: "exited" becomes "Dead". The module is left out.
  EXPECT_EQ(procs_json_of_status(status()), json::parse(R"([{"pid": 10, "state": "Dead",
      "command": "/srv/sub/_init/_run.sh", "exit_status": 0, "signal": null,
      "started": "2026-12-14T17:00:00.100Z", "ended": "2026-12-14T17:00:00.200Z"}])"));
}

TEST(StatusOutputTest, StatusSummary) {
  // Uptime is now less started, 100.5 s, cut to whole seconds. Tasks and start-up processes are
  // counted separately.
  EXPECT_EQ(status_json(status()), json::parse(R"({"version": "0.2.0", "pid": 4242,
      "started": "2026-12-14T17:00:00.000Z", "now": "2026-12-14T17:01:40.500Z",
      "address": "http://127.0.0.1:8086", "subsystem": "/srv/sub", "uptime_seconds": 100,
      "tasks": {"running": 1, "exited": 2}, "startup": {"running": 0, "exited": 1}})"));
  // The document has no chains, so the table has no chains line.
  EXPECT_EQ(status_table(status()),
            "version    0.2.0\n"
            "pid        4242\n"
            "started    2026-12-14T17:00:00.000Z\n"
            "uptime     1m40s\n"
            "address    http://127.0.0.1:8086\n"
            "subsystem  /srv/sub\n"
            "scripts    1 running, 2 exited\n"
            "startup    0 running, 1 exited\n");
}

TEST(StatusOutputTest, WritesTimesAsTheDaemonReadsThem) {
  // Reading and writing must be exact inverses down to the millisecond. The epoch shows that zero
  // milliseconds are still written as ".000".
  const char* const text = "2026-12-14T17:03:58.123Z";
  EXPECT_EQ(utc_text(*parse_utc(text)), text);
  EXPECT_EQ(utc_text(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(StatusOutputTest, ParsesDurationsForEndedBefore) {
  // Parts add up: "1d2h3m4s" is 86400 + 7200 + 180 + 4 = 93784 seconds. A part may exceed its
  // usual range, as "90m" does, and leading zeros are accepted.
  const std::pair<const char*, long long> good[] = {
      {"30s", 30},       {"15m", 900},        {"1h", 3600}, {"2d", 172800}, {"1h30m", 5400},
      {"2d12h", 216000}, {"1d2h3m4s", 93784}, {"0s", 0},    {"90m", 5400},  {"01h", 3600},
  };
  for (const auto& [text, count] : good) {
    SCOPED_TRACE(text);
    const auto parsed = parse_duration(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->count(), count);
  }
  // Units must go from large to small, each at most once, so "30m1h" and "1h1h" fail. Signs,
  // spaces, fractions and capitals are refused. "9999999999d" is about 8.6e14 s, which would fit
  // in 64 bits, so the accepted range is narrower than the integer type.
  for (const char* bad : {"", "1", "h", "1x", "1H", "-1h", "+1h", " 1h", "1h ", "1.5h", "1h1h",
                          "30m1h", "1h-5m", "1w", "99999999999999999999s", "9999999999d"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_duration(bad));
  }
}

// The kernel may give an ended script's pid to a newer one: both are listed.
TEST(StatusOutputTest, TellsTheEndedScriptsOfAPidFromARunningOne) {
  // Pid 12 now occurs twice: once exited in the base document and once running here.
  json doc = status();
  doc["tasks"].push_back(json::parse(R"({"pid": 12, "module": "c", "command": "c",
      "state": "running", "started": "2026-12-14T17:01:00.000Z", "ended": null})"));
  const TasksOfPid reused = tasks_of_pid(doc, 12);
  // An ended script is identified by its start time, because the pid alone no longer tells the two
  // apart.
  EXPECT_EQ(reused.ended_started, std::vector<std::string>{"2026-12-14T17:00:10.000Z"});
  EXPECT_TRUE(reused.running);
  const TasksOfPid running = tasks_of_pid(doc, 11);
  EXPECT_TRUE(running.ended_started.empty());
  EXPECT_TRUE(running.running);
  const TasksOfPid nobody = tasks_of_pid(doc, 10);  // a start-up process's pid
  EXPECT_TRUE(nobody.ended_started.empty());
  EXPECT_FALSE(nobody.running);
}

TEST(StatusOutputTest, EndedBeforeCountsBackFromTheDaemonsNow) {
  // 17:01:40.500 less 90 s is 17:00:10.500; the milliseconds are kept.
  EXPECT_EQ(ended_before_time(status(), seconds(90)), "2026-12-14T17:00:10.500Z");
  EXPECT_EQ(ended_before_time(status(), seconds(0)), "2026-12-14T17:01:40.500Z");
  // A million days reaches back far beyond 1970, so the result stops at the epoch.
  EXPECT_EQ(ended_before_time(status(), seconds(1'000'000LL * 86400)), "1970-01-01T00:00:00.000Z");
  json without_now = status();
  without_now["daemon"].erase("now");
  // Without the daemon's now there is no result; the local clock does not stand in for it.
  EXPECT_FALSE(ended_before_time(without_now, seconds(90)));
}

}  // namespace

namespace {

// Chain 4 waits 2.5 s for its third child after two quick ends; chain 5 gave
// up, its script gone.
const char* kChained = R"({
  "daemon": {"version": "0.2.0", "pid": 1, "started": "2026-12-14T17:00:00.000Z",
             "now": "2026-12-14T17:01:40.500Z", "address": "a", "subsystem": "s"},
  "tasks": [
    {"pid": 21, "module": "web", "command": "c", "state": "exited", "exit_status": 1,
     "started": "2026-12-14T17:01:30.000Z", "ended": "2026-12-14T17:01:31.000Z", "chain": 4},
    {"pid": 22, "module": "web", "command": "c", "state": "exited", "exit_status": 1,
     "started": "2026-12-14T17:01:32.000Z", "ended": "2026-12-14T17:01:40.000Z", "chain": 4},
    {"pid": 23, "module": "job", "command": "c", "state": "exited", "signal": 9,
     "started": "2026-12-14T17:01:00.000Z", "ended": "2026-12-14T17:01:40.000Z", "chain": 5},
    {"pid": 24, "module": "one", "command": "c", "state": "running",
     "started": "2026-12-14T17:01:00.000Z", "ended": null}],
  "startup": [],
  "chains": [
    {"id": 4, "module": "web", "state": "waiting", "pid": null,
     "latest": {"pid": 22, "started": "2026-12-14T17:01:32.000Z"}, "restarts": 1,
     "last_exit": {"exit_status": 1, "ended": "2026-12-14T17:01:40.000Z"},
     "next_start": "2026-12-14T17:01:43.000Z", "delay_ms": 2500,
     "policy": {"on": "failure", "delay_ms": 1250, "max_delay_ms": 60000,
                "start_limit": {"count": 5, "interval_ms": 60000}}},
    {"id": 5, "module": "job", "state": "gave-up", "pid": null,
     "latest": {"pid": 23, "started": "2026-12-14T17:01:00.000Z"}, "restarts": 0,
     "last_exit": {"signal": 9, "ended": "2026-12-14T17:01:40.000Z"},
     "next_start": null, "delay_ms": null, "error": "no script",
     "policy": {"on": "always", "delay_ms": 0, "max_delay_ms": 0, "start_limit": "none"}}]})";

TEST(StatusOutputTest, ListShowsEachChildsChainAndTheLatestOnesState) {
  const json doc = *parse_status(kChained);
  // The CHAIN column appears because this document has chains. Pids 21 and 22 both belong to chain
  // 4, but only 22, its latest child, shows what the chain is doing. The 2.5 s is what next_start
  // 17:01:43.0 less now 17:01:40.5 comes to. Pid 24 has no chain and shows "-".
  EXPECT_EQ(list_table_of_status(doc),
            "PID  MODULE  STATE        SINCE  CHAIN                       COMMAND\n"
            "21   web     exited 1     9s     4                           c\n"
            "22   web     exited 1     0s     4: restart in 2.5s          c\n"
            "23   job     killed by 9  0s     5: gave up (launch failed)  c\n"
            "24   one     running      40s    -                           c\n");
  const json list = list_json_of_status(doc);
  // An earlier child still carries the chain's current state and next start; "latest" tells it
  // apart from the newest one.
  EXPECT_EQ(list[0]["chain"], json::parse(R"({"id": 4, "state": "waiting", "latest": false,
      "restarts": 1, "next_start": "2026-12-14T17:01:43.000Z"})"));
  EXPECT_TRUE(list[1]["chain"]["latest"]);
  // A script outside any chain lacks the key altogether, rather than having it as null.
  EXPECT_FALSE(list[3].contains("chain"));
}

TEST(StatusOutputTest, StatusCountsTheChainsAndTablesThem) {
  const json doc = *parse_status(kChained);
  const std::string table = status_table(doc);
  // Chain 5 has an "error", which takes the place of its last exit by signal 9. Policies are
  // written in the flags' words: "failure" becomes "on-failure", 1250 ms stays in milliseconds
  // because it is not whole seconds, 60000 becomes "1m", and "none" reads "no limit".
  EXPECT_NE(table.find("chains     1 waiting, 1 gave up\n\n"
                       "CHAIN  MODULE  STATE    PID  RESTARTS  LAST                      NEXT     "
                       "POLICY\n"
                       "4      web     waiting  -    1         exited 1                  in 2.5s  "
                       "on-failure 1250ms..1m, 5 starts/1m\n"
                       "5      job     gave-up  -    0         cannot launch: no script  -        "
                       "always 0s..0s, no limit\n"),
            std::string::npos)
      << table;
  // The JSON form passes the chains through unchanged.
  EXPECT_EQ(status_json(doc)["chains"], doc["chains"]);
}

}  // namespace
