#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "front_door/connection.h"
#include "front_door/connection_table.h"
#include "front_door/peer_name.h"
#include "front_door/request_limits.h"
#include "runtime/unique_fd.h"

namespace vesk::Http {

// Where a connection waits while it costs no thread: one epoll thread holds
// every accepted connection while its client sends a request, while it
// reads its answer, while it is idle between keep-alive requests and while
// it lingers after its last answer. Only a whole request, framed, in
// memory, goes to a serving thread, which has the library parse and answer
// exactly those bytes (BufferedStream), sends what of the answer goes
// without waiting, and serves the connection's next request too when it is
// there within a millisecond (a quick client's keep-alive costs no
// hand-off), a few at most before others get their turn; anything that
// would have to be waited for comes back here.
//
// At most twice as many whole requests as there are serving threads are
// handed to them at once. Past that, a whole request waits here for its
// turn, in order, and a connection back from its turn with its next request
// whole waits behind them. While requests wait, connections are read only
// in turn, one each time a thread hands one back: what clients send
// meanwhile waits in the kernel's buffers, not in the daemon's memory, and
// a fresh connection is read after those paused before it, however many
// connections keep the threads busy.
//
// What a waiting connection costs: a descriptor, its Connection and its
// buffers (see there), never a thread. The budget counts, for every
// connection, what it costs beyond its descriptor (a fixed amount for its
// object and its places in the table, and its buffers), including the
// requests being served. Who closes it: this thread, at the deadline of its
// phase, when a step ends it, when that budget is passed (the one holding
// the most goes; among connections that hold no more than their cost, the
// one that would go for room), and when descriptors run short (see
// ConnectionTable for which).
class RequestGate {
 public:
  using Clock = std::chrono::steady_clock;

  struct Served {
    std::size_t consumed = 0;  // bytes of the request the library read
    std::string answer;
    bool close = false;  // end the connection once the answer is sent
  };
  // Serves one framed request on a serving thread; `last` asks for the
  // connection's last answer ("Connection: close").
  using Serve = std::function<Served(std::string_view request, const PeerNames& names, bool last)>;

  RequestGate(Serve serve, const RequestLimits& limits);
  // Closes every connection and joins the threads; a request being served
  // is waited for.
  ~RequestGate();
  RequestGate(const RequestGate&) = delete;
  RequestGate& operator=(const RequestGate&) = delete;

  // Takes over the accepted `sock` (any thread). After close_all() it is
  // closed at once.
  void admit(socket_t sock);
  // Closes every connection that is not being served, and each one that is
  // as soon as its request is done; admits no more. Any thread.
  void close_all();
  // Whether no request is being served by `deadline`.
  bool wait_idle(Clock::time_point deadline);

 private:
  using Id = ConnectionTable::Id;
  struct Held {
    std::unique_ptr<Connection> conn;
    std::uint32_t watched = 0;  // its epoll events; 0 while out of the set
    bool busy = false;          // a serving thread owns it
    bool queued = false;        // its whole request waits for a serving thread
    bool paused = false;        // not read until the serving threads catch up
    std::size_t counted = 0;    // its share of busy_bytes_ while busy
  };

  bool closing();
  void wake();
  void run();
  void take_inbox(Clock::time_point now);
  // Takes `id`'s steps on this thread, then settles where they lead.
  void step(Id id, Clock::time_point now);
  void settle(Id id, Connection::Next next, Clock::time_point now);
  void park(Id id, Held& held);
  void dispatch(Id id, Held& held);
  void queue(Id id, Held& held, Clock::time_point now);
  void pause(Id id, Held& held, Clock::time_point now);
  // Hands waiting whole requests to the threads as they free up, then
  // reads the paused connections again while none waits.
  void catch_up(Clock::time_point now);
  // Reads the connection paused longest, whether or not requests wait;
  // false when none is paused.
  bool read_paused(Clock::time_point now);
  bool saturated() const { return queued_ > 0; }
  std::size_t buffered_bytes() const { return table_.bytes() + busy_bytes_; }
  // The serving thread's loop: serves, sends what goes without waiting, and
  // serves the next request while it is already there.
  Connection::Next serve_while_ready(Connection& conn);
  void watch(Id id, Held& held, std::uint32_t events);
  void close(Id id);
  // Connections held at most now: room_, less what is held elsewhere.
  std::size_t room() const;
  void make_room(Clock::time_point now);
  void keep_budget(Clock::time_point now);
  void expire(Clock::time_point now);
  void give_back_after_burst();
  int wait_ms(Clock::time_point now) const;

  const Serve serve_;
  const RequestLimits limits_;
  const std::size_t room_;  // connections held at most: the descriptor limit less a reserve
  const std::size_t most_in_service_;  // whole requests handed to the serving threads at once
  UniqueFd epoll_;
  UniqueFd wake_;         // eventfd: the inbox has news
  PeerUsers peer_users_;  // who holds each connection from this host
  // Only the gate's thread touches these.
  std::unordered_map<Id, Held> connections_;
  ConnectionTable table_;
  Id admitted_ = 0;
  bool closed_all_ = false;
  std::size_t in_service_ = 0;  // connections a serving thread owns, or will
  std::size_t busy_bytes_ = 0;  // what they cost, as counted when handed over
  std::size_t queued_ = 0;      // whole requests waiting for a serving thread
  std::deque<Id> ready_;        // those, in order (and some closed since)
  std::deque<Id> paused_;       // connections not read meanwhile, in order
  std::size_t high_water_ = 0;  // of the buffered bytes, since memory was last given back

  std::mutex mutex_;  // guards the inbox, closing_, ending_ and serving_
  std::condition_variable idle_;
  std::vector<socket_t> new_sockets_;
  std::vector<std::pair<Id, Connection::Next>> done_;
  bool closing_ = false;
  bool ending_ = false;
  std::size_t serving_ = 0;

  std::unique_ptr<httplib::ThreadPool> pool_;
  std::thread thread_;
};

}  // namespace vesk::Http
