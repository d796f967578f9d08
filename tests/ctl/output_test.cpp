#include "ctl/output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ctl/report.h"

namespace {

using nlohmann::json;
using vesk::ctl::ListedScript;
using vesk::ctl::StartupProcess;

constexpr const char* kTwoScripts =
    "812 bash /srv/sub/job/_run.sh 1>/dev/null\n"
    "\n"
    "907 bash /srv/sub/web 2/_run.sh 1>/dev/null\n";

TEST(OutputTest, ParsesTheListTextWithModuleNames) {
  const struct {
    std::string text;
    std::vector<ListedScript> scripts;
  } cases[] = {
      {"", {}},
      {kTwoScripts,
       {{812, "job", "bash /srv/sub/job/_run.sh 1>/dev/null"},
        {907, "web 2", "bash /srv/sub/web 2/_run.sh 1>/dev/null"}}},
      {"5 bash rel/m/_run.sh 1>/dev/null\n", {{5, "m", "bash rel/m/_run.sh 1>/dev/null"}}},
      {"6 something else\n", {{6, "", "something else"}}},
      {"-1 bash /s/x/_run.sh 1>/dev/null\n", {{-1, "x", "bash /s/x/_run.sh 1>/dev/null"}}},
      {"garbage\n\n7 bash /x/_run.sh 1>/dev/null", {{7, "x", "bash /x/_run.sh 1>/dev/null"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vesk::ctl::parse_list(c.text), c.scripts);
  }
}

TEST(OutputTest, ParsesTheStartupProcessText) {
  const struct {
    std::string text;
    std::vector<StartupProcess> processes;
  } cases[] = {
      {"", {}},
      {"812\tAlive\t/srv/sub/_init/_run.sh", {{812, "Alive", "/srv/sub/_init/_run.sh"}}},
      {"1\tAlive\ta b\n2\tDead\tc\td", {{1, "Alive", "a b"}, {2, "Dead", "c\td"}}},
      {"x\tAlive\ty\n3 Dead z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vesk::ctl::parse_procs(c.text), c.processes);
  }
}

TEST(OutputTest, JsonShapes) {
  EXPECT_EQ(vesk::ctl::list_json(""), json::array());
  EXPECT_EQ(
      vesk::ctl::list_json(kTwoScripts),
      json::parse(R"([{"pid":812,"module":"job","command":"bash /srv/sub/job/_run.sh 1>/dev/null"},
                            {"pid":907,"module":"web 2","command":"bash /srv/sub/web 2/_run.sh 1>/dev/null"}])"));
  EXPECT_EQ(vesk::ctl::procs_json("4\tDead\t/s/_init/_run.sh"),
            json::parse(R"([{"pid":4,"state":"Dead","command":"/s/_init/_run.sh"}])"));

  const struct {
    int status;
    std::string body;
    json expected;
  } answers[] = {
      {200, "OK", {{"ok", true}}},
      {200, "clear failed", {{"ok", false}, {"status", 200}, {"error", "clear failed"}}},
      {400, "模块创建失败", {{"ok", false}, {"status", 400}, {"error", "模块创建失败"}}},
      {500, "", {{"ok", false}, {"status", 500}, {"error", ""}}},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.body);
    EXPECT_EQ(vesk::ctl::answer_json({a.status, a.body}), a.expected);
  }
  EXPECT_EQ(vesk::ctl::daemon_result_json("h:1", json::array()),
            json::parse(R"({"daemon":"h:1","result":[]})"));
  EXPECT_EQ(vesk::ctl::daemon_error_json("h:1", "down"),
            json::parse(R"({"daemon":"h:1","error":"down"})"));
}

TEST(OutputTest, TablesAlignColumnsUnderAHeader) {
  EXPECT_EQ(vesk::ctl::list_table(""), "PID  MODULE  COMMAND\n");
  EXPECT_EQ(vesk::ctl::list_table(kTwoScripts),
            "PID  MODULE  COMMAND\n"
            "812  job     bash /srv/sub/job/_run.sh 1>/dev/null\n"
            "907  web 2   bash /srv/sub/web 2/_run.sh 1>/dev/null\n");
  EXPECT_EQ(vesk::ctl::procs_table("12345\tAlive\t/a\n6\tDead\t/b"),
            "PID    STATE  COMMAND\n"
            "12345  Alive  /a\n"
            "6      Dead   /b\n");
  EXPECT_EQ(vesk::ctl::list_table("9 other\n"), "PID  MODULE  COMMAND\n9    -       other\n");
}

TEST(OutputTest, ReportWrapsSeveralTargetsAndExitsWithTheWorstVerdict) {
  using vesk::ctl::CommandResult;
  using vesk::ctl::Grouping;
  using vesk::ctl::TargetOutcome;
  using vesk::ctl::Verdict;
  vesk::ctl::Target a;
  a.host = "a";
  vesk::ctl::Target b;
  b.host = "b";
  const TargetOutcome done{a, CommandResult{Verdict::kDone, {{"ok", true}}, "OK\n"}, ""};
  const TargetOutcome refused{
      b, CommandResult{Verdict::kRefused, vesk::ctl::refusal_json(400, "no"), "no"}, ""};
  const TargetOutcome down{b, std::nullopt, "cannot reach orvd at b:8086"};

  EXPECT_EQ(vesk::ctl::outcomes_json({done}, Grouping::kOneTarget), json({{"ok", true}}));
  EXPECT_TRUE(vesk::ctl::outcomes_json({down}, Grouping::kOneTarget).is_null());
  EXPECT_EQ(vesk::ctl::outcomes_json({done, down}, Grouping::kPerTarget),
            json::parse(R"([{"daemon":"a:8086","result":{"ok":true}},
                            {"daemon":"b:8086","error":"cannot reach orvd at b:8086"}])"));

  const struct {
    std::vector<TargetOutcome> outcomes;
    int status;
  } cases[] = {{{}, 0}, {{done}, 0}, {{done, refused}, 1}, {{refused, down}, 2}, {{down, done}, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(vesk::ctl::report(c.outcomes, vesk::ctl::OutputFormat::kHuman, Grouping::kPerTarget,
                                out, err),
              c.status);
  }

  std::ostringstream out;
  std::ostringstream err;
  vesk::ctl::report({done, refused}, vesk::ctl::OutputFormat::kHuman, Grouping::kPerTarget, out,
                    err);
  EXPECT_EQ(out.str(), "==> a:8086 <==\nOK\n\n==> b:8086 <==\n");
  EXPECT_EQ(err.str(), "orvctl: b:8086: no\n");
}

TEST(OutputTest, TextThatIsNotUtf8StaysRawInTablesAndBecomesReplacementCharactersInJson) {
  using vesk::ctl::CommandResult;
  using vesk::ctl::Grouping;
  using vesk::ctl::OutputFormat;
  using vesk::ctl::TargetOutcome;
  using vesk::ctl::Verdict;
  // A subsystem path in Latin-1 ("su\xe9b"), and a cut-off UTF-8 sequence.
  const std::string text =
      "7 bash /srv/su\xe9"
      "b/job/_run.sh 1>/dev/null\n8 caf\xc3\n";
  EXPECT_EQ(vesk::ctl::list_table(text),
            "PID  MODULE  COMMAND\n"
            "7    job     bash /srv/su\xe9"
            "b/job/_run.sh 1>/dev/null\n"
            "8    -       caf\xc3\n");

  vesk::ctl::Target target;
  target.host = "h\xff";
  const CommandResult listed{Verdict::kDone, vesk::ctl::list_json(text), ""};
  const TargetOutcome outcomes[] = {{target, listed, ""}, {target, std::nullopt, "said \xe9"}};
  const json expected = json::parse(R"([
    {"daemon": "h\ufffd:8086", "result": [
      {"pid": 7, "module": "job", "command": "bash /srv/su\ufffdb/job/_run.sh 1>/dev/null"},
      {"pid": 8, "module": "", "command": "caf\ufffd"}]},
    {"daemon": "h\ufffd:8086", "error": "said \ufffd"}])");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(vesk::ctl::report({outcomes[0], outcomes[1]}, OutputFormat::kJson, Grouping::kPerTarget,
                              out, err),
            2);
  EXPECT_EQ(json::parse(out.str()), expected) << out.str();
  EXPECT_EQ(vesk::ctl::json_text(json("\xe9")), "\"\xef\xbf\xbd\"");
}

}  // namespace
