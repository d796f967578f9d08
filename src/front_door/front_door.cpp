#include "front_door/front_door.h"

#include <sys/socket.h>

#include "front_door/buffered_stream.h"
#include "front_door/request_frame.h"

namespace vesk::Http {

FrontDoor::FrontDoor(const RequestLimits& limits)
    : gate_(std::make_unique<RequestGate>([this](std::string_view request, const PeerNames& names,
                                                 bool last) { return serve(request, names, last); },
                                          limits)) {
  // The library's checks stay as a second line; the gate frames first.
  set_payload_max_length(limits.body_bytes);
  set_keep_alive_max_count(limits.requests_per_connection);
  // The library's own pool only hands accepted sockets to the gate.
  new_task_queue = [] { return new httplib::ThreadPool(2); };
}

FrontDoor::~FrontDoor() = default;

bool FrontDoor::widen_backlog(int backlog) {
  const socket_t listening = svr_sock_;
  return listening != INVALID_SOCKET && ::listen(listening, backlog) == 0;
}

void FrontDoor::stop() {
  gate_->close_all();
  httplib::Server::stop();
}

bool FrontDoor::wait_idle(std::chrono::steady_clock::time_point deadline) {
  return gate_->wait_idle(deadline);
}

void FrontDoor::admit(socket_t sock) {
  gate_->admit(sock);
}

bool FrontDoor::process_and_close_socket(socket_t sock) {
  gate_->admit(sock);
  return true;
}

RequestGate::Served FrontDoor::serve(std::string_view request, const PeerNames& names, bool last) {
  BufferedStream stream(request, names);
  bool closed = false;
  const bool served = process_request(stream, last, closed, nullptr);
  std::string& answer = stream.answer();
  // The gate sent 100 Continue itself, before the body came; the library's
  // would come again, after it.
  if (answer.starts_with(kContinueAnswer)) answer.erase(0, kContinueAnswer.size());
  return RequestGate::Served{stream.consumed(), std::move(answer), !served || closed};
}

}  // namespace vesk::Http
