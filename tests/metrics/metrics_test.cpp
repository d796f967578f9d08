#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "metrics/daemon_metrics.h"
#include "metrics/exposition.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using vesk::metrics::DaemonReading;

TEST(Exposition, EscapesWhatTheFormatRequiresAndNothingElse) {
  struct Case {
    std::string raw, label, help;
  };
  const std::vector<Case> cases = {
      {"plain web", "plain web", "plain web"},
      {R"(a"b)", R"(a\"b)", R"(a"b)"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"a\nb", R"(a\nb)", R"(a\nb)"},
      {"ü 日本 \xef\xbf\xbd", "ü 日本 \xef\xbf\xbd", "ü 日本 \xef\xbf\xbd"},
      {"\\\"\n", R"(\\\"\n)", "\\\\\"\\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vesk::metrics::escape_label_value(c.raw), c.label) << c.raw;
    EXPECT_EQ(vesk::metrics::escape_help(c.raw), c.help) << c.raw;
  }
}

TEST(Exposition, ValuesAreWrittenInFormsPrometheusParses) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0"},
      {3, "3"},
      {-1, "-1"},
      {0.25, "0.25"},
      {1798889097.525, "1798889097.525"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(vesk::metrics::format_value(value), text);
}

TEST(Exposition, EachFamilyOnceWithItsHelpAndTypeAndEmptyOnesLeftOut) {
  const std::vector<vesk::metrics::Family> families = {
      {"a_total", "Counted.", "counter", {{{{"x", "1"}, {"y", "q\""}}, 2}, {{}, 1}}},
      {"b", "Empty.", "gauge", {}},
  };
  EXPECT_EQ(vesk::metrics::exposition(families),
            "# HELP a_total Counted.\n# TYPE a_total counter\n"
            "a_total{x=\"1\",y=\"q\\\"\"} 2\na_total 1\n");
}

json child(const std::string& module, const std::string& state, const std::string& started,
           const json& ended, const json& extra = json::object()) {
  json c = {{"pid", 1},       {"module", module},   {"command", "bash x"},
            {"state", state}, {"started", started}, {"ended", ended}};
  c.update(extra);
  return c;
}

json document(json tasks, json startup = json::array()) {
  return {{"daemon",
           {{"version", "0.2.0"},
            {"pid", 7},
            {"started", "2027-01-02T10:00:00.500Z"},
            {"now", "2027-01-02T11:00:00.000Z"},
            {"address", "http://127.0.0.1:8086"},
            {"subsystem", "/srv"}}},
          {"tasks", std::move(tasks)},
          {"startup", std::move(startup)}};
}

DaemonReading up_reading(json status) {
  DaemonReading reading;
  reading.daemon = "db2:8086";
  reading.up = true;
  reading.status = std::move(status);
  reading.took = std::chrono::milliseconds(250);
  return reading;
}

// The sample lines of one family, as written.
std::vector<std::string> lines_of(const std::string& text, const std::string& family) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(family + "{") || line.starts_with(family + " ")) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

