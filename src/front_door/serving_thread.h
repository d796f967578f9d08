#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "front_door/front_door.h"
#include "front_door/listen_address.h"

namespace vesk::Http {

// Serves a FrontDoor from a thread of its own, for orvctl's console and
// exporter. Declare it after the server it serves: it stops serving first.
class ServingThread {
 public:
  // Gives the server's sockets SO_REUSEADDR alone (refuse_port_sharing), so
  // that no second server of the same user shares the port and answers a
  // part of the requests with its own token.
  explicit ServingThread(FrontDoor& server);
  ~ServingThread();
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Binds the address, with the system's largest backlog, and serves from a
  // new thread; returns the bound port (the one the system picked for port
  // 0). Throws std::runtime_error when the address cannot be bound.
  int start(const ListenAddress& address);
  // Blocks until the server stops serving: after stop() from another thread,
  // or when accepting connections fails.
  void wait();
  // Closes the listening socket and every waiting connection, lets running
  // requests finish, joins.
  void stop();

 private:
  FrontDoor& server_;
  std::mutex mutex_;  // guards serving_: wait() and stop() may both join it
  std::thread serving_;
  std::atomic<bool> served_{false};  // the serving thread has left listen
};

}  // namespace vesk::Http
