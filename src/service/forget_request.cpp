#include "service/forget_request.h"

#include <climits>
#include <cstdint>

namespace vesk::Http {

namespace {

// The answers of this file are the protocol's: clients may match them.
constexpr const char* kNoForm =
    R"(forget needs "pid" and "started", "ended_before", or "all": true)";
constexpr const char* kTwoForms =
    R"(forget takes only one of "pid" and "started", "ended_before", or "all": true)";

// The digits at [from, from + count) as a number; -1 when one is not a digit.
int digits(std::string_view text, std::size_t from, std::size_t count) {
  // The caller must keep the range inside text, and count small enough for int.
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<MillisecondTime> parse_rfc3339_utc(std::string_view text) {
  using namespace std::chrono;
  // The length is tested first, so that the indexes after it stay inside text.
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  const int y = digits(text, 0, 4);
  const int mo = digits(text, 5, 2);
  const int d = digits(text, 8, 2);
  const int h = digits(text, 11, 2);
  const int mi = digits(text, 14, 2);
  const int s = digits(text, 17, 2);
  const int ms = digits(text, 20, 3);
  // Upper limits of month and day are left to date.ok() below.
  if (y < 0 || mo < 0 || d < 0 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59 ||
      ms < 0) {
    return std::nullopt;
  }
  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // Without this, sys_days would roll 2026-02-29 over to 1 March.
  if (!date.ok()) return std::nullopt;
  return MillisecondTime{sys_days{date}.time_since_epoch() + hours{h} + minutes{mi} + seconds{s} +
                         milliseconds{ms}};
}

MillisecondTime request_time(const nlohmann::json& doc, const char* name) {
  const nlohmann::json& member = doc.at(name);
  std::optional<MillisecondTime> time;
  if (member.is_string()) time = parse_rfc3339_utc(member.get_ref<const std::string&>());
  if (!time) {
    throw BadForgetRequest(
        std::string("\"") + name +
        R"(" must be a UTC time with milliseconds, such as "2026-12-14T17:03:58.123Z")");
  }
  return *time;
}

int request_pid(const nlohmann::json& doc) {
  const nlohmann::json& pid = doc.at("pid");
  if (pid.is_number_unsigned()) {
    const auto value = pid.get<std::uint64_t>();
    if (value >= 1 && value <= static_cast<std::uint64_t>(INT_MAX)) return static_cast<int>(value);
  } else if (pid.is_number_integer()) {
    const auto value = pid.get<std::int64_t>();
    if (value >= 1 && value <= INT_MAX) return static_cast<int>(value);
  }
  throw BadForgetRequest(R"("pid" must be an integer from 1 to 2147483647)");
}

ForgetRequest parse_forget_request(const nlohmann::json& doc) {
  if (!doc.is_object()) throw BadForgetRequest("forget needs a JSON object");
  // Every member present is checked before the form is chosen: a mistyped
  // member is named as such rather than reported as a missing form.
  ForgetRequest request;
  const bool has_pid = doc.contains("pid");
  const bool has_started = doc.contains("started");
  if (has_pid) request.pid = request_pid(doc);
  if (has_started) {
    request.started = request_time(doc, "started");
    request.started_text = doc.at("started").get<std::string>();
  }
  const bool has_ended_before = doc.contains("ended_before");
  if (has_ended_before) request.ended_before = request_time(doc, "ended_before");
  bool all = false;
  if (doc.contains("all")) {
    if (!doc.at("all").is_boolean()) throw BadForgetRequest(R"("all" must be true or false)");
    all = doc.at("all").get<bool>();
  }

  // Half an identity is still meant as one: with another form it is a
  // second form, alone it is no form.
  const bool task = has_pid || has_started;
  const int forms = int{task} + int{has_ended_before} + int{all};
  if (forms > 1) throw BadForgetRequest(kTwoForms);
  if (forms == 0 || (task && !(has_pid && has_started))) throw BadForgetRequest(kNoForm);
  if (task) {
    request.form = ForgetRequest::Form::Task;
  } else if (has_ended_before) {
    request.form = ForgetRequest::Form::EndedBefore;
  } else {
    request.form = ForgetRequest::Form::All;
  }
  return request;
}

}  // namespace vesk::Http
