/*
 * Checks how the ends of a connected socket are named, and which holder the connection is put down
 * to. The tests connect this process to itself, so the user, process and ports to expect are its
 * own. A Unix caller is named by uid and pid, a TCP one by address and port, yet the holder is the
 * uid in both cases.
 */
#include "front_door/peer_name.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/unique_fd.h"
#include "support/loopback_pair.h"

namespace {

using vesk::UniqueFd;
using vesk::Http::names_of;

TEST(PeerName, NamesAUnixSocketsCallerByUserAndProcessAndHoldsItByUser) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const UniqueFd ours(pair[0]);
  const UniqueFd theirs(pair[1]);
  vesk::Http::PeerUsers users;
  const auto names = names_of(ours.get(), users);
  const std::string user = "uid " + std::to_string(getuid());
  EXPECT_EQ(names.peer, user + " pid " + std::to_string(getpid()));
  EXPECT_EQ(names.peer_port, 0);
  EXPECT_EQ(names.local, "");
  EXPECT_EQ(names.holder, user);
  std::string ip;
  // Starts at -1 so that the 0 found below must have been written by remote_name.
  int port = -1;
  vesk::Http::remote_name(ours.get(), ip, port);
  EXPECT_EQ(ip, names.peer);
  EXPECT_EQ(port, 0);
}

TEST(PeerName, NamesATcpCallerByAddressAndPortAndHoldsALocalOneByUser) {
  const orv_test::LoopbackPair pair = orv_test::loopback_pair();
  const UniqueFd& accepted = pair.accepted;
  const sockaddr_in& address = pair.accepted_address;
  const sockaddr_in& client_address = pair.client_address;
  vesk::Http::PeerUsers users;

  const auto names = names_of(accepted.get(), users);
  EXPECT_EQ(names.peer, "127.0.0.1");
  EXPECT_EQ(names.peer_port, ntohs(client_address.sin_port));
  EXPECT_EQ(names.local, "127.0.0.1");
  EXPECT_EQ(names.local_port, ntohs(address.sin_port));
  // Whoever connects from this host, from whichever loopback address.
  EXPECT_EQ(names.holder, "uid " + std::to_string(geteuid()));
  std::string ip;
  int port = 0;
  vesk::Http::local_name(accepted.get(), ip, port);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, ntohs(address.sin_port));
}

TEST(PeerName, HoldsALocalCallerByUserWhenNoDescriptorIsLeft) {
  const orv_test::LoopbackPair pair = orv_test::loopback_pair();
  vesk::Http::PeerUsers users;
  // Under a flood, each descriptor freed is taken again by the next accept.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit changes, so the saved one can be set again without privilege; 256 keeps
  // the loop below short.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> taken;
  // Once no descriptor is left, dup returns -1, the UniqueFd is empty and the loop ends. The
  // copies in taken keep the table full while names_of runs.
  for (UniqueFd fd(dup(pair.client.get())); fd; fd = UniqueFd(dup(pair.client.get())))
    taken.push_back(std::move(fd));
  const std::string holder = names_of(pair.accepted.get(), users).holder;
  // The limit holds for the whole process, so it is put back before the result is compared.
  taken.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(holder, "uid " + std::to_string(geteuid()));
}

}  // namespace
