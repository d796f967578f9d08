#pragma once

#include <httplib.h>

namespace vesk::Http {

// The daemon's HTTP server: the library's, with its parser, routing and
// limits, serving each accepted connection through a ConnectionStream of
// its own. A request on a Unix socket thereby names its caller by user and
// process (SO_PEERCRED), where an address says nothing; and a request sent
// right behind another on the same connection keeps its bytes.
//
// A connection costs a pool thread from its accept until it closes, as with
// the library's own loop: up to the keep-alive limits (5 requests, 5 s idle)
// and the read and write limits of each request. The thread closes it.
class FrontDoor : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace vesk::Http
