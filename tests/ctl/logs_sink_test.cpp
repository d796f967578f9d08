#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/logs_command.h"
#include "ctl/output_page.h"

namespace {

using nlohmann::json;
using vesk::ctl::KeptScript;
using vesk::ctl::OutputChunk;

KeptScript script() {
  KeptScript kept;
  kept.pid = 42;
  kept.started = "2027-01-02T10:00:00.000Z";
  kept.dropped = 70000;
  kept.evicted = 70000;
  return kept;
}

OutputChunk chunk(const std::string& bytes, const std::string& stream = "stdout") {
  return {stream, "2027-01-02T10:00:01.000Z", 0, bytes};
}

TEST(LabelledLogs, ShowsControlCharactersEscapedSoThatNoneCanOverwriteALabel) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"plain\ttab", "plain\ttab"},
      {"\rweb2: forged", "\\x0dweb2: forged"},
      {"\x1b[2K\x1b[1Aup", "\\x1b[2K\\x1b[1Aup"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(vesk::ctl::visible(c.bytes), c.shown);
  }
}

TEST(LabelledLogs, ShowsALineThatNeverEndsInPiecesAndNotesDropsOnStandardError) {
  std::ostringstream out;
  std::ostringstream err;
  const auto sink = vesk::ctl::labelled_logs_sink(out, err);
  const vesk::ctl::Target target = vesk::ctl::parse_host("127.0.0.1:9000");
  const std::string long_line(vesk::ctl::kLabelledLineMax + 10, 'x');
  sink->chunk(target, script(), chunk(long_line.substr(0, 100)));
  sink->chunk(target, script(), chunk(long_line.substr(100)));
  // The first piece is out before any newline came.
  EXPECT_EQ(out.str(), "127.0.0.1:9000: " + std::string(vesk::ctl::kLabelledLineMax, 'x') + "\n");
  sink->gap(target, script(), 0, 70000);
  EXPECT_EQ(out.str(), "127.0.0.1:9000: " + std::string(vesk::ctl::kLabelledLineMax, 'x') +
                           "\n127.0.0.1:9000: xxxxxxxxxx\n");
  EXPECT_EQ(err.str(),
            "orvctl: 127.0.0.1:9000: 70000 bytes of output are not kept (the daemon's budget for "
            "all scripts' output took them)\n");
}

TEST(JsonLogs, ACharacterSplitBetweenTwoReadsIsShownWholeOnce) {
  std::ostringstream out;
  const auto sink = vesk::ctl::json_logs_sink(out, vesk::ctl::Grouping::kOneTarget);
  const vesk::ctl::Target target = vesk::ctl::parse_host("127.0.0.1:9000");
  sink->chunk(target, script(), chunk("caf\xc3"));
  sink->chunk(target, script(), chunk("e on the other stream", "stderr"));
  sink->chunk(target, script(), chunk("\xa9 ok"));
  std::vector<json> lines;
  std::istringstream in(out.str());
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["data"], "caf");
  EXPECT_EQ(lines[1]["data"], "e on the other stream");
  EXPECT_EQ(lines[2]["data"], "\xc3\xa9 ok");
  // Each chunk's own bytes, exactly, where its text alone would lose them.
  EXPECT_EQ(lines[0]["base64"], "Y2Fmww==");
  EXPECT_EQ(lines[2]["base64"], "qSBvaw==");
  EXPECT_FALSE(lines[1].contains("base64"));
}

}  // namespace
