#include "front_door/buffered_stream.h"

#include <algorithm>
#include <cstring>

namespace vesk::Http {

BufferedStream::BufferedStream(const std::string& received, std::string peer, int peer_port,
                               std::string local, int local_port, bool peer_gone)
    : received_(received),
      peer_(std::move(peer)),
      peer_port_(peer_port),
      local_(std::move(local)),
      local_port_(local_port),
      peer_gone_(peer_gone) {}

ssize_t BufferedStream::read(char* ptr, size_t size) {
  const std::size_t taken = std::min(size, received_.size() - consumed_);
  std::memcpy(ptr, received_.data() + consumed_, taken);
  consumed_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t BufferedStream::write(const char* ptr, size_t size) {
  if (peer_gone_) return -1;
  answer_.append(ptr, size);
  return static_cast<ssize_t>(size);
}

void BufferedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = peer_;
  port = peer_port_;
}

void BufferedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = local_;
  port = local_port_;
}

}  // namespace vesk::Http
