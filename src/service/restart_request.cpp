#include "service/restart_request.h"

#include <cmath>
#include <string>

namespace vesk::Http {

namespace {

using nlohmann::json;
using Duration = RestartPolicy::Duration;

// The protocol's texts in this file: clients may match them.
constexpr const char* kTaken =
    R"("restart" takes {"on": "failure" or "always" (or "no"), "delay_ms": N, "max_delay_ms": N, )"
    R"("start_limit": {"count": N, "interval_ms": N} or "none"})";

[[noreturn]] void refuse(const std::string& why) {
  throw BadRestartRequest(why);
}

// A whole, non-negative number, whatever JSON type holds it; huge ones are
// `most`. Nothing for anything else.
std::optional<double> whole_number(const json& value, double most) {
  if (value.is_number_unsigned())
    return std::min(static_cast<double>(value.get<std::uint64_t>()), most);
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0) return std::nullopt;
    return std::min(static_cast<double>(number), most);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0 || number != std::floor(number)) return std::nullopt;
    return std::min(number, most);
  }
  return std::nullopt;
}

Duration duration_member(const json& object, const char* name, Duration fallback,
                         Duration least = Duration{0}) {
  const auto member = object.find(name);
  if (member == object.end()) return fallback;
  const auto number = whole_number(*member, static_cast<double>(RestartPolicy::kLongest.count()));
  if (!number || *number < static_cast<double>(least.count())) {
    refuse("\"" + std::string(name) + "\" takes a whole number of milliseconds from " +
           std::to_string(least.count()) + " (larger than " +
           std::to_string(RestartPolicy::kLongest.count()) + " is taken as that)");
  }
  return Duration{static_cast<Duration::rep>(*number)};
}

RestartPolicy::StartLimit start_limit(const json& limit) {
  const char* const taken =
      R"("start_limit" takes {"count": N, "interval_ms": N}, N from 1 (a count above 1000 is )"
      R"(taken as 1000, an interval above 86400000 as that), or "none")";
  if (!limit.is_object()) refuse(taken);
  for (const auto& [name, value] : limit.items()) {
    if (name != "count" && name != "interval_ms") refuse(taken);
  }
  const auto count = limit.find("count");
  if (count == limit.end()) refuse(taken);
  const auto starts = whole_number(*count, RestartPolicy::kMostStarts);
  if (!starts || *starts < 1) refuse(taken);
  RestartPolicy::StartLimit result;
  result.count = static_cast<unsigned>(*starts);
  const auto interval = limit.find("interval_ms");
  if (interval != limit.end()) {
    const auto ms = whole_number(*interval, static_cast<double>(RestartPolicy::kLongest.count()));
    if (!ms || *ms < 1) refuse(taken);
    result.interval = Duration{static_cast<Duration::rep>(*ms)};
  }
  return result;
}

}  // namespace

std::optional<RestartPolicy> restart_policy(const json& doc) {
  // The start route reads the document as an object already: a document
  // that is none has failed before this.
  const auto member = doc.find("restart");
  if (member == doc.end()) return std::nullopt;
  const json& restart = *member;
  if (!restart.is_object()) refuse(kTaken);
  for (const auto& [name, value] : restart.items()) {
    if (name != "on" && name != "delay_ms" && name != "max_delay_ms" && name != "start_limit") {
      refuse(std::string(kTaken) + "; \"" + name + "\" is none of these");
    }
  }
  const auto on = restart.find("on");
  if (on == restart.end() || !on->is_string() ||
      (*on != "failure" && *on != "always" && *on != "no")) {
    refuse(R"("restart" "on" takes "failure" (an exit status other than 0, or a signal not )"
           R"(sent by kill), "always" or "no")");
  }
  RestartPolicy policy;
  policy.when = *on == "always" ? RestartPolicy::When::kAlways : RestartPolicy::When::kFailure;
  policy.delay = duration_member(restart, "delay_ms", RestartPolicy::kDefaultDelay);
  policy.max_delay = duration_member(restart, "max_delay_ms",
                                     std::max(RestartPolicy::kDefaultMaxDelay, policy.delay));
  if (policy.max_delay < policy.delay) {
    refuse("\"max_delay_ms\" (" + std::to_string(policy.max_delay.count()) +
           ") is below \"delay_ms\" (" + std::to_string(policy.delay.count()) +
           "): the longest wait cannot be shorter than the first");
  }
  if (const auto limit = restart.find("start_limit"); limit != restart.end()) {
    if (limit->is_string() && *limit == "none") {
      policy.start_limit.reset();
    } else {
      policy.start_limit = start_limit(*limit);
    }
  }
  // Checked in full first: a policy "no" with a bad member is as wrong.
  if (*on == "no") return std::nullopt;
  return policy;
}

}  // namespace vesk::Http
