#include "console/console_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/bounded.h"

namespace {

using nlohmann::json;
using vesk::console::Change;
using vesk::console::ChangeRequest;
using vesk::console::ConsoleServer;
using vesk::Http::AccessToken;
using vesk::Http::ListenAddress;

// A marker inside the list data: finding it in a refused answer would mean that daemon data got
// out.
constexpr const char* kSecret = "secret-command-line";

// Answers with fixed data and records the changes it was asked for.
class FakeDaemons : public vesk::console::Daemons {
 public:
  json list() override {
    return json::array(
        {{{"daemon", "d1"},
          {"result", json::array({{{"pid", 7}, {"module", "m"}, {"command", kSecret}}})}}});
  }
  json procs() override { return json::array({{{"daemon", "d1"}, {"error", "unreachable"}}}); }
  // Daemon texts are bytes: a path in Latin-1 is not UTF-8.
  json state() override {
    return {
        {"now", 1000},
        {"daemons",
         json::array({{{"daemon", "d1"},
                       {"list", {{"daemon", "d1"}, {"result", json::array()}}},
                       {"procs",
                        {{"daemon", "d1"},
                         {"result", json::array({{{"pid", 8},
                                                  {"state", "Alive"},
                                                  {"command", "/srv/caf\xE9/_init/_run.sh"}}})}}},
                       {"answered", 900},
                       {"silent_since", nullptr}}})}};
  }
  json output(const vesk::console::OutputQuery& query) override {
    if (query.daemon != "d1") throw std::invalid_argument("no daemon named " + query.daemon);
    return {{"daemon", "d1"},
            {"result",
             {{"pid", query.pid},
              {"started", query.started},
              {"from", query.from},
              {"chunks", json::array()}}}};
  }
  json change(const ChangeRequest& request) override {
    if (request.daemon != "d1") throw std::invalid_argument("no daemon named " + request.daemon);
    std::lock_guard lock(mutex);
    changes.push_back(request);
    return {{"daemon", "d1"}, {"result", {{"ok", true}}}};
  }

  // The changes made so far. Read under the lock: that an answer came back
  // orders the handler's write before the read, but only through a socket,
  // which ThreadSanitizer does not see.
  std::vector<ChangeRequest> recorded() {
    std::lock_guard lock(mutex);
    return changes;
  }

  std::mutex mutex;  // guards changes
  std::vector<ChangeRequest> changes;
};

class Console : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port; start() returns the one actually bound, which
    // client() needs.
    port_ = server_.start(ListenAddress::parse("127.0.0.1:0"));
    ASSERT_GT(port_, 0);
  }

  // Builds a new client per call. The timeouts, in seconds, turn a server that hangs into a failed
  // request instead of a test run that never ends.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(10);
    c.set_read_timeout(30);
    return c;
  }
  httplib::Headers with_token() const { return {{ConsoleServer::kTokenHeader, token_.text()}}; }

  const AccessToken token_ = AccessToken::generate();
  FakeDaemons daemons_;
  std::ostringstream log_;
  // Must stay below the three members it is built from: members are constructed in this order and
  // destroyed in reverse, so the server goes before the fake and the log it uses.
  ConsoleServer server_{daemons_, token_, log_};
  int port_ = 0;
};

