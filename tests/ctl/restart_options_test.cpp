/*
 * Checks how restart settings typed as text become the JSON that describes a restart policy. The
 * first test is table driven and covers both directions between text and milliseconds:
 * parse_restart_duration reads, restart_duration_text writes. The second fills RestartFlags, four
 * optional strings, and compares what restart_member builds from them, or expects
 * std::invalid_argument.
 */
#include "ctl/restart_options.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using nlohmann::json;
using namespace vesk::ctl;
using std::chrono::milliseconds;

TEST(RestartOptions, ReadsDurationsInTheirFormsAndNothingElse) {
  // Expected values are milliseconds, and nullopt means refused. A unit is required except for a
  // bare "0". A fraction must come to whole milliseconds: "0.001s" is 1, while "0.0005s" would be
  // half of one. A number too large is capped at kLongestSent instead of refused.
  const std::pair<const char*, std::optional<long long>> cases[] = {
      {"0", 0},
      {"200ms", 200},
      {"0.2s", 200},
      {"5s", 5000},
      {"2m", 120000},
      {"1h", 3600000},
      {"1.5m", 90000},
      {"0ms", 0},
      {"0.001s", 1},
      {"99999999999999999999h", kLongestSent.count()},
      {"", std::nullopt},
      {"5", std::nullopt},
      {"-1s", std::nullopt},
      {"1.s", std::nullopt},
      {".5s", std::nullopt},
      {"0.0005s", std::nullopt},
      {"1.5ms", std::nullopt},
      {"1d", std::nullopt},
      {"5 s", std::nullopt},
      {"1.2.3s", std::nullopt},
      {"0.2500s", std::nullopt},
      {"s", std::nullopt}};
  for (const auto& [text, ms] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_restart_duration(text);
    EXPECT_EQ(parsed ? std::optional<long long>(parsed->count()) : std::nullopt, ms);
  }
  // The text uses the largest unit that divides evenly, so 1500 stays "1500ms" while 5000 becomes
  // "5s". Hours are the top unit: 86400000 is "24h".
  for (const auto& [ms, text] : std::vector<std::pair<long long, std::string>>{{0, "0s"},
                                                                               {250, "250ms"},
                                                                               {1500, "1500ms"},
                                                                               {5000, "5s"},
                                                                               {120000, "2m"},
                                                                               {7200000, "2h"},
                                                                               {86400000, "24h"}}) {
    EXPECT_EQ(restart_duration_text(milliseconds{ms}), text);
  }
}

TEST(RestartOptions, TheFlagsBecomeTheStartsRestartMember) {
  EXPECT_EQ(restart_member({}), nullptr);
  // The flag's "on-failure" becomes "failure" in the JSON, and unset flags leave no key behind.
  EXPECT_EQ(restart_member({"on-failure", std::nullopt, std::nullopt, std::nullopt}),
            (json{{"on", "failure"}}));
  // "5/60s" splits at the slash into a count of 5 and an interval of 60000 ms.
  EXPECT_EQ(restart_member({"always", "0.2s", "2m", "5/60s"}),
            (json{{"on", "always"},
                  {"delay_ms", 200},
                  {"max_delay_ms", 120000},
                  {"start_limit", {{"count", 5}, {"interval_ms", 60000}}}}));
  EXPECT_EQ(restart_member({"always", std::nullopt, std::nullopt, "none"})["start_limit"], "none");
  // A maximum below the daemon's default delay, the daemon says itself.
  EXPECT_EQ(restart_member({"always", std::nullopt, "1ms", std::nullopt})["max_delay_ms"], 1);
  // The columns are on, delay, max_delay and start_limit. A delay needs a policy to go with it, so
  // it is refused without one and also with "no". "2s" with "1s" fails because the delay exceeds a
  // maximum given beside it.
  const RestartFlags refused[] = {
      {std::nullopt, "1s", std::nullopt, std::nullopt},
      {"sometimes", std::nullopt, std::nullopt, std::nullopt},
      {"failure", std::nullopt, std::nullopt, std::nullopt},
      {"always", "-1s", std::nullopt, std::nullopt},
      {"always", std::nullopt, "soon", std::nullopt},
      {"always", std::nullopt, std::nullopt, "5"},
      {"always", std::nullopt, std::nullopt, "/1m"},
      {"always", std::nullopt, std::nullopt, "-5/1m"},
      {"always", std::nullopt, std::nullopt, "5/x"},
      {"no", "x", std::nullopt, std::nullopt},
      // Said in the flags' terms rather than left to the daemon.
      {"no", "5s", std::nullopt, std::nullopt},
      {"always", std::nullopt, std::nullopt, "0/1m"},
      {"always", std::nullopt, std::nullopt, "5/0"},
      {"always", "2s", "1s", std::nullopt},
  };
  for (const RestartFlags& flags : refused) {
    SCOPED_TRACE(flags.on.value_or("-") + " " + flags.delay.value_or("-") + " " +
                 flags.max_delay.value_or("-") + " " + flags.start_limit.value_or("-"));
    EXPECT_THROW(restart_member(flags), std::invalid_argument);
  }
}

}  // namespace
