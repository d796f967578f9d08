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

void remote_name(socket_t sock, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      address.ss_family == AF_UNIX) {
    ucred peer{};
    socklen_t peer_length = sizeof peer;
    ip = ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) == 0
             ? "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid)
             : "unknown";
    port = 0;
    return;
  }
  length = sizeof address;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    numeric_name(address, length, ip, port);
  }
}

void local_name(socket_t sock, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    numeric_name(address, length, ip, port);
  }
}

}  // namespace vesk::Http
