#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "service/http_server.h"

namespace vesk::Http {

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

  // Serves on the calling thread until stop(). False only when the very first
  // bind fails; later failures to bind are logged and retried after a pause.
  bool serve(Server& http);
  // Asks serve() to end and waits for it at most `grace`: true when serve()
  // is not running (any more), false when it is still waiting for request
  // threads stuck in a read. Safe before serve() has begun: it then returns
  // right after its bind.
  bool stop(std::chrono::milliseconds grace);

 private:
  // Listens on an already bound server unless stop() came first; true when
  // listening ended because of stop().
  bool listen_bound(Server& http);
  // Sleeps for the retry pause; true when stop() came meanwhile.
  bool pause_unless_stopped();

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
