#include "ctl/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ctl/report.h"

namespace {

using nlohmann::json;
using vesk::ctl::Grouping;
using vesk::ctl::ListedScript;
using vesk::ctl::StartupProcess;
using vesk::ctl::TargetOutcome;

// The empty line must be skipped, and "web 2" holds a space, so a parser that cuts the path at
// blanks would lose part of the name.
constexpr const char* kTwoScripts =
    "812 bash /srv/sub/job/_run.sh 1>/dev/null\n"
    "\n"
    "907 bash /srv/sub/web 2/_run.sh 1>/dev/null\n";

// The module is the directory right above _run.sh: "rel/m/_run.sh" gives "m". A command without
// that script keeps its row with an empty module, a line without a leading number is dropped, and
// the last line needs no line end.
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
    // All rows share one assertion line, so the input text is what tells a failing row from the
    // others.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vesk::ctl::parse_list(c.text), c.scripts);
  }
}

// Only the first two tabs separate fields: "2\tDead\tc\td" yields the command "c\td". A pid that
// is not a number, or blanks in place of tabs, drops the line without an error.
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
  // No scripts must give an empty array, not null, so that readers can loop over it.
  EXPECT_EQ(vesk::ctl::list_json(""), json::array());
  EXPECT_EQ(
      vesk::ctl::list_json(kTwoScripts),
      json::parse(R"([{"pid":812,"module":"job","command":"bash /srv/sub/job/_run.sh 1>/dev/null"},
                            {"pid":907,"module":"web 2","command":"bash /srv/sub/web 2/_run.sh 1>/dev/null"}])"));
  EXPECT_EQ(vesk::ctl::procs_json("4\tDead\t/s/_init/_run.sh"),
            json::parse(R"([{"pid":4,"state":"Dead","command":"/s/_init/_run.sh"}])"));

  // Status 200 alone is not success: "clear failed" arrives with 200 and still becomes ok false.
  // On failure the body is the error text, even when it is empty.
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
  // The header appears even when there are no rows.
  EXPECT_EQ(vesk::ctl::list_table(""), "PID  MODULE  COMMAND\n");
  EXPECT_EQ(vesk::ctl::list_table(kTwoScripts),
            "PID  MODULE  COMMAND\n"
            "812  job     bash /srv/sub/job/_run.sh 1>/dev/null\n"
            "907  web 2   bash /srv/sub/web 2/_run.sh 1>/dev/null\n");
  // The widest cell sets the column, header included: 12345 is five wide, so PID is padded to five
  // and two blanks follow.
  EXPECT_EQ(vesk::ctl::procs_table("12345\tAlive\t/a\n6\tDead\t/b"),
            "PID    STATE  COMMAND\n"
            "12345  Alive  /a\n"
            "6      Dead   /b\n");
  // An empty module is shown as "-", which keeps the column from looking blank.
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
  EXPECT_EQ(out.str(), "==> a:8086 <==\nOK\n\n==> b:8086 <==\norvctl: no\n");
  EXPECT_EQ(err.str(), "orvctl: 2 daemons: 1 done, 1 refused, 0 unreachable\n");

  // The explanation of a protocol's refusal follows it, alone or in its section.
  TargetOutcome explained = refused;
  explained.result->explanation = "what it means";
  std::ostringstream one_out;
  std::ostringstream one_err;
  vesk::ctl::report({explained}, vesk::ctl::OutputFormat::kHuman, Grouping::kOneTarget, one_out,
                    one_err);
  EXPECT_EQ(one_out.str(), "");
  EXPECT_EQ(one_err.str(), "no\norvctl: what it means\n");
  // A refusal orvctl made itself says whose it is, alone too.
  TargetOutcome own = refused;
  own.result->own_text = true;
  std::ostringstream own_err;
  vesk::ctl::report({own}, vesk::ctl::OutputFormat::kHuman, Grouping::kOneTarget, one_out, own_err);
  EXPECT_EQ(own_err.str(), "orvctl: no\n");
  std::ostringstream both_out;
  std::ostringstream both_err;
  vesk::ctl::report({done, explained}, vesk::ctl::OutputFormat::kHuman, Grouping::kPerTarget,
                    both_out, both_err);
  EXPECT_EQ(both_out.str(),
            "==> a:8086 <==\nOK\n\n==> b:8086 <==\norvctl: no\norvctl: what it means\n");
}

