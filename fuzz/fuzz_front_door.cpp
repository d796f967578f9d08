// The front door, differentially: each input is one raw byte stream (one or
// more requests, whole or not) sent on a connection of its own through the
// gate and the HTTP library as the daemon wires them (FrontDoor, its
// limits, the library's routing), and the two must agree on every byte:
// - each request the library parses is a frame of the gate, and the frames
//   are consecutive slices of the stream from its first byte: nothing is
//   skipped, nothing is read twice;
// - where the library read other than the frame, that was the connection's
//   last request: nothing after it is parsed;
// - the answers on the wire are exactly the library's answers to the frames,
//   in order, with the gate's 100 Continue before a body and at most the
//   gate's own refusal after them: never more answers than framed requests.
//
// The stream goes over a socket pair, half-closed once written, so that the
// connection ends at once when the stream does; every answer is read until
// the door closes its end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "front_door/front_door.h"
#include "front_door/request_frame.h"
#include "front_door/request_limits.h"

namespace {

using vesk::Http::FrontDoor;
using vesk::Http::PeerNames;
using vesk::Http::RequestGate;

struct Call {
  std::string request;
  std::size_t consumed;
  std::string answer;
};

// A front door that records what each request was and what became of it.
class WatchedDoor : public FrontDoor {
 public:
  WatchedDoor() {
    // Routes of both kinds, with and without a body, as the daemon has.
    Get("/api/v1/get_key", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("key", "text/plain");
    });
    Post("/api/v1/start", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.body.size()), "text/plain");
    });
    set_tcp_nodelay(true);
    vesk::Http::limit_requests(*this);
  }

  std::vector<Call> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 protected:
  RequestGate::Served serve(std::string_view request, const PeerNames& names, bool last) override {
    RequestGate::Served served = FrontDoor::serve(request, names, last);
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(request), served.consumed, served.answer});
    return served;
  }

 private:
  std::mutex mutex_;  // guards calls_
  std::vector<Call> calls_;
};

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_front_door: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Sends the stream, half-closes, and reads until the door closes: bounded,
// since the door ends a connection whose stream has ended once its frames
// are answered.
std::string exchange(WatchedDoor& door, const std::uint8_t* data, std::size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair", "");
  door.admit(pair[0]);
  const int client = pair[1];
  std::string wire;
  std::size_t sent = 0;
  bool shut = false;
  char buffer[16384];
  for (;;) {
    if (sent == size && !shut) {
      shutdown(client, SHUT_WR);
      shut = true;
    }
    pollfd ready{client, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    // libFuzzer's time limits come as SIGALRM, which may land on this thread.
    int got = 0;
    while ((got = poll(&ready, 1, 20000)) < 0 && errno == EINTR) {
    }
    if (got != 1) fail("the door neither answered nor closed", wire);
    if ((ready.revents & POLLOUT) != 0) {
      const ssize_t n = send(client, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The door may close before it has read everything.
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;
    }
    if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        wire.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  close(client);
  return wire;
}

// One whole refusal of the gate's: a status it refuses with, the
// connection's end, and exactly the body its length announces.
bool is_refusal(std::string_view rest) {
  const std::size_t head_end = rest.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  const std::string_view head = rest.substr(0, head_end + 2);
  const std::size_t length_at = head.find("\r\nContent-Length: ");
  if (length_at == std::string_view::npos ||
      head.find("\r\nConnection: close\r\n") == std::string_view::npos) {
    return false;
  }
  const std::size_t length = std::strtoul(head.data() + length_at + 18, nullptr, 10);
  if (rest.size() != head_end + 4 + length) return false;
  for (const std::string_view status : {"400", "411", "413", "415", "431"}) {
    if (head.starts_with("HTTP/1.1 " + std::string(status) + " ")) return true;
  }
  return false;
}

void skip_interims(std::string_view wire, std::size_t& at) {
  while (wire.substr(at).starts_with(vesk::Http::kContinueAnswer)) {
    at += vesk::Http::kContinueAnswer.size();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Lives until the process exits: the fuzzer ends by exit().
  static WatchedDoor* door = new WatchedDoor;
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const std::string wire = exchange(*door, data, size);
  // The door closed the connection, so every call on it has returned.
  const std::vector<Call> calls = door->take_calls();

  std::size_t framed = 0;
  for (std::size_t k = 0; k < calls.size(); ++k) {
    const Call& call = calls[k];
    // Empty lines before a request line are dropped, never handed on.
    while (stream.substr(framed, 2) == "\r\n") framed += 2;
    if (stream.substr(framed, call.request.size()) != call.request) {
      fail("the library parsed bytes that are not the next frame of the stream", call.request);
    }
    framed += call.request.size();
    if (call.consumed != call.request.size() && k + 1 != calls.size()) {
      fail("a request was parsed after one the library read otherwise than framed",
           calls[k + 1].request);
    }
  }
  std::size_t at = 0;
  for (const Call& call : calls) {
    skip_interims(wire, at);
    if (wire.compare(at, call.answer.size(), call.answer) != 0) {
      fail("the wire does not carry the library's answer to a frame", wire.substr(at));
    }
    at += call.answer.size();
  }
  skip_interims(wire, at);
  const std::string_view rest = std::string_view(wire).substr(at);
  if (!rest.empty() && !is_refusal(rest)) fail("an answer to no framed request", std::string(rest));
  return 0;
}
