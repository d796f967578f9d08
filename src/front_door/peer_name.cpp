#include "front_door/peer_name.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace vesk::Http {

namespace {

void numeric_name(const sockaddr_storage& address, socklen_t length, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  } else {
    return;
  }
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, nullptr,
                    0, NI_NUMERICHOST) == 0) {
    ip = host;
  }
}

}  // namespace

PeerNames names_of(socket_t sock) {
  PeerNames names;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0) return names;
  if (address.ss_family == AF_UNIX) {
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0) {
      names.holder = "uid " + std::to_string(peer.uid);
      names.peer = names.holder + " pid " + std::to_string(peer.pid);
    } else {
      names.peer = names.holder = "unknown";
    }
    return names;
  }
  numeric_name(address, length, names.local, names.local_port);
  length = sizeof address;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    numeric_name(address, length, names.peer, names.peer_port);
  }
  names.holder = names.peer;
  return names;
}

void remote_name(socket_t sock, std::string& ip, int& port) {
  PeerNames names = names_of(sock);
  ip = std::move(names.peer);
  port = names.peer_port;
}

void local_name(socket_t sock, std::string& ip, int& port) {
  PeerNames names = names_of(sock);
  ip = std::move(names.local);
  port = names.local_port;
}

}  // namespace vesk::Http
