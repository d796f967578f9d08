/*
 * Checks two pure steps of the exporter with tables of input: turning a timeout header into a time
 * limit, and parsing one target.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exporter/exporter_server.h"
#include "exporter/scraper.h"

namespace {

using namespace std::chrono_literals;

TEST(ScrapeBound, IsPrometheusTimeoutLessTheWayBackOrTenSecondsWithoutOne) {
  // 2.5 s less 500 ms gives 2000 ms; 0.6 would leave only 100 ms, so the floor of 500 ms applies.
  // Zero, negative or unparsable text gives the default.
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> cases = {
      {"10", 9500ms}, {"2.5", 2000ms}, {"0.6", 500ms},   {"0.2", 500ms},  {"", 10000ms},
      {"0", 10000ms}, {"-3", 10000ms}, {"ten", 10000ms}, {"5s", 10000ms}, {"nan", 10000ms},
  };
  for (const auto& [header, bound] : cases) {
    EXPECT_EQ(vesk::exporter::scrape_bound(header), bound) << "'" << header << "'";
  }
}

TEST(ProbeTarget, TakesOneTargetInAnyFormOfAHostsFile) {
  using vesk::ctl::Target;
  // The second argument only fills in a missing port: "web7" gets 8086, while "[::1]:9000" keeps
  // its own.
  const Target tcp = vesk::exporter::probe_target("web7", 8086);
  EXPECT_EQ(tcp.label(), "web7:8086");
  EXPECT_EQ(vesk::exporter::probe_target("[::1]:9000", 8086).label(), "[::1]:9000");
  EXPECT_EQ(vesk::exporter::probe_target("unix:/run/orvd/orvd.sock", 8086).transport,
            Target::Transport::kUnix);
  const Target ssh = vesk::exporter::probe_target("ssh://ops@db2:2222", 8086);
  EXPECT_EQ(ssh.transport, Target::Transport::kSsh);
  EXPECT_EQ(ssh.label(), "ssh://ops@db2:2222");

  for (const std::string bad : {"", "  ", "web7\nweb8", "web7 # comment", "# web7", "web7\r",
                                "unix:relative", "web7:99999", "a\x01"}) {
    EXPECT_THROW(vesk::exporter::probe_target(bad, 8086), std::invalid_argument) << bad;
  }
}

}  // namespace
