#include "service/listener.h"

#include <algorithm>
#include <string>

#include "runtime/logger.h"

namespace vesk::Http {

namespace {

std::string url_of(const Server& http) {
  return "http://" + http.host + ":" + std::to_string(http.port);
}

}  // namespace

bool Listener::serve(Server& http) {
  {
    std::lock_guard lock(mutex);
    serving = true;
  }
  bool first = true;
  bool bound = true;
  for (;;) {
    if (http.svr.bind_to_port(http.host, http.port, 0)) {
      if (listen_bound(http)) break;
      Logger::getInstance().log(INFO, "orvd stopped listening without a stop request on " +
                                          url_of(http) + ", listening again");
    } else if (first) {
      bound = false;  // start-up reports this failure itself
      break;
    } else {
      Logger::getInstance().log(INFO, "orvd cannot listen again on " + url_of(http) + ", retrying");
    }
    first = false;
    if (pause_unless_stopped()) break;
  }
  {
    std::lock_guard lock(mutex);
    serving = false;
  }
  changed.notify_all();
  return bound;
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
