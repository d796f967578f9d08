#include "service/front_door.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "service/connection_stream.h"

namespace vesk::Http {

namespace {

std::chrono::microseconds limit_of(time_t seconds, time_t microseconds) {
  return std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds);
}

}  // namespace

bool FrontDoor::widen_backlog(int backlog) {
  const socket_t listening = svr_sock_;
  return listening != INVALID_SOCKET && ::listen(listening, backlog) == 0;
}

bool FrontDoor::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, limit_of(read_timeout_sec_, read_timeout_usec_),
                          limit_of(write_timeout_sec_, write_timeout_usec_));
  bool served = false;
  // The library's keep-alive rules: at most keep_alive_max_count_ requests,
  // the last of them answered with "Connection: close", and at most
  // keep_alive_timeout_sec_ of silence before each; none once stop() has
  // closed the listening socket.
  for (std::size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    if (!stream.wait_for_next(std::chrono::seconds(keep_alive_timeout_sec_))) break;
    bool connection_closed = false;
    served = process_request(stream, left == 1, connection_closed, nullptr);
    if (!served || connection_closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace vesk::Http
