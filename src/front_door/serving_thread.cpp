#include "front_door/serving_thread.h"

#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

#include "front_door/listening_socket.h"

namespace vesk::Http {

ServingThread::ServingThread(FrontDoor& server) : server_(server) {
  refuse_port_sharing(server_);
}

ServingThread::~ServingThread() {
  stop();
}

int ServingThread::start(const ListenAddress& address) {
  const int port = address.port == 0
                       ? server_.bind_to_any_port(address.host)
                       : (server_.bind_to_port(address.host, address.port) ? address.port : -1);
  if (port <= 0) {
    throw std::runtime_error("cannot listen on " + address.url(address.port) +
                             ": address in use or not available");
  }
  // A burst of connections must not find the library's backlog of 5 full.
  server_.widen_backlog(SOMAXCONN);
  serving_ = std::thread([this] {
    server_.listen_after_bind();
    served_ = true;
  });
  // stop() only closes a socket that listen has taken over; wait for that so
  // that a stop right after start cannot be lost.
  while (!server_.is_running() && !served_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

void ServingThread::wait() {
  std::lock_guard lock(mutex_);
  if (serving_.joinable()) serving_.join();
}

void ServingThread::stop() {
  // Stopping first ends a join that wait() may be holding the mutex for.
  server_.stop();
  std::lock_guard lock(mutex_);
  if (serving_.joinable()) serving_.join();
}

}  // namespace vesk::Http
