#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "front_door/http_server.h"
#include "front_door/socket_file.h"

namespace vesk::Http {

// Where a server listens, as the log names it: "http://HOST:PORT", or the
// "unix:PATH" address itself.
std::string url_of(const Server& http);
std::string url_of(const std::string& host, int port);

// Keeps one server listening on its address until stop() is called.
//
// The HTTP library gives up serving for good when accept() fails with
// anything but EMFILE (a full system file table, or a network error that
// Linux passes on through accept()): it closes the listening socket and
// listen() returns as if the server had been stopped. serve() therefore binds
// and listens again, after a pause, whenever listening ends without a stop.
class Listener {
 public:
  // Pause between the end of serving and the next attempt to bind.
  static constexpr std::chrono::milliseconds kRetryPause{1000};

  // Binds and listens on the server's address, without letting another
  // process share the port; a "unix:PATH" address gets its socket file (see
  // SocketFile). Empty on success; otherwise why it failed, in plain words
  // (see bind_failure()).
  std::optional<std::string> bind(Server& http);
  // Removes the socket file of a "unix:" address, if it is still the one
  // bound. Safe from any thread, at any moment; idempotent.
  void remove_socket_file() { socket_file.remove(); }
  // Serves on the calling thread until stop(), on the socket bind() made.
  // Later failures to bind again are logged and retried after a pause.
  void serve(Server& http);
  // Asks serve() to end and waits for it at most `grace`: true when serve()
  // is not running (any more), false when it is still waiting for request
  // threads stuck in a read. Safe before serve() has begun: serve() then
  // returns at once, without accepting a connection.
  bool stop(std::chrono::milliseconds grace);

 private:
  // Listens on an already bound server unless stop() came first; true when
  // listening ended because of stop().
  bool listen_bound(Server& http);
  // Sleeps for the retry pause; true when stop() came meanwhile.
  bool pause_unless_stopped();
  // Binds again after the library gave up its socket; whether it worked.
  bool bind_again(Server& http);

  SocketFile socket_file;

  // Guards every member below. The server's own stop() does nothing until
  // listen() has marked it running, so stop() repeats it until it sees the
  // server running (or serve() gone).
  std::mutex mutex;
  std::condition_variable changed;
  Server* listening = nullptr;  // the server inside listen(), if any
  bool serving = false;         // serve() is running
  bool stop_requested = false;
};

}  // namespace vesk::Http
