#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace orv_test {

// A plain TCP connection to the daemon, for requests no HTTP client sends.
// Reads time out after 30 s, so a daemon that never answers fails the test.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // How long a read waits before it reports no answer (30 s at first).
  void set_read_timeout(std::chrono::milliseconds limit) {
    const timeval timeout{static_cast<time_t>(limit.count() / 1000),
                          static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  // False once the daemon has closed the connection or reset it.
  bool send(const std::string& data) const {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // True when the daemon closes the connection within `limit` (after
  // whatever it sent before).
  bool closed_by_peer(std::chrono::seconds limit) {
    const timeval timeout{static_cast<time_t>(limit.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    buffer_.clear();
    while (receive()) buffer_.clear();
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }

  // True when the daemon has already closed the connection, without
  // waiting; what it sent before is left to read.
  bool closed_by_peer_now() const {
    char byte;
    const ssize_t n = recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // The status of the next answer, after reading its head and its
  // Content-Length bytes of body (into `body` when given, and the head into
  // `head`); 0 when none came.
  int read_answer(std::string* body = nullptr, std::string* head = nullptr) {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return 0;
    }
    const auto length_at = buffer_.find("Content-Length: ");
    const std::size_t length =
        length_at < head_end ? std::strtoull(buffer_.c_str() + length_at + 16, nullptr, 10) : 0;
    while (buffer_.size() < head_end + 4 + length) {
      if (!receive()) return 0;
    }
    const int status = buffer_.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(buffer_.c_str() + 9) : 0;
    if (body != nullptr) *body = buffer_.substr(head_end + 4, length);
    if (head != nullptr) *head = buffer_.substr(0, head_end + 4);
    buffer_.erase(0, head_end + 4 + length);
    return status;
  }

 private:
  // False at the end of the stream (errno then 0) or on an error.
  bool receive() {
    char chunk[4096];
    errno = 0;
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace orv_test
