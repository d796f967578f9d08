#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>

#include "front_door/request_gate.h"

namespace vesk::Http {

// The daemon's HTTP server: the library's, with its parser, routing and
// limits, and a front door of its own. The library's accept loop hands each
// connection to a RequestGate, which holds it on one epoll thread until a
// whole request is in hand; a serving thread then runs the library's
// process_request on it from memory (BufferedStream), and the gate sends the
// answer. A connection that waits (a slow or silent client, an idle
// keep-alive, an unread answer) costs a descriptor and its buffers, never a
// thread, within the gate's bounds. On a Unix socket a request names its
// caller by user and process (SO_PEERCRED), where an address says nothing.
class FrontDoor : public httplib::Server {
 public:
  FrontDoor();
  ~FrontDoor() override;

  // Listens again on the bound socket with a backlog of `backlog` in place
  // of the library's 5 (Linux updates the backlog of a listening socket).
  // On a Unix socket a full backlog refuses a connect() outright, and on TCP
  // a full one drops the handshake for a second. False when there is no bound
  // socket or listen() fails.
  bool widen_backlog(int backlog);
  // The library's stop(), and the end of every connection the gate holds.
  void stop();
  // Whether no request is being served by `deadline`: a stop waits for
  // requests under way for as long as it may.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  bool process_and_close_socket(socket_t sock) override;

  // Made with the server, so that a start-up without descriptors for it
  // fails there, with the reason.
  std::unique_ptr<RequestGate> gate_;
};

}  // namespace vesk::Http
