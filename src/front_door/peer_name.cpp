#include "front_door/peer_name.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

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

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family != AF_INET6) return false;
  const in6_addr& ip = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&ip) || (IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127);
}

void copy_address(const sockaddr_storage& address, __be16& port, __be32* ip) {
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    port = in.sin_port;
    std::memcpy(ip, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    port = in6.sin6_port;
    std::memcpy(ip, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

PeerNames names_of(socket_t sock, PeerUsers* users) {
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
  sockaddr_storage peer{};
  length = sizeof peer;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    numeric_name(peer, length, names.peer, names.peer_port);
  }
  names.holder = names.peer;
  // Every user of this host connects from a loopback address, any of them
  // it likes: the user, not the address, is who holds a local connection.
  if (users && is_loopback(peer)) {
    if (const auto user = users->user_of(address, peer))
      names.holder = "uid " + std::to_string(*user);
  }
  return names;
}

UniqueFd open_diag() {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  // The kernel answers before sendto() returns; the bound is for a kernel
  // that would not.
  const timeval bound{1, 0};
  if (diag) ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return diag;
}

}  // namespace

PeerUsers::PeerUsers() : diag_(open_diag()) {}

std::optional<unsigned> PeerUsers::user_of(const sockaddr_storage& local,
                                           const sockaddr_storage& peer) {
  if (!diag_) diag_ = open_diag();
  if (!diag_) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = ++sequence_;
  ask.request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0u;
  // The other end's socket: its source is our peer.
  copy_address(peer, ask.request.id.idiag_sport, ask.request.id.idiag_src);
  copy_address(local, ask.request.id.idiag_dport, ask.request.id.idiag_dst);
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag_.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  // The socket outlives each question: an answer left over from one that
  // gave up waiting belongs to no one now.
  for (;;) {
    alignas(nlmsghdr) char answer[1024];
    const ssize_t got = ::recv(diag_.get(), answer, sizeof answer, 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
    if (header->nlmsg_seq != ask.header.nlmsg_seq) continue;
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
      return std::nullopt;
    }
    return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
  }
}

PeerNames names_of(socket_t sock, PeerUsers& users) {
  return names_of(sock, &users);
}

void remote_name(socket_t sock, std::string& ip, int& port) {
  PeerNames names = names_of(sock, nullptr);
  ip = std::move(names.peer);
  port = names.peer_port;
}

void local_name(socket_t sock, std::string& ip, int& port) {
  PeerNames names = names_of(sock, nullptr);
  ip = std::move(names.local);
  port = names.local_port;
}

}  // namespace vesk::Http
