/*
 * Checks that an address and port written as text become a ListenAddress whose host, port,
 * loopback answer and URL agree, and that text of another form throws std::invalid_argument.
 */
#include "front_door/listen_address.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using vesk::Http::ListenAddress;

TEST(ListenAddress, ParsesNumericAddressesWithAPort) {
  const struct {
    const char* text;
    const char* host;
    int port;
    bool loopback;
    const char* url;
  } cases[] = {
      {"127.0.0.1:8090", "127.0.0.1", 8090, true, "http://127.0.0.1:8090/"},
      {"127.1.2.3:0", "127.1.2.3", 0, true, "http://127.1.2.3:0/"},
      {"[::1]:65535", "::1", 65535, true, "http://[::1]:65535/"},
      {"0.0.0.0:8090", "0.0.0.0", 8090, false, "http://0.0.0.0:8090/"},
      {"192.168.1.5:1", "192.168.1.5", 1, false, "http://192.168.1.5:1/"},
      {"[::]:8090", "::", 8090, false, "http://[::]:8090/"},
      {"[::ffff:127.0.0.1]:80", "::ffff:127.0.0.1", 80, false, "http://[::ffff:127.0.0.1]:80/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ListenAddress address = ListenAddress::parse(c.text);
    EXPECT_EQ(address.host, c.host);
    EXPECT_EQ(address.port, c.port);
    EXPECT_EQ(address.is_loopback(), c.loopback);
    EXPECT_EQ(address.url(address.port), c.url);
  }
}

TEST(ListenAddress, RefusesWhatIsNotAddrColonPort) {
  for (const char* text : {"", "8090", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                           "127.0.0.1:80x", "127.0.0.1: 80", "localhost:8090", "::1:8090",
                           "[127.0.0.1]:8090", "[::1:8090", "256.0.0.1:80"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ListenAddress::parse(text), std::invalid_argument);
  }
}

}  // namespace
