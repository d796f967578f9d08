#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "front_door/peer_name.h"
#include "front_door/request_gate.h"
#include "front_door/request_limits.h"

namespace vesk::Http {

// An HTTP server with a front door of its own: the library's, with its
// parser, routing and handlers, behind a RequestGate. The library's accept
// loop hands each connection to the gate, which holds it on one epoll
// thread and frames its requests; a serving thread then runs the library's
// process_request on exactly the bytes of one request, from memory
// (BufferedStream), and the gate sends the answer. A connection that waits
// (a slow or silent client, an idle keep-alive, an unread answer) costs a
// descriptor and its buffers, never a thread, within the limits given. On a
// Unix socket a request names its caller by user and process
// (SO_PEERCRED), where an address says nothing. The daemon, the console
// and the exporter each serve through one.
class FrontDoor : public httplib::Server {
 public:
  explicit FrontDoor(const RequestLimits& limits = {});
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
  // Serves the connected stream socket `sock` as if the library had
  // accepted it, and owns it from now on.
  void admit(socket_t sock);

 protected:
  // Serves one framed request from memory: the library parses, routes and
  // answers it. Virtual so that the fuzz target can watch what goes in and
  // what comes out.
  virtual RequestGate::Served serve(std::string_view request, const PeerNames& names, bool last);

 private:
  bool process_and_close_socket(socket_t sock) override;

  // Made with the server, so that a start-up without descriptors for it
  // fails there, with the reason.
  std::unique_ptr<RequestGate> gate_;
};

}  // namespace vesk::Http
