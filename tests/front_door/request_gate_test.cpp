#include "front_door/request_gate.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/bounded.h"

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

}  // namespace
