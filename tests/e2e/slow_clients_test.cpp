// Slow and idle clients cost the daemon descriptors, not threads: the
// operator's request is served while they wait, each waits within its
// bounds, and the stop does not wait for them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/raw_connection.h"
#include "support/served.h"

namespace {

using namespace std::chrono_literals;
using orv_test::RawConnection;

constexpr const char* kHeadStart = "GET /api/v1/get_iv HTTP/1.1\r\nHost: orvd\r\n";

class SlowClients : public testing::Test {
 protected:
  orv_test::Installation install_;
};

TEST_F(SlowClients, AHeadTrickledAByteASecondIsCutAtItsDeadline) {
  orv_test::Served served(install_);
  RawConnection slow(served.port());
  ASSERT_TRUE(slow.send(kHeadStart));
  // Each byte comes well within the per-read limit; the head as a whole has
  // ten seconds.
  const auto began = std::chrono::steady_clock::now();
  bool cut = false;
  while (!cut && std::chrono::steady_clock::now() - began < 30s) {
    std::this_thread::sleep_for(1s);
    cut = !slow.send("X");
  }
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(cut) << "a trickled head was never cut";
  EXPECT_GE(took, 8s);
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(SlowClients, AFreshRequestIsServedWhileManySlowAndIdleClientsWait) {
  orv_test::Served served(install_);
  // More than the daemon has serving threads, of both kinds that used to hold
  // one: heads that never end, and keep-alive connections that say nothing.
  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 64; ++i) {
    auto& slow = waiting.emplace_back(std::make_unique<RawConnection>(served.port()));
    ASSERT_TRUE(slow->send(kHeadStart));
  }
  for (int i = 0; i < 64; ++i) {
    auto& idle = waiting.emplace_back(std::make_unique<RawConnection>(served.port()));
    ASSERT_TRUE(idle->send(std::string(kHeadStart) + "\r\n"));
    ASSERT_EQ(idle->read_answer(), 200);
  }
  const auto began = std::chrono::steady_clock::now();
  const auto client = served.client();
  EXPECT_EQ(client->list_mods().status, 200);
  // The old pool made it wait for a slow client's read limit (5 s) or more.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  waiting.clear();
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(SlowClients, PipelinedRequestsAreAnsweredInOrder) {
  orv_test::Served served(install_);
  const auto client = served.client();
  const std::string key = client->fetch_plain("/api/v1/get_key").body;
  const std::string iv = client->fetch_plain("/api/v1/get_iv").body;
  ASSERT_NE(key, iv);
  RawConnection pipelined(served.port());
  ASSERT_TRUE(
      pipelined.send("GET /api/v1/get_key HTTP/1.1\r\nHost: orvd\r\n\r\n"
                     "GET /api/v1/get_iv HTTP/1.1\r\nHost: orvd\r\n\r\n"
                     "GET /api/v1/get_key HTTP/1.1\r\nHost: orvd\r\nConnection: close\r\n\r\n"));
  std::string body;
  EXPECT_EQ(pipelined.read_answer(&body), 200);
  EXPECT_EQ(body, key);
  EXPECT_EQ(pipelined.read_answer(&body), 200);
  EXPECT_EQ(body, iv);
  EXPECT_EQ(pipelined.read_answer(&body), 200);
  EXPECT_EQ(body, key);
  EXPECT_TRUE(pipelined.closed_by_peer(10s));
  EXPECT_TRUE(served.stop_cleanly());
}

TEST_F(SlowClients, TheStopDoesNotWaitForTwoHundredSlowClients) {
  install_.add_module("job", "exec sleep 300\n");
  orv_test::Served served(install_);
  EXPECT_EQ(served.client()->start("job").body, "OK");
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 200; ++i) {
    auto& connection = slow.emplace_back(std::make_unique<RawConnection>(served.port()));
    ASSERT_TRUE(connection->send(kHeadStart));
  }
  const pid_t daemon = served.daemon().pid();
  const std::vector<pid_t> scripts = orv_test::descendants(daemon);
  ASSERT_FALSE(scripts.empty());
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(served.stop_cleanly());
  // The requirement is two seconds; the bound leaves room for sanitizers.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  for (const pid_t script : scripts) EXPECT_TRUE(orv_test::process_gone(script)) << script;
}

}  // namespace
