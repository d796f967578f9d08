/*
 * Reads copy from a view and move one cursor, which consumed() reports; writes gather in a string.
 */
#include "front_door/buffered_stream.h"

#include <algorithm>
#include <cstring>

namespace vesk::Http {

BufferedStream::BufferedStream(std::string_view request, const PeerNames& names)
    : request_(request), names_(names) {}

ssize_t BufferedStream::read(char* ptr, size_t size) {
  // The cursor never passes the end, so the subtraction cannot wrap: with 10 bytes left, a read of
  // 64 takes 10 and the next takes 0.
  const std::size_t taken = std::min(size, request_.size() - consumed_);
  std::memcpy(ptr, request_.data() + consumed_, taken);
  consumed_ += taken;
  return static_cast<ssize_t>(taken);
}

ssize_t BufferedStream::write(const char* ptr, size_t size) {
  answer_.append(ptr, size);
  return static_cast<ssize_t>(size);
}

void BufferedStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = names_.peer;
  port = names_.peer_port;
}

void BufferedStream::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = names_.local;
  port = names_.local_port;
}

}  // namespace vesk::Http
