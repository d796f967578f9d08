#pragma once

#include <httplib.h>

#include <string>

namespace vesk::Http {

// Gives `svr`'s listening sockets SO_REUSEADDR and nothing else. The
// library's default is SO_REUSEPORT, with which a second daemon binds the
// same port "successfully" and the kernel splits new connections between the
// two, each with its own session key. SO_REUSEADDR alone still lets a
// restarted daemon bind while old connections linger in TIME_WAIT.
void refuse_port_sharing(httplib::Server& svr);

// Why a listening socket on `host`:`port` cannot be made right now, in the
// system's words ("Address already in use", or the resolver's message for a
// host that is no address); empty when it can. It repeats the library's own
// steps (resolve, socket, SO_REUSEADDR, bind, listen), since the library
// reports a failed bind only as false.
std::string bind_failure(const std::string& host, int port);

}  // namespace vesk::Http
