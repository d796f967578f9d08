#pragma once

#include <string>

#include "front_door/front_door.h"

namespace vesk::Http {

// The HTTP server together with the place it listens on.
struct Server {
  Server(std::string host_name, int port_number, const RequestLimits& limits = {})
      : svr(limits), host(std::move(host_name)), port(port_number) {}

  FrontDoor svr;
  std::string host;
  int port;
};

}  // namespace vesk::Http
