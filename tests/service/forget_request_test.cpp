/*
 * Checks the two parsers behind a forget request: parse_rfc3339_utc, which returns an empty
 * optional for text it refuses, and parse_forget_request, which picks one of three forms from a
 * JSON object or throws BadForgetRequest with a message for the client. The time parser is tested
 * against rfc3339_utc, so a time copied from a status report can be sent back unchanged. The
 * second parser uses the first for its time members.
 */
#include "service/forget_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/status_report.h"

namespace {

using nlohmann::json;
using vesk::Http::BadForgetRequest;
using vesk::Http::ForgetRequest;
using vesk::Http::MillisecondTime;
using vesk::Http::parse_forget_request;
using vesk::Http::parse_rfc3339_utc;
using namespace std::chrono;

TEST(ParseRfc3339Utc, ReadsBackWhatTheStatusRouteWrites) {
  // The second time ends in 999 ms and 999 us. The text has room for .999 only, so reading it back
  // gives the time rounded down to the millisecond, not the next second.
  const system_clock::time_point times[] = {
      system_clock::time_point{},
      sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms + 999us,
      sys_days{2026y / December / 14} + 17h + 3min + 58s + 123ms,
      sys_days{1999y / January / 1} + 1ms,
      system_clock::now(),
  };
  for (const auto time : times) {
    const std::string text = vesk::Http::rfc3339_utc(time);
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339_utc(text), floor<milliseconds>(time));
  }
  // Beyond the range of the clock's own nanoseconds, still a time.
  EXPECT_EQ(parse_rfc3339_utc("9999-12-31T23:59:59.999Z"),
            MillisecondTime{sys_days{9999y / December / 31} + 23h + 59min + 59s + 999ms});
}

// Just one spelling is accepted: exactly three decimals, a point, and a capital T and Z. Fields
// must be digits, since a signed number parser would take "+026" or "-8". The date must exist as
// well: 2026 is no leap year, so February 29 is refused, and so are hour 24 and second 60.
TEST(ParseRfc3339Utc, RefusesEveryOtherForm) {
  for (const std::string text : {"",
                                 "2026-12-14T17:03:58Z",
                                 "2026-12-14T17:03:58.1234Z",
                                 "2026-12-14T17:03:58.12Z",
                                 "2026-12-14T17:03:58.123",
                                 "2026-12-14T17:03:58.123+00:00",
                                 "2026-12-14 17:03:58.123Z",
                                 "2026-12-14t17:03:58.123z",
                                 "2026-12-14T17:03:58,123Z",
                                 " 2026-12-14T17:03:58.123Z",
                                 "2026-12-14T17:03:58.123Z ",
                                 "+026-12-14T17:03:58.123Z",
                                 "2026-12-1xT17:03:58.123Z",
                                 "2026-13-14T17:03:58.123Z",
                                 "2026-00-14T17:03:58.123Z",
                                 "2026-02-29T17:03:58.123Z",
                                 "2026-04-31T17:03:58.123Z",
                                 "2026-12-00T17:03:58.123Z",
                                 "2026-12-14T24:00:00.000Z",
                                 "2026-12-14T17:60:58.123Z",
                                 "2026-12-14T23:59:60.000Z",
                                 "2026-12-14T17:03:-8.123Z"}) {
    EXPECT_EQ(parse_rfc3339_utc(text), std::nullopt) << text;
  }
}

TEST(ParseForgetRequest, ReadsEachForm) {
  const std::string at = "2026-12-14T17:03:58.123Z";
  const MillisecondTime time = *parse_rfc3339_utc(at);

  // The unknown member "x" is ignored and does not make the request fail.
  const ForgetRequest task = parse_forget_request({{"pid", 4242}, {"started", at}, {"x", 1}});
  EXPECT_EQ(task.form, ForgetRequest::Form::Task);
  EXPECT_EQ(task.pid, 4242);
  EXPECT_EQ(task.started, time);
  EXPECT_EQ(task.started_text, at);

  // "all": false selects nothing, so it may stand beside another form; only true would count as a
  // second one.
  const ForgetRequest before = parse_forget_request({{"ended_before", at}, {"all", false}});
  EXPECT_EQ(before.form, ForgetRequest::Form::EndedBefore);
  EXPECT_EQ(before.ended_before, time);

  EXPECT_EQ(parse_forget_request({{"all", true}}).form, ForgetRequest::Form::All);
}

TEST(ParseForgetRequest, NamesWhatIsWrong) {
  const std::string at = "2026-12-14T17:03:58.123Z";
  const std::string no_form = R"(forget needs "pid" and "started", "ended_before", or "all": true)";
  const std::string two_forms =
      R"(forget takes only one of "pid" and "started", "ended_before", or "all": true)";
  const std::string bad_pid = R"("pid" must be an integer from 1 to 2147483647)";
  const std::string bad_started =
      R"("started" must be a UTC time with milliseconds, such as "2026-12-14T17:03:58.123Z")";
  struct Case {
    // nlohmann::json turns a braced list of pairs that each begin with a string into an object, so
    // the cases below can be written as nested braces.
    json doc;
    std::string error;
  };
  // The type of "all" is checked even when no other form is present. 1.0 is refused as a pid
  // because JSON holds it as a float, and 2147483648 because it is one past the largest 32-bit
  // int. "all": true with a lone "pid" already counts as two forms, while a lone "pid" or
  // "started" counts as none.
  const std::vector<Case> cases = {
      {json::array(), "forget needs a JSON object"},
      {"all", "forget needs a JSON object"},
      {json::object(), no_form},
      {{{"pid", 1}}, no_form},
      {{{"started", at}}, no_form},
      {{{"all", false}}, no_form},
      {{{"all", nullptr}}, R"("all" must be true or false)"},
      {{{"all", 1}}, R"("all" must be true or false)"},
      {{{"pid", true}, {"started", at}}, bad_pid},
      {{{"pid", 1.0}, {"started", at}}, bad_pid},
      {{{"pid", -1}, {"started", at}}, bad_pid},
      {{{"pid", 2147483648LL}, {"started", at}}, bad_pid},
      {{{"pid", 1}, {"started", nullptr}}, bad_started},
      {{{"pid", 1}, {"started", "2026-12-14T17:03:58.123"}}, bad_started},
      {{{"ended_before", 0}},
       R"("ended_before" must be a UTC time with milliseconds, such as "2026-12-14T17:03:58.123Z")"},
      {{{"all", true}, {"ended_before", at}}, two_forms},
      {{{"all", true}, {"pid", 1}}, two_forms},
      {{{"pid", 1}, {"started", at}, {"ended_before", at}}, two_forms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.dump());
    try {
      parse_forget_request(c.doc);
      // Does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const BadForgetRequest& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The upper limit itself is accepted, next to the refused value one above it.
  EXPECT_EQ(parse_forget_request({{"pid", 2147483647}, {"started", at}}).pid, 2147483647);
}

}  // namespace
