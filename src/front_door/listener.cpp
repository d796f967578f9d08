#include "front_door/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "front_door/listening_socket.h"
#include "runtime/logger.h"

namespace vesk::Http {

std::string url_of(const std::string& host, int port) {
  if (unix_socket_path(host)) return host;
  return "http://" + host + ":" + std::to_string(port);
}

std::string url_of(const Server& http) {
  return url_of(http.host, http.port);
}

std::optional<std::string> Listener::bind(Server& http) {
  refuse_port_sharing(http.svr);
  if (const auto path = unix_socket_path(http.host)) return socket_file.bind(*path, http.svr);
  if (bind_again(http)) return std::nullopt;
  std::string why = bind_failure(http.host, http.port);
  // The address was free again by the time it was looked at.
  if (why.empty()) why = "the address could not be bound";
  return why;
}

void Listener::serve(Server& http) {
  {
    std::lock_guard lock(mutex);
    serving = true;
  }
  bool bound = true;  // bind() made the first socket
  for (;;) {
    if (bound) {
      if (listen_bound(http)) break;
      Logger::getInstance().log(INFO, "orvd stopped listening without a stop request on " +
                                          url_of(http) + ", listening again");
    } else {
      Logger::getInstance().log(INFO, "orvd cannot listen again on " + url_of(http) + ", retrying");
    }
    if (pause_unless_stopped()) break;
    bound = bind_again(http);
  }
  // Every waiting connection ends now; requests under way are served from
  // memory, but a route may wait (for a script in uninterruptible sleep), so
  // serve() ends only after them, and stop() bounds how long it waits.
  http.svr.stop();
  http.svr.wait_idle(std::chrono::steady_clock::now() + std::chrono::hours(24));
  {
    std::lock_guard lock(mutex);
    serving = false;
  }
  changed.notify_all();
}

bool Listener::bind_again(Server& http) {
  if (const auto path = unix_socket_path(http.host)) return !socket_file.bind(*path, http.svr);
  if (!http.svr.bind_to_port(http.host, http.port, 0)) return false;
  // A burst of connections must not find the library's backlog of 5 full.
  http.svr.widen_backlog(SOMAXCONN);
  return true;
}

bool Listener::listen_bound(Server& http) {
  // Binding before the flag is raised puts the socket's creation before any
  // stop() that could close it, in an order this mutex makes visible (the
  // library's own ordering lives in atomics of an uninstrumented build).
  {
    std::lock_guard lock(mutex);
    if (stop_requested) return true;
    listening = &http;
  }
  http.svr.listen_after_bind();
  bool stopped = false;
  {
    std::lock_guard lock(mutex);
    listening = nullptr;
    stopped = stop_requested;
  }
  changed.notify_all();
  return stopped;
}

bool Listener::pause_unless_stopped() {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, kRetryPause, [&] { return stop_requested; });
}

bool Listener::stop(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  std::unique_lock lock(mutex);
  stop_requested = true;
  changed.notify_all();
  Server* stopped = nullptr;
  while (serving) {
    if (listening && listening != stopped && listening->svr.is_running()) {
      listening->svr.stop();
      stopped = listening;
    }
    // Poll while a stop may still be lost; after that, wait for serve().
    const auto step =
        stopped ? deadline : std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    if (changed.wait_until(lock, std::min(step, deadline)) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      return !serving;
    }
  }
  return true;
}

}  // namespace vesk::Http
