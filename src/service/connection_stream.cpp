#include "service/connection_stream.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vesk::Http {

namespace {

// poll() for `events` on `sock`, at most `limit`, resumed after a signal.
bool ready(socket_t sock, short events, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd{sock, events, 0};
    const int got = ::poll(&fd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (got > 0) return (fd.revents & (events | POLLHUP | POLLERR)) != 0;
    if (got == 0 || errno != EINTR) return false;
  }
}

// The library's test before it writes an answer: a peer that has shut its
// side (its end of the stream read) gets none.
bool peer_alive(socket_t sock) {
  pollfd fd{sock, POLLIN, 0};
  const int got = ::poll(&fd, 1, 0);
  if (got == 0) return true;
  if (got < 0) return errno == EINTR;
  char byte;
  return ::recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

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

std::string unix_peer_of(socket_t sock) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != AF_UNIX) {
    return "";
  }
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) return "unknown";
  return "uid " + std::to_string(peer.uid) + " pid " + std::to_string(peer.pid);
}

ConnectionStream::ConnectionStream(socket_t sock, std::chrono::microseconds read_timeout,
                                   std::chrono::microseconds write_timeout)
    : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

bool ConnectionStream::is_readable() const {
  return has_buffered() || ready(sock_, POLLIN, read_timeout_);
}

bool ConnectionStream::is_writable() const {
  return ready(sock_, POLLOUT, write_timeout_) && peer_alive(sock_);
}

bool ConnectionStream::wait_for_next(std::chrono::milliseconds limit) const {
  return has_buffered() || ready(sock_, POLLIN, limit);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  size = std::min<size_t>(size, std::numeric_limits<ssize_t>::max());
  if (has_buffered()) {
    const std::size_t taken = std::min(size, buffered_to_ - buffered_from_);
    std::memcpy(ptr, buffer_.data() + buffered_from_, taken);
    buffered_from_ += taken;
    return static_cast<ssize_t>(taken);
  }
  if (!is_readable()) return -1;
  // The parser asks for a byte at a time while it reads a line: one read of
  // the socket then serves many of its calls.
  const bool ahead = size < buffer_.size();
  char* into = ahead ? buffer_.data() : ptr;
  const std::size_t room = ahead ? buffer_.size() : size;
  ssize_t got = 0;
  while ((got = ::recv(sock_, into, room, 0)) < 0 && errno == EINTR) {
  }
  if (got <= 0 || !ahead) return got;
  const std::size_t taken = std::min(size, static_cast<std::size_t>(got));
  std::memcpy(ptr, buffer_.data(), taken);
  buffered_from_ = taken;
  buffered_to_ = static_cast<std::size_t>(got);
  return static_cast<ssize_t>(taken);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t sent = 0;
  while ((sent = ::send(sock_, ptr, size, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return sent;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  if (std::string peer = unix_peer_of(sock_); !peer.empty()) {
    ip = std::move(peer);
    port = 0;
    return;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    numeric_name(address, length, ip, port);
  }
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    numeric_name(address, length, ip, port);
  }
}

}  // namespace vesk::Http