// Each test gets new targets and empty streams. The streams are members, so they outlive a
// RunReport declared in a test body, which writes to them.
class RunReportTest : public testing::Test {
 protected:
  RunReportTest() {
    a_.host = "a";
    b_.host = "b";
    c_.host = "c";
  }
  vesk::ctl::Target a_;
  vesk::ctl::Target b_;
  vesk::ctl::Target c_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(RunReportTest, PrintsEachSectionAsItComesAndJsonInTargetOrder) {
  using vesk::ctl::CommandResult;
  using vesk::ctl::Verdict;
  const TargetOutcome first{a_, CommandResult{Verdict::kDone, {{"ok", true}}, "OK\n"}, ""};
  const TargetOutcome second{b_, std::nullopt, "cannot reach orvd at b:8086"};
  const TargetOutcome third{c_, CommandResult{Verdict::kDone, {{"ok", true}}, "OK\n"}, ""};
  {
    vesk::ctl::RunReport run(vesk::ctl::OutputFormat::kHuman, Grouping::kPerTarget, 3, out_, err_);
    run.add(third);
    EXPECT_EQ(out_.str(), "==> c:8086 <==\nOK\n");  // before the others are in
    run.add(second);
    run.add(first);
    EXPECT_EQ(run.finish({first, second, third}), 2);
  }
  // A target that failed says why in its own section.
  EXPECT_EQ(out_.str(),
            "==> c:8086 <==\nOK\n\n==> b:8086 <==\norvctl: cannot reach orvd at b:8086\n\n"
            "==> a:8086 <==\nOK\n");
  EXPECT_EQ(err_.str(), "orvctl: 3 daemons: 2 done, 0 refused, 1 unreachable\n");

  std::ostringstream json_out;
  std::ostringstream json_err;
  vesk::ctl::RunReport run(vesk::ctl::OutputFormat::kJson, Grouping::kPerTarget, 3, json_out,
                           json_err);
  run.add(third);
  run.add(first);
  EXPECT_EQ(json_out.str(), "");
  run.add(second);
  EXPECT_EQ(run.finish({first, second, third}), 2);
  const json document = json::parse(json_out.str());
  ASSERT_EQ(document.size(), 3u);
  EXPECT_EQ(document[0]["daemon"], "a:8086");
  EXPECT_EQ(document[1]["daemon"], "b:8086");
  EXPECT_EQ(document[2]["daemon"], "c:8086");
  EXPECT_EQ(json_err.str(), "orvctl: 3 daemons: 2 done, 0 refused, 1 unreachable\n");
}

TEST_F(RunReportTest, ShowsProgressWhileALongRunGoesOnAndErasesIt) {
  using vesk::ctl::CommandResult;
  using vesk::ctl::Verdict;
  const TargetOutcome done{a_, CommandResult{Verdict::kDone, {{"ok", true}}, "OK\n"}, ""};
  const TargetOutcome refused{
      b_, CommandResult{Verdict::kRefused, vesk::ctl::refusal_json(400, "no"), "no"}, ""};
  {
    vesk::ctl::RunReport run(vesk::ctl::OutputFormat::kHuman, Grouping::kPerTarget, 2, out_, err_,
                             vesk::ctl::Progress::kShown);
    run.add(done);
    run.add(refused);
    // The line appears after a second; err_ is read only once the report is done with it.
    for (int i = 0; i < 2000 && !run.showing_progress(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(run.showing_progress());
    EXPECT_EQ(run.finish({done, refused}), 1);
    EXPECT_FALSE(run.showing_progress());
  }
  const std::string err = err_.str();
  EXPECT_NE(err.find("orvctl: 2/2 daemons done"), std::string::npos) << err;
  // Erased with blanks before the summary, which stands alone on its line.
  const std::string erase = "\r" + std::string(std::strlen("orvctl: 2/2 daemons done"), ' ') + "\r";
  EXPECT_TRUE(err.ends_with(erase + "orvctl: 2 daemons: 1 done, 1 refused, 0 unreachable\n"))
      << err;
  EXPECT_EQ(out_.str(), "==> a:8086 <==\nOK\n\n==> b:8086 <==\norvctl: no\n");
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
  // The literals are split after \xe9 because a hex escape takes in every hex digit that follows,
  // and "b" is one.
  EXPECT_EQ(vesk::ctl::list_table(text),
            "PID  MODULE  COMMAND\n"
            "7    job     bash /srv/su\xe9"
            "b/job/_run.sh 1>/dev/null\n"
            "8    -       caf\xc3\n");

  vesk::ctl::Target target;
  // The host is not UTF-8 either, so the "daemon" field needs the same replacement as the
  // commands.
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
  // One bad byte becomes U+FFFD, which is the three bytes EF BF BD in UTF-8.
  EXPECT_EQ(vesk::ctl::json_text(json("\xe9")), "\"\xef\xbf\xbd\"");
}

}  // namespace
