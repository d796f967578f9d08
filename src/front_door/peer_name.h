#pragma once

#include <httplib.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/unique_fd.h"

namespace vesk::Http {

// How the two ends of an accepted connection are named.
struct PeerNames {
  // How the "was called by" lines name the caller: its numeric address and
  // port on TCP; on a Unix socket, where an address says nothing, its user
  // and process ("uid 1000 pid 4242", from SO_PEERCRED), and port 0.
  std::string peer;
  int peer_port = 0;
  // This end's numeric address and port ("" and 0 on a Unix socket).
  std::string local;
  int local_port = 0;
  // Who holds the connection, for sharing the front door out when
  // descriptors run short: the user ("uid 1000") on a Unix socket and on TCP
  // from a loopback address (any user of the host may bind any of them; the
  // kernel's socket table names the user of the other end), the address
  // for any other peer.
  std::string holder;
};

// Asks the kernel's socket table (what `ss -e` shows) who owns the other end
// of a TCP connection from this host, as SO_PEERCRED tells on a Unix socket.
// Its socket is opened once, before it is needed: under a flood of
// connections every descriptor the process may have is taken the moment one
// is freed, and a socket opened for each question would find none, leaving
// the operator in one holder with a flood from its own address. One thread
// at a time.
class PeerUsers {
 public:
  PeerUsers();
  // Nothing when the lookup is not possible here (another network
  // namespace, no sock_diag) or the other end is gone.
  std::optional<unsigned> user_of(const sockaddr_storage& local, const sockaddr_storage& peer);

 private:
  UniqueFd diag_;
  std::uint32_t sequence_ = 0;
};

PeerNames names_of(socket_t sock, PeerUsers& users);
// names_of's peer and peer_port, and its local and local_port.
void remote_name(socket_t sock, std::string& ip, int& port);
void local_name(socket_t sock, std::string& ip, int& port);

}  // namespace vesk::Http
