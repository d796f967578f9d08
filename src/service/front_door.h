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
 public:
  // Listens again on the bound socket with a backlog of `backlog` in place
  // of the library's 5 (Linux updates the backlog of a listening socket).
  // On a Unix socket a full backlog refuses a connect() outright, where TCP
  // would retry the handshake: a burst of clients would be turned away.
  // False when there is no bound socket or listen() fails.
  bool widen_backlog(int backlog);

 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace vesk::Http
