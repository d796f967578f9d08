// What a hostile or broken client can do to the real orvd: oversized bodies,
// header floods, clients that never finish, forged envelopes, and a listening
// socket lost to a failed accept().

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/orv_client.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/raw_connection.h"
#include "support/sanitizers.h"
#include "support/scoped_environment.h"
#include "support/served.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using orv_test::memory_of;
using orv_test::process_gone;
using orv_test::read_file;
using Answer = vesk::client::OrvClient::Answer;

// Sanitizer allocators keep freed memory in quarantines of their own, so the
// daemon's memory says nothing about its own use there.
constexpr bool kPlainAllocator = !orv_test::kSanitized;

const std::string kUndecryptable = "解密结束失败";
constexpr std::size_t kMiB = 1024 * 1024;

using orv_test::RawConnection;

// Sends `pieces` on its own thread until they are gone, the daemon stops
// reading, or stop() is called; the thread is joined on destruction.
class Sender {
 public:
  template <typename Next>
  Sender(const RawConnection& connection, std::size_t pieces, Next next)
      : thread_([this, &connection, pieces, next] {
          for (std::size_t i = 0; i < pieces && !stopped_; ++i) {
            if (!connection.send(next(i))) return;
          }
        }) {}
  ~Sender() {
    stop();
    thread_.join();
  }
  void stop() { stopped_ = true; }

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

using orv_test::ScopedEnvironment;

class Hardening : public ::testing::Test {
 protected:
  void TearDown() override {
    if (served_ && !stopped_) {
      EXPECT_TRUE(served_->stop_cleanly());
    }
  }

  void serve() { served_ = std::make_unique<orv_test::Served>(install_); }
  pid_t daemon_pid() { return served_->daemon().pid(); }

  // Starts a script that runs until killed, through the start route.
  void start_sleeper(vesk::client::OrvClient& client) {
    install_.add_module("sleeper", "exec sleep 300\n");
    const Answer answer = client.start("sleeper");
    ASSERT_EQ(answer.status, 200) << answer.body;
  }

  orv_test::Installation install_;
  std::unique_ptr<orv_test::Served> served_;
  bool stopped_ = false;
};

TEST_F(Hardening, BodiesOverTheLimitAreRefusedWithoutBeingHeld) {
  serve();
  const std::size_t body_bytes = 64 * kMiB;
  const std::string block(64 * 1024, 'a');
  const std::size_t blocks = body_bytes / block.size();
  const std::string chunk = "10000\r\n" + block + "\r\n";

  struct Case {
    std::string what;
    std::string head;
    const std::string& piece;
    int expected;
  };
  const std::vector<Case> cases = {
      {"64 MiB with a Content-Length",
       "POST /api/v1/start HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body_bytes) +
           "\r\n\r\n",
       block, 413},
      {"64 MiB without a length, to clear",
       "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", block, 411},
      {"64 MiB chunked",
       "POST /api/v1/crt_mod HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
       411},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t peak_before = memory_of(daemon_pid(), "VmHWM");
    RawConnection connection(served_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.head));
    {
      Sender sender(connection, blocks, [&](std::size_t) -> const std::string& { return c.piece; });
      EXPECT_EQ(connection.read_answer(), c.expected);
    }
    if (kPlainAllocator) {
      EXPECT_LT(memory_of(daemon_pid(), "VmHWM"), peak_before + 4 * kMiB);
    }
  }
  // A body within the limit is still read and answered.
  const auto client = served_->client();
  EXPECT_EQ(client->crt_mod("small").status, 200);
}

