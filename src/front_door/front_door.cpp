#include "front_door/front_door.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "front_door/buffered_stream.h"

namespace vesk::Http {

namespace {

// As many serving threads as the library would give connections; they now
// only ever serve whole requests from memory.
std::size_t serving_threads() {
  return std::max<std::size_t>(8, std::thread::hardware_concurrency() - 1);
}

}  // namespace

FrontDoor::FrontDoor()
    : gate_(std::make_unique<RequestGate>(
          [this](const std::string& received, const std::string& peer, int peer_port,
                 const std::string& local, int local_port, bool last, bool peer_gone) {
            BufferedStream stream(received, peer, peer_port, local, local_port, peer_gone);
            bool closed = false;
            const bool served = process_request(stream, last, closed, nullptr);
            return RequestGate::Served{stream.consumed(), std::move(stream.answer()),
                                       !served || closed};
          },
          serving_threads(), keep_alive_max_count_)) {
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

bool FrontDoor::process_and_close_socket(socket_t sock) {
  gate_->admit(sock);
  return true;
}

}  // namespace vesk::Http
