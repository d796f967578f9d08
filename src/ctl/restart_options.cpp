#include "ctl/restart_options.h"

#include <charconv>
#include <stdexcept>

namespace vesk::ctl {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

std::optional<long long> digits_value(std::string_view digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) return kLongestSent.count();
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

long long millis(const json& object, const char* name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_number_integer() ? member->get<long long>() : 0;
}

}  // namespace

std::optional<milliseconds> parse_restart_duration(std::string_view text) {
  if (text == "0") return milliseconds{0};
  static constexpr std::pair<std::string_view, long long> kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  const auto number_end = text.find_first_not_of("0123456789.");
  if (number_end == 0 || number_end == std::string_view::npos) return std::nullopt;
  const std::string_view number = text.substr(0, number_end);
  const std::string_view unit = text.substr(number_end);
  long long scale = 0;
  for (const auto& [name, ms] : kUnits) {
    if (unit == name) scale = ms;
  }
  if (scale == 0) return std::nullopt;
  const auto point = number.find('.');
  const std::string_view whole = number.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : number.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
      fraction.find('.') != std::string_view::npos || fraction.size() > 3) {
    return std::nullopt;
  }
  const auto whole_value = digits_value(whole);
  if (!whole_value) return std::nullopt;
  if (*whole_value >= kLongestSent.count() / scale) return kLongestSent;
  long long ms = *whole_value * scale;
  if (!fraction.empty()) {
    const auto fraction_value = digits_value(fraction);
    if (!fraction_value) return std::nullopt;
    long long divisor = 1;
    for (std::size_t i = 0; i < fraction.size(); ++i) divisor *= 10;
    // Whole milliseconds only: 0.2s is, 0.0005s is not.
    if ((*fraction_value * scale) % divisor != 0) return std::nullopt;
    ms += *fraction_value * scale / divisor;
  }
  return milliseconds{ms};
}

std::string restart_duration_text(milliseconds duration) {
  const long long ms = duration.count();
  if (ms == 0) return "0s";
  if (ms % 3600000 == 0) return std::to_string(ms / 3600000) + "h";
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

json restart_member(const RestartFlags& flags) {
  if (!flags.on) {
    if (flags.delay || flags.max_delay || flags.start_limit) {
      throw std::invalid_argument(
          "--restart-delay, --restart-max-delay and --start-limit need --restart");
    }
    return nullptr;
  }
  const std::string& on = *flags.on;
  if (on != "on-failure" && on != "always" && on != "no") {
    throw std::invalid_argument("--restart takes on-failure or always (or no), not '" + on + "'");
  }
  const auto duration = [](const char* flag, const std::string& text) {
    const auto parsed = parse_restart_duration(text);
    if (!parsed) {
      throw std::invalid_argument(std::string(flag) +
                                  " takes a duration such as 0, 200ms, 0.2s, 5s or 2m, not '" +
                                  text + "'");
    }
    return parsed->count();
  };
  json member = {{"on", on == "on-failure" ? "failure" : on}};
  if (flags.delay) member["delay_ms"] = duration("--restart-delay", *flags.delay);
  if (flags.max_delay) member["max_delay_ms"] = duration("--restart-max-delay", *flags.max_delay);
  if (flags.start_limit) {
    const std::string& limit = *flags.start_limit;
    const auto slash = limit.find('/');
    const auto count = slash == std::string::npos
                           ? std::nullopt
                           : digits_value(std::string_view(limit).substr(0, slash));
    const auto interval =
        slash == std::string::npos ? std::nullopt : parse_restart_duration(limit.substr(slash + 1));
    if (limit == "none") {
      member["start_limit"] = "none";
    } else if (slash == 0 || !count || !interval || *count == 0 || interval->count() == 0) {
      throw std::invalid_argument(
          "--start-limit takes COUNT/DURATION, both from 1, such as 5/60s or 10/5m, or none, "
          "not '" +
          limit + "'");
    } else {
      member["start_limit"] = {{"count", *count}, {"interval_ms", interval->count()}};
    }
  }
  if (flags.delay && flags.max_delay && member["max_delay_ms"] < member["delay_ms"]) {
    throw std::invalid_argument("--restart-max-delay (" + *flags.max_delay +
                                ") is below --restart-delay (" + *flags.delay +
                                "): the longest wait cannot be shorter than the first");
  }
  if (on == "no" && (flags.delay || flags.max_delay || flags.start_limit)) {
    throw std::invalid_argument(
        "--restart=no restarts nothing: it takes no --restart-delay, --restart-max-delay or "
        "--start-limit");
  }
  // The start without the member, byte for byte, once the values are known good.
  if (on == "no") return nullptr;
  return member;
}

std::string policy_text(const json& policy) {
  if (!policy.is_object()) return "-";
  const std::string on = policy.value("on", "");
  std::string text = (on == "failure" ? "on-failure" : on) + " " +
                     restart_duration_text(milliseconds{millis(policy, "delay_ms")}) + ".." +
                     restart_duration_text(milliseconds{millis(policy, "max_delay_ms")}) + ", ";
  const auto limit = policy.find("start_limit");
  if (limit == policy.end() || !limit->is_object()) return text + "no limit";
  return text + std::to_string(millis(*limit, "count")) + " starts/" +
         restart_duration_text(milliseconds{millis(*limit, "interval_ms")});
}

}  // namespace vesk::ctl