TEST_F(Hardening, HeaderFloodsAreRefusedAndTheirMemoryHandedBack) {
  serve();
  const auto client = served_->client();
  EXPECT_EQ(client->list_mods().status, 200);
  const std::size_t idle = memory_of(daemon_pid(), "VmRSS");

  auto request_with_headers = [](int count) {
    std::string request = "GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < count; ++i) request += "X-Filler-" + std::to_string(i) + ": v\r\n";
    return request + "\r\n";
  };
  struct Case {
    std::string what;
    int headers;
    int expected;
  };
  // Each flood takes about 30 MB while its headers are parsed; kept by the
  // allocator, as they were in every request thread's arena before, three of
  // them would leave about 90 MB behind.
  const std::vector<Case> cases = {
      {"a hundred headers", 100, 200},
      {"300,000 headers", 300'000, 431},
      {"300,000 headers again", 300'000, 431},
      {"300,000 headers a third time", 300'000, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(served_->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(request_with_headers(c.headers)));
    EXPECT_EQ(connection.read_answer(), c.expected);
  }
  if (kPlainAllocator) {
    EXPECT_LT(memory_of(daemon_pid(), "VmRSS"), idle + 20 * kMiB);
  }
  EXPECT_EQ(client->list_mods().status, 200);
}

TEST_F(Hardening, NonJsonPlaintextIsAnsweredLikeABadPadding) {
  serve();
  const auto client = served_->client();
  const auto seal = [&](const std::string& text) { return client->session().encrypt(text); };
  // Sixteen bytes of plaintext take a whole block of padding; without that
  // block, the last byte decrypted is 'f', which no padding ends in.
  const std::string full_block = seal("0123456789abcdef");
  const std::string bad_padding = full_block.substr(0, full_block.size() - 32);

  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"bad padding", bad_padding},
      {"not JSON", seal("module=m")},
      {"JSON then text", seal(R"({"module":"m","pid":1} x)")},
      {"a string that is not UTF-8", seal("\"\xff\"")},
      {"empty plaintext", seal("")},
  };
  const std::vector<std::pair<std::string, int>> routes = {{"/api/v1/start", 400},
                                                           {"/api/v1/kill", 500},
                                                           {"/api/v1/crt_mod", 500},
                                                           {"/api/v1/del_mod", 500}};
  for (const auto& [route, status] : routes) {
    for (const auto& [what, body] : bodies) {
      SCOPED_TRACE(route + ": " + what);
      const Answer answer = client->post_plain(route, body);
      EXPECT_EQ(answer.status, status);
      EXPECT_EQ(answer.body, kUndecryptable);
    }
  }
  EXPECT_EQ(client->list_mods().body, "");
}

TEST_F(Hardening, BadContentLengthIsRefusedAtOnceAndEndsTheConnection) {
  serve();
  struct Case {
    std::string what;
    std::string method_and_path;
    std::string length_headers;
  };
  const std::vector<Case> cases = {
      {"not a number", "POST /api/v1/clear", "Content-Length: abc\r\n"},
      {"negative", "POST /api/v1/clear", "Content-Length: -1\r\n"},
      {"beyond 64 bits", "POST /api/v1/start", "Content-Length: 18446744073709551617\r\n"},
      {"a list", "POST /api/v1/clear", "Content-Length: 2, 2\r\n"},
      {"twice, equal", "POST /api/v1/clear", "Content-Length: 2\r\nContent-Length: 2\r\n"},
      {"twice, different", "POST /api/v1/clear", "Content-Length: 0\r\ncontent-length: 60\r\n"},
      {"on a GET", "GET /api/v1/get_key", "Content-Length: x\r\n"},
  };
  // What a proxy would have sent as the body: it must never run as a request.
  const std::string smuggled = "GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(served_->port());
    ASSERT_TRUE(connection.connected());
    const auto sent_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection.send(c.method_and_path + " HTTP/1.1\r\nHost: x\r\n" + c.length_headers +
                                "\r\n" + smuggled));
    EXPECT_EQ(connection.read_answer(), 400);
    // The library's read time-out, which the refusal used to wait out, is 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 4s);
    // Kept open, the connection would end only after the 5 s keep-alive.
    EXPECT_TRUE(connection.closed_by_peer(3s));
  }
  // Plain lengths, leading zeros and blanks around the value included, still
  // work, and keep the connection for the next request.
  for (const std::string length : {"0", "00", " 0 "}) {
    SCOPED_TRACE("Content-Length:" + length);
    RawConnection connection(served_->port());
    ASSERT_TRUE(connection.send(
        "POST /api/v1/clear HTTP/1.1\r\nHost: x\r\nContent-Length:" + length + "\r\n\r\n"));
    EXPECT_EQ(connection.read_answer(), 200);
    ASSERT_TRUE(connection.send(smuggled));
    EXPECT_EQ(connection.read_answer(), 200);
  }
}

