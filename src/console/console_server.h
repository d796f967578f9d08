#pragma once

#include <httplib.h>

#include <mutex>
#include <ostream>

#include "console/daemons.h"
#include "front_door/access_token.h"
#include "front_door/front_door.h"
#include "front_door/listen_address.h"
#include "front_door/serving_thread.h"

namespace vesk::console {

// The console's HTTP side: the page and its JSON endpoints, all behind the
// access token, served on a thread of its own.
//
// The page is fetched as `/?token=...`; everything else must carry the token
// in the kTokenHeader header. A browser attaches that header only when our
// own script asks it to, so another site open in the same browser can neither
// read the data nor make a change. Without a token the answer is 401, with a
// wrong one 403, and neither holds any data.
class ConsoleServer {
 public:
  static constexpr const char* kTokenHeader = "X-Orv-Token";

  // `log` receives one line per change requested through the page; it never
  // sees the token. Both references must outlive the server.
  ConsoleServer(Daemons& daemons, Http::AccessToken token, std::ostream& log);
  // Stops serving if still running.
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  // Binds the address and serves from a new thread; returns the bound port
  // (the one the system picked for port 0). Throws std::runtime_error when
  // the address cannot be bound.
  int start(const Http::ListenAddress& address);
  // Blocks until the server stops serving: after stop() from another thread,
  // or when accepting connections fails.
  void wait();
  // Closes the listening socket, lets running requests finish, joins.
  void stop();

 private:
  void route();
  void change(const httplib::Request& request, httplib::Response& response, Change change);
  // GET /api/output?daemon=&pid=&started=&from=: one read of a script's output.
  void show_output(const httplib::Request& request, httplib::Response& response);
  httplib::Server::HandlerResponse admit(const httplib::Request& request,
                                         httplib::Response& response) const;

  Daemons& daemons_;
  const Http::AccessToken token_;
  std::mutex log_mutex_;  // guards log_: one whole line per change
  std::ostream& log_;
  Http::FrontDoor server_;
  Http::ServingThread serving_{server_};  // after the server it serves
};

}  // namespace vesk::console
