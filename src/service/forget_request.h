#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk::Http {

// A time as the status route writes it, to the millisecond. Kept in
// milliseconds rather than the clock's own unit, so that any four-digit year
// fits.
using MillisecondTime = std::chrono::sys_time<std::chrono::milliseconds>;

// Reads exactly the form rfc3339_utc() writes ("2026-12-14T17:03:58.123Z"):
// 24 characters, a real calendar date, no offset other than Z, no leap
// second. Anything else is no time.
std::optional<MillisecondTime> parse_rfc3339_utc(std::string_view text);

// What the forget route was asked to forget.
struct ForgetRequest {
  enum class Form { Task, EndedBefore, All };
  Form form = Form::All;
  // Form::Task: the task's pid and start as the status route reports them.
  int pid = 0;
  MillisecondTime started{};
  // The start as the client wrote it, for the answer that refuses a running task.
  std::string started_text;
  // Form::EndedBefore: tasks that ended strictly before this are forgotten.
  MillisecondTime ended_before{};
};

// A forget request the route refuses with status 400; what() is the answer.
class BadForgetRequest : public std::invalid_argument {
 public:
  using invalid_argument::invalid_argument;
};

// Reads one of {"pid", "started"}, {"ended_before"} or {"all": true}; other
// members are ignored. Throws BadForgetRequest for anything else.
ForgetRequest parse_forget_request(const nlohmann::json& doc);

// The members that name one task, as forget reads them and the output route
// too: "pid", an integer from 1 to 2147483647, and a time member in the form
// rfc3339_utc() writes. Throw BadForgetRequest, whose text says so.
int request_pid(const nlohmann::json& doc);
MillisecondTime request_time(const nlohmann::json& doc, const char* name);

}  // namespace vesk::Http