TEST_F(Hardening, RangeIsIgnoredAndTheWholeAnswerSent) {
  serve();
  const std::string key = served_->client()->fetch_plain("/api/v1/get_key").body;
  ASSERT_EQ(key.size(), 512u);
  // 2,000 ranges: as many as fit in the library's 8 KiB header line.
  std::string many = "bytes=0-0";
  for (int i = 1; i < 2000; ++i) many += ",0-0";

  for (const std::string& range :
       std::vector<std::string>{"bytes=0-9", "bytes=-5", "bytes=600-", many}) {
    SCOPED_TRACE(range.substr(0, 40));
    httplib::Client client("127.0.0.1", served_->port());
    const auto answer = client.Get("/api/v1/get_key", {{"Range", range}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, key);
    EXPECT_FALSE(answer->has_header("Content-Range"));
  }
}

// What holds a request thread when the stop signal comes.
enum class Holder { IdleKeepAlive, Trickle };

std::string name_of(Holder holder) {
  return holder == Holder::IdleKeepAlive ? "IdleKeepAlive" : "Trickle";
}

void PrintTo(Holder holder, std::ostream* out) {
  *out << name_of(holder);
}

class StopWithClients : public Hardening, public ::testing::WithParamInterface<Holder> {};

TEST_P(StopWithClients, ExitsWithinTwoSecondsAfterKillingEveryScript) {
  install_.add_module("_init", "exec sleep 300\n");
  {
    // Ending the process without joining the request threads is the point:
    // ThreadSanitizer would report it as a leak, turning the status to 66,
    // and it sleeps a second at exit of its own accord.
    ScopedEnvironment environment;
    const char* tsan = std::getenv("TSAN_OPTIONS");
    environment.set("TSAN_OPTIONS",
                    std::string(tsan ? tsan : "") + ":report_thread_leaks=0:atexit_sleep_ms=0");
    serve();
  }
  {
    const auto client = served_->client();
    start_sleeper(*client);
  }
  ASSERT_TRUE(orv_test::eventually(20s, [&] {
    return orv_test::descendants(daemon_pid()).size() >= 2;  // _init and the sleeper
  }));
  const std::vector<pid_t> scripts = orv_test::descendants(daemon_pid());

  std::vector<std::unique_ptr<RawConnection>> connections;
  std::unique_ptr<Sender> trickle;
  if (GetParam() == Holder::IdleKeepAlive) {
    for (int i = 0; i < 4; ++i) {
      auto& c = connections.emplace_back(std::make_unique<RawConnection>(served_->port()));
      ASSERT_TRUE(c->send("GET /api/v1/get_iv HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(c->read_answer(), 200);
    }
  } else {
    auto& c = connections.emplace_back(std::make_unique<RawConnection>(served_->port()));
    ASSERT_TRUE(c->send("GET /api/v1/get_iv HTTP/1.1\r\n"));
    // One header byte every 100 ms, for at most a minute.
    trickle = std::make_unique<Sender>(*c, 600, [](std::size_t) {
      std::this_thread::sleep_for(100ms);
      return std::string("X");
    });
    std::this_thread::sleep_for(300ms);
  }

  const auto signalled = std::chrono::steady_clock::now();
  const ::testing::AssertionResult stopped = served_->stop_cleanly();
  const auto took = std::chrono::steady_clock::now() - signalled;
  stopped_ = true;
  if (trickle) trickle->stop();
  EXPECT_TRUE(stopped);
  // The daemon gives stuck request threads one second and then needs a few
  // milliseconds; the bound leaves room for a machine that is busy forking
  // thousands of scripts for another test, while a stop that waited for the
  // clients (five seconds, or forever) still fails it.
  EXPECT_LT(took, 3s);
  const std::vector<std::string> messages = orv_test::info_messages(served_->daemon().out());
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "收到终止信号，准备停止服务器...");
  EXPECT_EQ(messages.back(), "Clear Orv");
  for (const pid_t pid : scripts) {
    EXPECT_TRUE(process_gone(pid)) << pid;
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, StopWithClients,
                         ::testing::Values(Holder::IdleKeepAlive, Holder::Trickle),
                         [](const auto& info) { return name_of(info.param); });

TEST_F(Hardening, ServesAgainAfterAFailedAcceptKeepingKeysAndScripts) {
  install_.add_module("_init", "exec sleep 300\n");
  const std::string trigger_name = "fail-next-accept";
  const std::string trigger = install_.dir().str() + "/" + trigger_name;
  for (const int code : {ENFILE, ECONNABORTED}) {
    SCOPED_TRACE(strerror(code));
    {
      ScopedEnvironment environment;
      environment.preload(ACCEPT_FAILURE_SHIM_PATH);
      environment.set("ORV_ACCEPT_TRIGGER", trigger);
      environment.set("ORV_ACCEPT_ERRNO", std::to_string(code));
      serve();
      stopped_ = false;
    }
    auto client = served_->client();
    start_sleeper(*client);
    const Answer key = client->fetch_plain("/api/v1/get_key");
    const Answer tasks = client->list_mods();
    const Answer startup = client->get_list();
    client.reset();

    install_.dir().write_file(trigger_name, "");
    orv_test::loopback_accepts(served_->port());
    ASSERT_TRUE(served_->daemon().wait_output("stopped listening without a stop request"))
        << served_->daemon().out();
    ASSERT_TRUE(
        orv_test::eventually(20s, [&] { return orv_test::loopback_accepts(served_->port()); }));

    client = served_->client();
    EXPECT_EQ(client->fetch_plain("/api/v1/get_key").body, key.body);
    EXPECT_EQ(client->list_mods().body, tasks.body);
    EXPECT_EQ(client->get_list().body, startup.body);
    client.reset();
    const std::string out = served_->daemon().out();
    const auto messages = orv_test::info_messages(out);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), install_.subsystem() + "/_init/_run.sh"),
              1);
    EXPECT_TRUE(served_->stop_cleanly());
    stopped_ = true;
  }
}

}  // namespace
