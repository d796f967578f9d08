#include "front_door/request_gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "support/bounded.h"

namespace {

using namespace std::chrono_literals;
using vesk::Http::RequestGate;

TEST(RequestGate, AConnectionThatKeepsAskingTakesItsTurnBehindTheOthers) {
  // One serving thread, and a connection with fifty requests waiting on it:
  // the one request of another connection is answered after a few of them,
  // not after all fifty.
  std::mutex mutex;
  std::vector<std::string> order;
  vesk::Http::RequestLimits limits;
  limits.serving_threads = 1;
  limits.requests_per_connection = 1000;
  RequestGate gate(
      [&](std::string_view request, const vesk::Http::PeerNames&, bool) {
        {
          std::lock_guard lock(mutex);
          order.emplace_back(request.substr(5, request.find(' ', 5) - 5));
        }
        return RequestGate::Served{request.size(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                   false};
      },
      limits);
  int busy[2];
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, busy), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  std::string many;
  for (int i = 0; i < 50; ++i) many += "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(busy[1], many.data(), many.size()), static_cast<ssize_t>(many.size()));
  const std::string one = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(other[1], one.data(), one.size()), static_cast<ssize_t>(one.size()));
  gate.admit(busy[0]);
  gate.admit(other[0]);
  ASSERT_TRUE(orv_test::eventually(10s, [&] {
    std::lock_guard lock(mutex);
    return order.size() == 51;
  }));
  std::lock_guard lock(mutex);
  const auto at = std::find(order.begin(), order.end(), "other") - order.begin();
  EXPECT_LE(at, 10) << "answered after " << at << " of the busy connection's requests";
  close(busy[1]);
  close(other[1]);
}

}  // namespace