TEST(DaemonMetrics, ModulesShowTheirCountsTheirLastEndAndTheirOldestRunningScript) {
  // The array's order is not the order of the ends: "web" ended last with a
  // signal, after an earlier entry that exited 0 at a later start.
  const json tasks = json::array({
      child("web", "exited", "2027-01-02T10:10:00.000Z", "2027-01-02T10:50:00.250Z",
            {{"signal", 9}}),
      child("web", "exited", "2027-01-02T10:20:00.000Z", "2027-01-02T10:30:00.000Z",
            {{"exit_status", 0}}),
      child("web", "running", "2027-01-02T10:40:00.000Z", nullptr),
      child("web", "running", "2027-01-02T10:05:00.000Z", nullptr),
      child("backup", "exited", "2027-01-02T09:00:00.000Z", "2027-01-02T09:30:00.000Z",
            {{"exit_status", 1}}),
  });
  const json startup = json::array({child("_init", "exited", "2027-01-02T10:00:00.600Z",
                                          "2027-01-02T10:00:01.000Z", {{"exit_status", 0}})});
  const std::string text = vesk::metrics::metrics_text({up_reading(document(tasks, startup))});

  EXPECT_EQ(lines_of(text, "orvd_up"), std::vector<std::string>{"orvd_up{daemon=\"db2:8086\"} 1"});
  EXPECT_EQ(lines_of(text, "orvd_build_info"),
            std::vector<std::string>{"orvd_build_info{daemon=\"db2:8086\",version=\"0.2.0\"} 1"});
  EXPECT_EQ(lines_of(text, "orvd_start_time_seconds"),
            std::vector<std::string>{"orvd_start_time_seconds{daemon=\"db2:8086\"} 1798884000.5"});
  EXPECT_EQ(lines_of(text, "orvd_scripts"),
            (std::vector<std::string>{"orvd_scripts{daemon=\"db2:8086\",state=\"running\"} 2",
                                      "orvd_scripts{daemon=\"db2:8086\",state=\"exited\"} 2",
                                      "orvd_scripts{daemon=\"db2:8086\",state=\"killed\"} 1"}));
  EXPECT_EQ(lines_of(text, "orvd_startup_processes")[1],
            "orvd_startup_processes{daemon=\"db2:8086\",state=\"exited\"} 1");
  EXPECT_EQ(lines_of(text, "orvd_scrape_duration_seconds"),
            std::vector<std::string>{"orvd_scrape_duration_seconds{daemon=\"db2:8086\"} 0.25"});
  EXPECT_EQ(lines_of(text, "orvd_module_scripts").size(), 6u);
  EXPECT_EQ(lines_of(text, "orvd_module_last_exit_status"),
            (std::vector<std::string>{
                "orvd_module_last_exit_status{daemon=\"db2:8086\",module=\"backup\"} 1",
                "orvd_module_last_exit_status{daemon=\"db2:8086\",module=\"web\"} -1"}));
  EXPECT_EQ(
      lines_of(text, "orvd_module_last_signal"),
      (std::vector<std::string>{"orvd_module_last_signal{daemon=\"db2:8086\",module=\"backup\"} 0",
                                "orvd_module_last_signal{daemon=\"db2:8086\",module=\"web\"} 9"}));
  EXPECT_EQ(lines_of(text, "orvd_module_last_end_time_seconds")[1],
            "orvd_module_last_end_time_seconds{daemon=\"db2:8086\",module=\"web\"} 1798887000.25");
  EXPECT_EQ(lines_of(text, "orvd_module_last_start_time_seconds")[1],
            "orvd_module_last_start_time_seconds{daemon=\"db2:8086\",module=\"web\"} 1798886400");
  // Only a module with a running script has one; 10:05 is the oldest.
  EXPECT_EQ(lines_of(text, "orvd_module_oldest_running_start_time_seconds"),
            std::vector<std::string>{"orvd_module_oldest_running_start_time_seconds{daemon="
                                     "\"db2:8086\",module=\"web\"} 1798884300"});
  EXPECT_EQ(text.find("pid"), std::string::npos) << "no pid may become a label";
}

