#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "front_door/peer_name.h"

namespace vesk::Http {

// One request as the HTTP library's parser reads it, from the bytes the
// request gate framed, with the answer written into memory for the gate to
// send. Nothing here touches the socket, so serving a request never waits
// for a client: a slow or silent one costs the gate a descriptor and its
// buffers, not a thread.
//
// Reads end (return 0) where the frame ends: the library can never read a
// byte of what follows on the connection.
class BufferedStream final : public httplib::Stream {
 public:
  // `request` must outlive the stream.
  BufferedStream(std::string_view request, const PeerNames& names);

  bool is_readable() const override { return consumed_ < request_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return INVALID_SOCKET; }

  // How many bytes of the request the parser took.
  std::size_t consumed() const { return consumed_; }
  // The answer, as the library wrote it.
  std::string& answer() { return answer_; }

 private:
  std::string_view request_;
  std::size_t consumed_ = 0;
  const PeerNames& names_;
  std::string answer_;
};

}  // namespace vesk::Http
