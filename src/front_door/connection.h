#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "front_door/connection_table.h"
#include "front_door/peer_name.h"
#include "front_door/request_frame.h"
#include "front_door/request_limits.h"
#include "runtime/unique_fd.h"

namespace vesk::Http {

// One client connection of the front door and every step it takes, each
// written once here, whichever thread takes it: exactly one thread owns a
// connection at a time (the gate's while it waits, a serving thread while
// its request is served), and only the owner calls these.
//
// What a waiting connection costs: its descriptor, this object and its
// buffers, at most the head limit while a head arrives, the frame's size
// once a body is announced, and the unsent rest of an answer. Buffers are
// let go when it falls idle. Who closes it: the gate, once a step says so,
// at its deadline, or to make room.
//
//   kIdle    between requests, nothing of the next one received yet
//   kHead    receiving a head, within the head time from its first byte
//   kBody    receiving the body the head announced, within the body time
//   kServing a whole request in hand, to be served from memory
//   kAnswer  sending an answer (or the interim 100 Continue)
//   kLinger  answered for the last time, its side shut: what the client
//            still sends is read and dropped for the linger time, so that
//            it reads its answer rather than a reset
class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Phase { kIdle, kHead, kBody, kServing, kAnswer, kLinger };
  // What the owner does with it next.
  enum class Next { kServe, kWait, kClose };

  // A connection's first request has its head time from the accept: a
  // client that connects and says nothing is a slow head.
  Connection(UniqueFd fd, PeerNames names, const RequestLimits& limits, Clock::time_point now);

  // Takes the steps that need no waiting: reads what the request can use,
  // frames it, refuses it, sends what goes, lingers. kServe once a whole
  // request is in hand; kWait when it must wait for the socket (events())
  // or its deadline; kClose when it is over.
  Next advance(Clock::time_point now);

  // The request to serve after kServe: exactly the bytes framed.
  std::string_view request() const;
  // Whether it is the connection's last request (its answer says
  // "Connection: close").
  bool last_request() const;
  // Takes the answer to request(). `consumed` is how much of the request
  // the library read: if it is not all of it, the two read the bytes
  // differently, and the connection ends after this answer, so that nothing
  // after it is ever parsed. `close` ends it too.
  void answered(std::size_t consumed, std::string answer, bool close, Clock::time_point now);

  Phase phase() const { return phase_; }
  int fd() const { return fd_.get(); }
  const PeerNames& names() const { return names_; }
  // What it waits for in kWait: epoll events, and the deadline.
  std::uint32_t events() const;
  Clock::time_point deadline() const { return deadline_; }
  // Whether its client has every answer it asked for (idle or lingering),
  // and since when it has made no progress (see ConnectionTable).
  ConnectionTable::Standing standing() const;
  Clock::time_point since() const { return since_; }
  // Whether its next step is to read from its client.
  bool reading() const;
  // The memory its buffers hold.
  std::size_t buffered_bytes() const { return in_.capacity() + out_.capacity(); }

 private:
  enum class Received { kMore, kDone, kGone };
  enum class Sent { kDone, kPending, kBroken };

  Received receive(Clock::time_point now);
  Sent send_some();
  void skip_empty_lines();
  void refuse(int status, const std::string& why, Clock::time_point now);
  void finish_answer(Clock::time_point now);
  void start_linger(Clock::time_point now);
  bool drain();

  UniqueFd fd_;
  PeerNames names_;
  const RequestLimits& limits_;
  Phase phase_ = Phase::kHead;
  Clock::time_point deadline_;
  Clock::time_point since_;
  std::string in_;  // from the first byte of the current request on
  std::size_t scanned_ = 0;
  std::size_t skipped_ = 0;  // empty lines dropped before the request line
  RequestFrame frame_;
  std::string out_;
  std::size_t sent_ = 0;
  bool interim_ = false;  // out_ is 100 Continue; the body follows
  std::size_t requests_left_;
  bool close_after_ = false;
  bool peer_gone_ = false;  // the client has shut its side
};

}  // namespace vesk::Http