TEST_F(Console, RefusesEveryRequestWithoutTheRightTokenAndShowsNoData) {
  const std::string wrong = AccessToken::generate().text();
  const struct {
    const char* what;
    const char* method;
    std::string path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"page without token", "GET", "/", {}, 401},
      {"page with a wrong token", "GET", "/?token=" + wrong, {}, 403},
      {"page with the token in a header only", "GET", "/", with_token(), 401},
      {"list without token", "GET", "/api/list", {}, 401},
      {"list with a wrong token", "GET", "/api/list", {{ConsoleServer::kTokenHeader, wrong}}, 403},
      {"state without token", "GET", "/api/state", {}, 401},
      {"list with the token in the URL only", "GET", "/api/list?token=" + token_.text(), {}, 401},
      {"change with the token in the URL only",
       "POST",
       "/api/start?token=" + token_.text(),
       {},
       401},
      {"change with a wrong token",
       "POST",
       "/api/kill",
       {{ConsoleServer::kTokenHeader, wrong}},
       403},
      {"unknown path without token", "GET", "/favicon.ico", {}, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Client http = client();
    const httplib::Result result =
        std::string(c.method) == "GET"
            ? http.Get(c.path.c_str(), c.headers)
            : http.Post(c.path.c_str(), c.headers, R"({"daemon":"d1","module":"m","pid":7})",
                        "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body.find(kSecret), std::string::npos);
    EXPECT_EQ(result->body.find("<script>"), std::string::npos);
  }
  EXPECT_TRUE(daemons_.recorded().empty());
}

TEST_F(Console, ServesThePageWithItsSecurityHeaders) {
  const httplib::Result page = client().Get(("/?token=" + token_.text()).c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<script>"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  // rfind() with position 0 can match only at the start, so this is a prefix test; the directives
  // that follow are left open.
  EXPECT_EQ(page->get_header_value("Content-Security-Policy").rfind("default-src 'none';", 0), 0u);
}

TEST_F(Console, AnswersTheDaemonsEntriesAsJson) {
  httplib::Client http = client();
  const httplib::Result list = http.Get("/api/list", with_token());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(list->get_header_value("Content-Type"), "application/json");
  // Compares parsed values, so key order and spacing in the body do not matter.
  EXPECT_EQ(json::parse(list->body), daemons_.list());
  const httplib::Result procs = http.Get("/api/procs", with_token());
  ASSERT_TRUE(procs);
  EXPECT_EQ(json::parse(procs->body), daemons_.procs());

  // Invalid UTF-8 becomes U+FFFD instead of failing the whole answer.
  const httplib::Result state = http.Get("/api/state", with_token());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  const json parsed = json::parse(state->body);
  EXPECT_EQ(parsed.at("daemons").at(0).at("procs").at("result").at(0).at("command"),
            "/srv/caf\uFFFD/_init/_run.sh");
  // The damaged command must not cost the other fields of the same answer.
  EXPECT_EQ(parsed.at("daemons").at(0).at("answered"), 900);
}

TEST_F(Console, ReadsAScriptsOutputByItsPidAndStartAndRefusesWhatNamesNone) {
  httplib::Client http = client();
  const httplib::Result read = http.Get(
      "/api/output?daemon=d1&pid=4321&started=2026-12-14T17:03:58.123Z&from=10", with_token());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(json::parse(read->body).at("result"), (json{{"pid", 4321},
                                                        {"started", "2026-12-14T17:03:58.123Z"},
                                                        {"from", 10},
                                                        {"chunks", json::array()}}));
  for (const char* bad :
       {"/api/output?daemon=d1&pid=x&started=t", "/api/output?daemon=d9&pid=1",
        "/api/output?daemon=d1&pid=1&from=99999999999999999999999", "/api/output?daemon=d1"}) {
    SCOPED_TRACE(bad);
    const httplib::Result refused = http.Get(bad, with_token());
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_TRUE(json::parse(refused->body).contains("error"));
  }
  const httplib::Result without = http.Get("/api/output?daemon=d1&pid=1&started=t");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
}

TEST_F(Console, MakesChangesOnlyThroughPostsWithTheHeader) {
  httplib::Client http = client();
  for (const char* path : {"/api/start", "/api/kill", "/api/clear", "/api/create", "/api/delete",
                           "/api/forget", "/api/prune"}) {
    SCOPED_TRACE(path);
    const httplib::Result got = http.Get(path, with_token());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 405);
    EXPECT_EQ(got->get_header_value("Allow"), "POST");
  }
  EXPECT_TRUE(daemons_.recorded().empty());

  const struct {
    const char* path;
    const char* body;
    Change change;
    std::string module;
    int pid;
    std::string started = "";
  } changes[] = {
      {"/api/start", R"({"daemon":"d1","module":"web"})", Change::kStart, "web", 0},
      {"/api/kill", R"({"daemon":"d1","pid":4321})", Change::kKill, "", 4321},
      {"/api/clear", R"({"daemon":"d1"})", Change::kClear, "", 0},
      {"/api/create", R"({"daemon":"d1","module":"new"})", Change::kCreate, "new", 0},
      {"/api/delete", R"({"daemon":"d1","module":"old"})", Change::kDelete, "old", 0},
      {"/api/forget", R"({"daemon":"d1","pid":4321,"started":"2026-12-14T17:03:58.123Z"})",
       Change::kForget, "", 4321, "2026-12-14T17:03:58.123Z"},
      {"/api/prune", R"({"daemon":"d1"})", Change::kPrune, "", 0},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.path);
    const std::size_t before = daemons_.recorded().size();
    const httplib::Result posted = http.Post(c.path, with_token(), c.body, "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_EQ(json::parse(posted->body), json({{"daemon", "d1"}, {"result", {{"ok", true}}}}));
    const std::vector<ChangeRequest> recorded = daemons_.recorded();
    ASSERT_EQ(recorded.size(), before + 1);
    EXPECT_EQ(recorded.back().change, c.change);
    EXPECT_EQ(recorded.back().module, c.module);
    EXPECT_EQ(recorded.back().pid, c.pid);
    EXPECT_EQ(recorded.back().started, c.started);
  }
  // The request threads write the log: stopped (and joined) first, so that
  // the read is ordered after their writes for ThreadSanitizer as well.
  server_.stop();
  const std::string log = log_.str();
  EXPECT_NE(log.find("console: kill 4321 on d1: OK\n"), std::string::npos) << log;
  EXPECT_NE(log.find("console: forget 4321 started 2026-12-14T17:03:58.123Z on d1: OK\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(token_.text()), std::string::npos);
}

TEST_F(Console, RefusesMalformedChangesWithoutMakingThem) {
  httplib::Client http = client();
  const std::pair<const char*, const char*> cases[] = {
      {"/api/start", ""},
      {"/api/start", "not json"},
      {"/api/start", R"({"module":"web"})"},
      {"/api/start", R"({"daemon":"d1"})"},
      {"/api/start", R"({"daemon":"d1","module":5})"},
      {"/api/start", R"({"daemon":"elsewhere","module":"web"})"},
      // Remove names an ended script by both: a pid alone could be a newer script's.
      {"/api/forget", R"({"daemon":"d1","pid":4321})"},
      {"/api/forget", R"({"daemon":"d1","started":"2026-12-14T17:03:58.123Z"})"},
      {"/api/kill", R"({"daemon":"d1","chain":1.9})"},
      {"/api/kill", R"({"daemon":"d1","chain":-3})"},
      {"/api/kill", R"({"daemon":"d1","chain":0})"},
  };
  for (const auto& [path, body] : cases) {
    SCOPED_TRACE(body);
    const httplib::Result posted = http.Post(path, with_token(), body, "application/json");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 400);
    EXPECT_TRUE(json::parse(posted->body).contains("error"));
  }
  EXPECT_TRUE(daemons_.recorded().empty());
}

TEST(ConsoleServer, StopsAtOnceAfterStartingAndRefusesABusyPort) {
  FakeDaemons daemons;
  std::ostringstream log;
  ConsoleServer first(daemons, AccessToken::generate(), log);
  const int port = first.start(ListenAddress::parse("127.0.0.1:0"));
  ConsoleServer second(daemons, AccessToken::generate(), log);
  // The first server still holds the port, so the second cannot bind it and has to report that
  // from start() itself.
  EXPECT_THROW(second.start(ListenAddress::parse("127.0.0.1:" + std::to_string(port))),
               std::runtime_error);
  // No request comes between start() and stop(), the moment when a stop could be missed. The time
  // limit turns such a hang into a failure.
  EXPECT_TRUE(orv_test::finishes_within(std::chrono::seconds(20), [&] { first.stop(); }));
}

}  // namespace
