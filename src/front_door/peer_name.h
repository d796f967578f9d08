#pragma once

#include <httplib.h>

#include <string>

namespace vesk::Http {

// How the "was called by" lines name the caller on `sock`: its numeric
// address and port on TCP; on a Unix socket, where an address says
// nothing, its user and process ("uid 1000 pid 4242", from SO_PEERCRED).
void remote_name(socket_t sock, std::string& ip, int& port);
// The numeric address and port of this end of `sock` ("" and 0 on a Unix
// socket).
void local_name(socket_t sock, std::string& ip, int& port);

}  // namespace vesk::Http
