/*
 * Turns listen text into a numeric host and a port, and those back into a URL. parse stores an
 * IPv6 host without its brackets, the form inet_pton needs in is_loopback; url puts them back when
 * it finds a colon in the host.
 */
#include "front_door/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <stdexcept>

namespace vesk::Http {

namespace {

bool is_ipv6(const std::string& host) {
  in6_addr address{};
  return inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

bool is_ipv4(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

ListenAddress ListenAddress::parse(const std::string& text) {
  const auto invalid = [&text]() {
    return std::invalid_argument("--listen wants ADDR:PORT (e.g. 127.0.0.1:8090), not '" + text +
                                 "'");
  };
  // The last colon, since IPv6 has its own: "[::1]:8090" splits into "[::1]" and "8090", while an
  // unbracketed "::1:8090" leaves "::1", which fails the IPv4 check.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw invalid();
  ListenAddress result;
  result.host = text.substr(0, colon);
  // Brackets set an IPv6 address apart from the port, as in a URL.
  if (result.host.size() >= 2 && result.host.front() == '[' && result.host.back() == ']') {
    result.host = result.host.substr(1, result.host.size() - 2);
    if (!is_ipv6(result.host)) throw invalid();
  } else if (!is_ipv4(result.host)) {
    throw invalid();
  }
  const std::string port = text.substr(colon + 1);
  const char* end = port.data() + port.size();
  auto [last, error] = std::from_chars(port.data(), end, result.port);
  // from_chars stops at the first character it cannot use, so "80x" is caught by last != end; it
  // also accepts a minus sign, hence the lower bound.
  if (port.empty() || error != std::errc() || last != end || result.port < 0 ||
      result.port > 65535) {
    throw invalid();
  }
  return result;
}

bool ListenAddress::is_loopback() const {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string ListenAddress::url(int bound_port) const {
  const std::string shown = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return "http://" + shown + ":" + std::to_string(bound_port) + "/";
}

}  // namespace vesk::Http
