#include "front_door/listening_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vesk::Http {

namespace {

void reuse_address_only(socket_t sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// errno of the first step that fails on `address`, 0 when all succeed.
int listen_error(const addrinfo& address) {
  const int sock =
      socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (sock < 0) return errno;
  reuse_address_only(sock);
  if (address.ai_family == AF_INET6) {
    const int no = 0;
    setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
  }
  int error = 0;
  if (bind(sock, address.ai_addr, address.ai_addrlen) != 0 || listen(sock, 5) != 0) error = errno;
  close(sock);
  return error;
}

}  // namespace

void refuse_port_sharing(httplib::Server& svr) {
  svr.set_socket_options(reuse_address_only);
}

std::string bind_failure(const std::string& host, int port) {
  // The library's lookup: any family, stream sockets, the port as decimal
  // text, no flags, and no node for an empty host (the loopback address).
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const char* node = host.empty() ? nullptr : host.c_str();
  if (const int rc = getaddrinfo(node, service.c_str(), &hints, &found); rc != 0) {
    return rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
  }
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  // The library takes the first address that works, so the error worth
  // reporting is that of the last one it tried.
  int error = 0;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    error = listen_error(*address);
    if (error == 0) return "";
  }
  return std::strerror(error);
}

}  // namespace vesk::Http
