// The exact text of `orvctl --json`: programs and scripts read it, so its
// layout is part of the interface (two-space indentation, keys in
// alphabetical order, UTF-8 as it is, one line end after the document).
#include "ctl/report.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ctl/output.h"

namespace vesk::ctl {
namespace {

// Builds a successful outcome. The human text stays empty because these tests print JSON only.
TargetOutcome done(const std::string& host, nlohmann::json value) {
  return TargetOutcome{parse_host(host), CommandResult{Verdict::kDone, std::move(value), ""}, ""};
}

// Returns the normal output alone; the exit status and the error stream are dropped.
std::string json_output(const std::vector<TargetOutcome>& outcomes, Grouping grouping) {
  std::ostringstream out, err;
  report(outcomes, OutputFormat::kJson, grouping, out, err);
  return out.str();
}

// The input has pid first and the output has it last: nlohmann::json keeps object keys sorted.
// With kOneTarget the value is printed without a "daemon" wrapper.
TEST(JsonReport, OneTargetIsPrettyPrintedWithSortedKeys) {
  const auto list = nlohmann::json::parse(
      R"([{"pid": 812, "module": "job", "command": "bash /s/job/_run.sh 1>/dev/null"}])");
  EXPECT_EQ(json_output({done("h:1", list)}, Grouping::kOneTarget),
            "[\n"
            "  {\n"
            "    \"command\": \"bash /s/job/_run.sh 1>/dev/null\",\n"
            "    \"module\": \"job\",\n"
            "    \"pid\": 812\n"
            "  }\n"
            "]\n");
  // An empty array stays on one line, without indentation.
  EXPECT_EQ(json_output({done("h:1", nlohmann::json::array())}, Grouping::kOneTarget), "[]\n");
}

TEST(JsonReport, SeveralTargetsKeepTheirOrderAndTheDaemonsTextAsItIs) {
  // The helper sets kDone, so the verdict is changed afterwards to match the refusal.
  TargetOutcome refused = done("b:2", refusal_json(400, "模块创建失败"));
  refused.result->verdict = Verdict::kRefused;
  TargetOutcome unreachable{parse_host("c:3"), std::nullopt, "down"};
  EXPECT_EQ(json_output({done("a:1", nlohmann::json{{"ok", true}}), refused, unreachable},
                        Grouping::kPerTarget),
            "[\n"
            "  {\n"
            "    \"daemon\": \"a:1\",\n"
            "    \"result\": {\n"
            "      \"ok\": true\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"daemon\": \"b:2\",\n"
            "    \"result\": {\n"
            "      \"error\": \"模块创建失败\",\n"
            "      \"ok\": false,\n"
            "      \"status\": 400\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"daemon\": \"c:3\",\n"
            "    \"error\": \"down\"\n"
            "  }\n"
            "]\n");
}

}  // namespace
}  // namespace vesk::ctl
