#pragma once

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "front_door/listen_address.h"

namespace vesk::Http {

// Serves an httplib server from a thread of its own, for orvctl's console and
// exporter. Declare it after the server it serves: it stops serving first.
class ServingThread {
 public:
  // Sets the socket options every orvctl server wants: SO_REUSEADDR for a
  // quick restart on the same port, and not httplib's default SO_REUSEPORT,
  // which would let a second server of the same user share the port and
  // answer a part of the requests with its own token.
  explicit ServingThread(httplib::Server& server);
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Binds the address and serves from a new thread; returns the bound port
  // (the one the system picked for port 0). Throws std::runtime_error when
  // the address cannot be bound.
  int start(const ListenAddress& address);
  // Blocks until the server stops serving: after stop() from another thread,
  // or when accepting connections fails.
  void wait();
  // Closes the listening socket, lets running requests finish, joins.
  void stop();

 private:
  httplib::Server& server_;
  std::mutex mutex_;  // guards serving_: wait() and stop() may both join it
  std::thread serving_;
  std::atomic<bool> served_{false};  // the serving thread has left listen
};

}  // namespace vesk::Http
