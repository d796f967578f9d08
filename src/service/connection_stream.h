#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>

namespace vesk::Http {

// One accepted connection as the HTTP library's request parser reads it:
// what the library's own socket stream does (a wait bounded by the read or
// write limit before each call, no answer written to a peer that has shut its
// side), with two differences. Its read-ahead buffer lasts as long as the
// connection, so that the bytes of a request sent right behind another are
// kept for it; and a caller on a Unix socket is named by its credentials
// (SO_PEERCRED: "uid 1000 pid 4242") where TCP has an address.
//
// It does not own the descriptor.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, std::chrono::microseconds read_timeout,
                   std::chrono::microseconds write_timeout);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return sock_; }

  // Whether read-ahead bytes wait in the buffer: the next request has begun.
  bool has_buffered() const { return buffered_from_ < buffered_to_; }
  // Waits up to `limit` for the next request to begin; false when the peer
  // sent nothing, closed, or the wait failed.
  bool wait_for_next(std::chrono::milliseconds limit) const;

 private:
  socket_t sock_;
  std::chrono::microseconds read_timeout_;
  std::chrono::microseconds write_timeout_;
  std::array<char, 4096> buffer_{};
  std::size_t buffered_from_ = 0;
  std::size_t buffered_to_ = 0;
};

// The credentials of the peer on a Unix socket as the "was called by" lines
// name it ("uid 1000 pid 4242"); empty for other sockets.
std::string unix_peer_of(socket_t sock);

}  // namespace vesk::Http
