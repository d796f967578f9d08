#pragma once

#include <string>

namespace vesk::Http {

// Where the console listens: `ADDR:PORT`, with an IPv6 address in brackets
// (`[::1]:8090`). Port 0 lets the system pick a free one.
struct ListenAddress {
  std::string host;
  int port = 0;

  // Throws std::invalid_argument naming the text when it is not ADDR:PORT
  // with a numeric address and a port from 0 to 65535.
  static ListenAddress parse(const std::string& text);

  // True for 127.0.0.0/8 and ::1: only this machine's users can connect.
  bool is_loopback() const;
  // The page's address in a browser for the port actually bound.
  std::string url(int bound_port) const;
};

}  // namespace vesk::Http
