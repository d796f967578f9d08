#include "front_door/request_gate.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/bounded.h"
#include "support/loopback_pair.h"

namespace {

using namespace std::chrono_literals;
using vesk::UniqueFd;
using vesk::Http::RequestGate;
using vesk::Http::RequestLimits;

bool closed_by_gate(const UniqueFd& client) {
  char byte;
  return recv(client.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(RequestGate, CountsWhatEachConnectionCostsBeyondItsBuffersInTheBudget) {
  RequestLimits limits;
  limits.buffered_bytes = 64 * 1024;
  RequestGate gate(
      [](std::string_view, const vesk::Http::PeerNames&, bool) { return RequestGate::Served{}; },
      limits);
  // Connections that say nothing hold no buffer, yet each costs its object
  // and its places in the gate's tables: 200 of them are more than 64 KiB.
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 200; ++i) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    gate.admit(pair[0]);
    clients.emplace_back(pair[1]);
  }
  const auto closed = [&] { return std::count_if(clients.begin(), clients.end(), closed_by_gate); };
  EXPECT_TRUE(orv_test::eventually(5s, [&] { return closed() >= 100; })) << closed();
  // The oldest went first.
  EXPECT_TRUE(closed_by_gate(clients.front()));
  EXPECT_FALSE(closed_by_gate(clients.back()));
}

TEST(RequestGate, AConnectionCarriesManyRequestsAndTakesItsTurnBehindTheOthers) {
  // One serving thread, the daemon's own limits, and a connection with fifty
  // requests waiting on it: all fifty are answered on that one connection,
  // and the one request of another connection after a few of them, not
  // after all fifty.
  std::mutex mutex;
  std::vector<std::string> order;
  RequestLimits limits;
  limits.serving_threads = 1;
  RequestGate gate(
      [&](std::string_view request, const vesk::Http::PeerNames&, bool last) {
        std::lock_guard lock(mutex);
        order.emplace_back(request.substr(5, request.find(' ', 5) - 5));
        return RequestGate::Served{request.size(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                   last};
      },
      limits);
  int busy[2];
  int other[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, busy), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, other), 0);
  const UniqueFd busy_client(busy[1]);
  const UniqueFd other_client(other[1]);
  std::string many;
  for (int i = 0; i < 50; ++i) many += "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(busy[1], many.data(), many.size()), static_cast<ssize_t>(many.size()));
  const std::string one = "GET /other HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(other[1], one.data(), one.size()), static_cast<ssize_t>(one.size()));
  gate.admit(busy[0]);
  gate.admit(other[0]);
  const auto all_served = [&] {
    std::lock_guard lock(mutex);
    return order.size() == 51;
  };
  ASSERT_TRUE(orv_test::eventually(10s, all_served)) << order.size();
  std::lock_guard lock(mutex);
  const auto at = std::find(order.begin(), order.end(), "other") - order.begin();
  EXPECT_LE(at, 5) << "answered after " << at << " of the busy connection's requests";
  EXPECT_FALSE(closed_by_gate(busy_client));
}

TEST(RequestGate, AFreshRequestIsAnsweredWhileMoreConnectionsPipelineThanTheThreadsTake) {
  // One serving thread takes two requests at once; four times as many
  // connections always have their next request whole. Each one that comes
  // back from its turn goes behind the others, and a connection that is not
  // read while they wait is read in its turn too: a fresh request is
  // answered, and every pipeline keeps being answered, long before the
  // first pipelines run dry.
  std::atomic<int> served{0};
  RequestLimits limits;
  limits.serving_threads = 1;
  RequestGate gate(
      [&](std::string_view request, const vesk::Http::PeerNames&, bool last) {
        std::this_thread::sleep_for(1ms);
        ++served;
        return RequestGate::Served{request.size(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                   last};
      },
      limits);
  const std::string one = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string many;
  for (int i = 0; i < 4000; ++i) many += one;
  std::vector<UniqueFd> pipelines;
  std::vector<std::size_t> written;
  std::vector<std::atomic<std::size_t>> answered_bytes(8);
  for (int i = 0; i < 8; ++i) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    gate.admit(pair[0]);
    pipelines.emplace_back(pair[1]);
    written.push_back(0);
  }
  int fresh[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fresh), 0);
  const UniqueFd fresh_client(fresh[1]);
  ASSERT_EQ(write(fresh[1], one.data(), one.size()), static_cast<ssize_t>(one.size()));
  // Their clients send every request and read every answer as fast as the
  // gate goes.
  std::atomic<bool> done{false};
  std::thread clients([&] {
    char sink[65536];
    while (!done) {
      std::vector<pollfd> fds;
      for (std::size_t i = 0; i < pipelines.size(); ++i) {
        fds.push_back({pipelines[i].get(),
                       static_cast<short>(POLLIN | (written[i] < many.size() ? POLLOUT : 0)), 0});
      }
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) {
          const auto got = recv(fds[i].fd, sink, sizeof sink, 0);
          if (got > 0) answered_bytes[i] += static_cast<std::size_t>(got);
        }
        if (fds[i].revents & POLLOUT) {
          const auto sent =
              send(fds[i].fd, many.data() + written[i], many.size() - written[i], MSG_NOSIGNAL);
          if (sent > 0) written[i] += static_cast<std::size_t>(sent);
        }
      }
    }
  });
  // The pipelines fill the thread before the fresh request comes.
  const bool busy = orv_test::eventually(5s, [&] { return served >= 20; });
  gate.admit(fresh[0]);
  pollfd answer{fresh[1], POLLIN, 0};
  const bool answered = poll(&answer, 1, 5000) == 1 && !closed_by_gate(fresh_client);
  // And every pipeline goes on having its turns, not only those that hold
  // the thread's places.
  std::vector<std::size_t> before;
  for (const auto& bytes : answered_bytes) before.push_back(bytes);
  const bool every_pipeline = orv_test::eventually(5s, [&] {
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (answered_bytes[i] <= before[i]) return false;
    }
    return true;
  });
  done = true;
  clients.join();
  ASSERT_TRUE(busy);
  EXPECT_TRUE(answered) << "after " << served << " requests of the pipelines";
  EXPECT_TRUE(every_pipeline);
}

TEST(RequestGate, SendsOnATcpConnectionWithoutWaitingToFillASegment) {
  // Small answers on a kept connection, each held back by Nagle's algorithm
  // until the client's delayed acknowledgement (about 40 ms), make every
  // exchange through an SSH forward crawl. The listener here sets nothing,
  // so what the connection has is the gate's.
  const orv_test::LoopbackPair pair = orv_test::loopback_pair();
  const int accepted = pair.accepted.get();
  std::mutex mutex;
  int nodelay = -1;
  RequestGate gate(
      [&](std::string_view request, const vesk::Http::PeerNames&, bool) {
        int on = 0;
        socklen_t size = sizeof on;
        getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, &size);
        std::lock_guard lock(mutex);
        nodelay = on;
        return RequestGate::Served{request.size(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                                   true};
      },
      RequestLimits{});
  gate.admit(dup(accepted));
  const std::string one = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(pair.client.get(), one.data(), one.size()), static_cast<ssize_t>(one.size()));
  ASSERT_TRUE(orv_test::eventually(5s, [&] {
    std::lock_guard lock(mutex);
    return nodelay != -1;
  }));
  std::lock_guard lock(mutex);
  EXPECT_NE(nodelay, 0);
}

}  // namespace