// A module whose scripts were all forgotten keeps its series: the daemon's
// counts carry its starts, its ends by outcome and its last end.
TEST(DaemonMetrics, CountsKeepAForgottenModulesSeriesAndItsLastEnd) {
  json status = document(json::array({child("web", "exited", "2027-01-02T10:10:00.000Z",
                                            "2027-01-02T10:20:00.000Z", {{"exit_status", 0}})}));
  status["counters"] = json::parse(R"([
      {"module": "job", "starts": 3, "last_started": "2027-01-02T10:30:00.000Z",
       "ends": {"exit_zero": 1, "exit_nonzero": 2, "signal": 0, "operator_kill": 0},
       "last_end": {"ended": "2027-01-02T10:31:00.000Z", "exit_status": 3}},
      {"module": "web", "starts": 2, "last_started": "2027-01-02T10:40:00.000Z",
       "ends": {"exit_zero": 1, "exit_nonzero": 0, "signal": 0, "operator_kill": 1},
       "last_end": {"ended": "2027-01-02T10:45:00.000Z", "signal": 15}}])");
  const std::string text = vesk::metrics::metrics_text({up_reading(status)});
  EXPECT_EQ(
      lines_of(text, "orvd_module_starts_total"),
      (std::vector<std::string>{"orvd_module_starts_total{daemon=\"db2:8086\",module=\"job\"} 3",
                                "orvd_module_starts_total{daemon=\"db2:8086\",module=\"web\"} 2"}));
  EXPECT_EQ(
      lines_of(text, "orvd_module_ends_total"),
      (std::vector<std::string>{
          "orvd_module_ends_total{daemon=\"db2:8086\",module=\"job\",outcome=\"exit_zero\"} 1",
          "orvd_module_ends_total{daemon=\"db2:8086\",module=\"job\",outcome=\"exit_nonzero\"} 2",
          "orvd_module_ends_total{daemon=\"db2:8086\",module=\"job\",outcome=\"signal\"} 0",
          "orvd_module_ends_total{daemon=\"db2:8086\",module=\"job\",outcome=\"operator_kill\"} 0",
          "orvd_module_ends_total{daemon=\"db2:8086\",module=\"web\",outcome=\"exit_zero\"} 1",
          "orvd_module_ends_total{daemon=\"db2:8086\",module=\"web\",outcome=\"exit_nonzero\"} 0",
          "orvd_module_ends_total{daemon=\"db2:8086\",module=\"web\",outcome=\"signal\"} 0",
          "orvd_module_ends_total{daemon=\"db2:8086\",module=\"web\",outcome=\"operator_kill\"} "
          "1"}));
  EXPECT_EQ(lines_of(text, "orvd_module_last_exit_status"),
            (std::vector<std::string>{
                "orvd_module_last_exit_status{daemon=\"db2:8086\",module=\"job\"} 3",
                "orvd_module_last_exit_status{daemon=\"db2:8086\",module=\"web\"} -1"}));
  EXPECT_EQ(lines_of(text, "orvd_module_last_start_time_seconds")[1],
            "orvd_module_last_start_time_seconds{daemon=\"db2:8086\",module=\"web\"} 1798886400");
  EXPECT_EQ(lines_of(text, "orvd_module_scripts")[0],
            "orvd_module_scripts{daemon=\"db2:8086\",module=\"job\",state=\"running\"} 0");
  EXPECT_NE(text.find("# TYPE orvd_module_ends_total counter"), std::string::npos);
}

TEST(DaemonMetrics, ADaemonDownOrWithoutTheStatusRouteShowsOnlyWhatIsKnown) {
  DaemonReading older;
  older.daemon = "ssh://old";
  older.up = true;
  const auto down =
      vesk::metrics::down_reading("10.0.0.9:8086", "cannot reach", std::chrono::milliseconds(5000));
  const std::string text = vesk::metrics::metrics_text({older, down});
  EXPECT_EQ(lines_of(text, "orvd_up"),
            (std::vector<std::string>{"orvd_up{daemon=\"ssh://old\"} 1",
                                      "orvd_up{daemon=\"10.0.0.9:8086\"} 0"}));
  EXPECT_EQ(lines_of(text, "orvd_scrape_duration_seconds")[1],
            "orvd_scrape_duration_seconds{daemon=\"10.0.0.9:8086\"} 5");
  EXPECT_EQ(text.find("orvd_scripts"), std::string::npos);
  EXPECT_EQ(text.find("cannot reach"), std::string::npos) << "a message is no series";
}

TEST(DaemonMetrics, OutputShowsBytesAndDroppedBytesPerModuleAndTheMemoryHeld) {
  json status = document(json::array());
  status["output"] = {{"budget_bytes", 67108864},
                      {"ring_bytes", 65536},
                      {"held_bytes", 12288},
                      {"journal", false},
                      {"modules",
                       {{"web", {{"bytes", 300123}, {"dropped", 234464}}},
                        {"_init", {{"bytes", 12}, {"dropped", 0}}}}}};
  const std::string text = vesk::metrics::metrics_text({up_reading(status)});
  EXPECT_EQ(lines_of(text, "orvd_module_output_bytes_total"),
            (std::vector<std::string>{
                "orvd_module_output_bytes_total{daemon=\"db2:8086\",module=\"_init\"} 12",
                "orvd_module_output_bytes_total{daemon=\"db2:8086\",module=\"web\"} 300123"}));
  EXPECT_EQ(lines_of(text, "orvd_module_output_dropped_bytes_total")[1],
            "orvd_module_output_dropped_bytes_total{daemon=\"db2:8086\",module=\"web\"} 234464");
  EXPECT_TRUE(orv_test::contains(text, "# TYPE orvd_module_output_bytes_total counter\n"));
  EXPECT_EQ(lines_of(text, "orvd_output_held_bytes"),
            std::vector<std::string>{"orvd_output_held_bytes{daemon=\"db2:8086\"} 12288"});
  EXPECT_EQ(lines_of(text, "orvd_output_budget_bytes").size(), 1u);
  // Lines the journal lost: only where the journal is on.
  EXPECT_TRUE(lines_of(text, "orvd_journal_lost_lines_total").empty());
  status["output"]["journal"] = true;
  status["output"]["journal_lost_lines"] = 17;
  EXPECT_EQ(
      lines_of(vesk::metrics::metrics_text({up_reading(status)}), "orvd_journal_lost_lines_total"),
      std::vector<std::string>{"orvd_journal_lost_lines_total{daemon=\"db2:8086\"} 17"});
  // A daemon that keeps no output has none of these.
  EXPECT_EQ(vesk::metrics::metrics_text({up_reading(document(json::array()))}).find("output"),
            std::string::npos);
}

