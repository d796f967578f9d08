#include "service/restart_request.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vesk::RestartPolicy;
using vesk::Http::BadRestartRequest;
using vesk::Http::restart_policy;
using namespace std::chrono_literals;

RestartPolicy policy(RestartPolicy::When when, RestartPolicy::Duration delay,
                     RestartPolicy::Duration max_delay,
                     std::optional<RestartPolicy::StartLimit> limit) {
  return {.when = when, .delay = delay, .max_delay = max_delay, .start_limit = limit};
}

TEST(RestartPolicyMember, ReadsWhatIsGivenAndTheDefaultsForTheRest) {
  using When = RestartPolicy::When;
  const RestartPolicy::StartLimit five{5, 60000ms};
  const std::pair<json, RestartPolicy> cases[] = {
      {{{"on", "failure"}}, policy(When::kFailure, 1000ms, 60000ms, five)},
      {{{"on", "always"}, {"delay_ms", 0}}, policy(When::kAlways, 0ms, 60000ms, five)},
      // A first wait longer than the default longest makes the longest at least as long.
      {{{"on", "failure"}, {"delay_ms", 120000}}, policy(When::kFailure, 120000ms, 120000ms, five)},
      {{{"on", "failure"}, {"delay_ms", 5}, {"max_delay_ms", 5}, {"start_limit", "none"}},
       policy(When::kFailure, 5ms, 5ms, std::nullopt)},
      {{{"on", "failure"}, {"start_limit", {{"count", 2}}}},
       policy(When::kFailure, 1000ms, 60000ms, RestartPolicy::StartLimit{2, 60000ms})},
      // Whole numbers in any JSON type; huge ones taken as the largest.
      {{{"on", "failure"},
        {"delay_ms", 2.0},
        {"max_delay_ms", 1e30},
        {"start_limit", {{"count", 18446744073709551615ULL}, {"interval_ms", 1}}}},
       policy(When::kFailure, 2ms, RestartPolicy::kLongest, RestartPolicy::StartLimit{1000, 1ms})},
  };
  for (const auto& [member, expected] : cases) {
    SCOPED_TRACE(member.dump());
    EXPECT_EQ(restart_policy({{"module", "web"}, {"restart", member}}), expected);
  }
}

TEST(RestartPolicyMember, NoMemberAndNoAreTheStartWithoutRestarts) {
  EXPECT_EQ(restart_policy({{"module", "web"}}), std::nullopt);
  EXPECT_EQ(restart_policy(json()), std::nullopt);
  EXPECT_EQ(restart_policy({{"restart", {{"on", "no"}, {"delay_ms", 5}}}}), std::nullopt);
  // Checked all the same.
  EXPECT_THROW(restart_policy({{"restart", {{"on", "no"}, {"delay_ms", -5}}}}), BadRestartRequest);
}

TEST(RestartPolicyMember, SaysWhatIsTaken) {
  const std::pair<json, std::string> cases[] = {
      {"always",
       R"("restart" takes {"on": "failure" or "always" (or "no"), "delay_ms": N, "max_delay_ms": N, "start_limit": {"count": N, "interval_ms": N} or "none"})"},
      {{{"on", "failure"}, {"delay", 1}},
       R"("restart" takes {"on": "failure" or "always" (or "no"), "delay_ms": N, "max_delay_ms": N, "start_limit": {"count": N, "interval_ms": N} or "none"}; "delay" is none of these)"},
      {{{"on", "failure"}, {"delay_ms", -1}},
       R"("delay_ms" takes a whole number of milliseconds from 0 (larger than 86400000 is taken as that))"},
      {{{"on", "failure"}, {"delay_ms", 2000}, {"max_delay_ms", 1000}},
       R"("max_delay_ms" (1000) is below "delay_ms" (2000): the longest wait cannot be shorter than the first)"},
      {{{"on", "failure"}, {"start_limit", {{"count", 0}}}},
       R"("start_limit" takes {"count": N, "interval_ms": N}, N from 1 (a count above 1000 is taken as 1000, an interval above 86400000 as that), or "none")"},
  };
  for (const auto& [member, message] : cases) {
    SCOPED_TRACE(member.dump());
    try {
      restart_policy({{"restart", member}});
      ADD_FAILURE() << "taken";
    } catch (const BadRestartRequest& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
