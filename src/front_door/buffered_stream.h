#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

namespace vesk::Http {

// One request as the HTTP library's parser reads it, from bytes the request
// gate has already received, with the answer written into memory for the
// gate to send. Nothing here touches the socket, so serving a request never
// waits for a client: a slow or silent one costs the gate a descriptor and
// its buffers, not a thread.
//
// Reads end (return 0) where the received bytes end; what the parser does
// not consume stays for the connection's next request.
class BufferedStream final : public httplib::Stream {
 public:
  // `received` is read from, from its start; `peer` is how the caller is
  // named (an address, or "uid N pid M" on a Unix socket). `peer_gone`: the
  // client has shut its side, and gets no answer, as the library's own
  // stream declines to write to such a peer.
  BufferedStream(const std::string& received, std::string peer, int peer_port, std::string local,
                 int local_port, bool peer_gone);

  bool is_readable() const override { return consumed_ < received_.size(); }
  bool is_writable() const override { return !peer_gone_; }
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return INVALID_SOCKET; }

  // How many received bytes the parser took.
  std::size_t consumed() const { return consumed_; }
  // The answer, as the library wrote it.
  std::string& answer() { return answer_; }

 private:
  const std::string& received_;
  std::size_t consumed_ = 0;
  std::string peer_;
  int peer_port_;
  std::string local_;
  int local_port_;
  bool peer_gone_;
  std::string answer_;
};

}  // namespace vesk::Http
