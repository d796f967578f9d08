#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "runtime/unique_fd.h"

namespace orv_test {

// The two ends of a TCP connection on the loopback interface, with their
// addresses; the listener that made it is gone.
struct LoopbackPair {
  vesk::UniqueFd client;
  vesk::UniqueFd accepted;
  sockaddr_in client_address{};
  sockaddr_in accepted_address{};
};

// Throws std::runtime_error when a step fails.
inline LoopbackPair loopback_pair() {
  const vesk::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  LoopbackPair pair;
  sockaddr_in& address = pair.accepted_address;
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const auto* name = reinterpret_cast<sockaddr*>(&address);
  if (bind(listener.get(), name, sizeof address) != 0 || listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen on a loopback port");
  }
  pair.client = vesk::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(pair.client.get(), name, sizeof address) != 0) {
    throw std::runtime_error("cannot connect on the loopback interface");
  }
  pair.accepted = vesk::UniqueFd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  length = sizeof pair.client_address;
  if (!pair.accepted ||
      getsockname(pair.client.get(), reinterpret_cast<sockaddr*>(&pair.client_address), &length) !=
          0) {
    throw std::runtime_error("cannot accept on the loopback interface");
  }
  return pair;
}

}  // namespace orv_test