TEST(DaemonMetrics, ChainsShowByStateWithTheirRestartsAndGiveUps) {
  json status = document(json::array());
  status["chains"] = json::array({{{"id", 1}, {"module", "web"}, {"state", "gave-up"}},
                                  {{"id", 2}, {"module", "web"}, {"state", "waiting"}},
                                  {{"id", 3}, {"module", "web"}, {"state", "stopped"}}});
  status["chain_counters"] = {{"web", {{"restarts", 9}, {"gave_up", 1}}},
                              {"job", {{"restarts", 2}, {"gave_up", 0}}}};
  const std::string text = vesk::metrics::metrics_text({up_reading(status)});
  EXPECT_EQ(lines_of(text, "orvd_module_chains"),
            (std::vector<std::string>{
                "orvd_module_chains{daemon=\"db2:8086\",module=\"job\",state=\"running\"} 0",
                "orvd_module_chains{daemon=\"db2:8086\",module=\"job\",state=\"waiting\"} 0",
                "orvd_module_chains{daemon=\"db2:8086\",module=\"job\",state=\"gave-up\"} 0",
                "orvd_module_chains{daemon=\"db2:8086\",module=\"web\",state=\"running\"} 0",
                "orvd_module_chains{daemon=\"db2:8086\",module=\"web\",state=\"waiting\"} 1",
                "orvd_module_chains{daemon=\"db2:8086\",module=\"web\",state=\"gave-up\"} 1"}));
  EXPECT_EQ(lines_of(text, "orvd_module_restarts_total"),
            (std::vector<std::string>{
                "orvd_module_restarts_total{daemon=\"db2:8086\",module=\"job\"} 2",
                "orvd_module_restarts_total{daemon=\"db2:8086\",module=\"web\"} 9"}));
  EXPECT_EQ(lines_of(text, "orvd_module_chains_gave_up_total")[1],
            "orvd_module_chains_gave_up_total{daemon=\"db2:8086\",module=\"web\"} 1");
  EXPECT_TRUE(orv_test::contains(text, "# TYPE orvd_module_restarts_total counter\n"));
  // A daemon without chains has none of these.
  EXPECT_EQ(vesk::metrics::metrics_text({up_reading(document(json::array()))}).find("chains"),
            std::string::npos);
}

TEST(DaemonMetrics, NamesThatTheDocumentMadeEqualAreOneModule) {
  // Two names that differed only in bytes that are not UTF-8 arrive with the
  // same replacement character: one series each, not a duplicate.
  const std::string name = "a\xef\xbf\xbd";
  const json tasks = json::array({child(name, "running", "2027-01-02T10:00:00.000Z", nullptr),
                                  child(name, "running", "2027-01-02T10:01:00.000Z", nullptr)});
  const std::string text = vesk::metrics::metrics_text({up_reading(document(tasks))});
  EXPECT_EQ(lines_of(text, "orvd_module_scripts")[0],
            "orvd_module_scripts{daemon=\"db2:8086\",module=\"" + name + "\",state=\"running\"} 2");
  EXPECT_EQ(lines_of(text, "orvd_module_oldest_running_start_time_seconds").size(), 1u);
}

}  // namespace
