#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"

namespace vesk::Http {

// Where a connection waits while it costs no thread: one epoll thread holds
// every accepted connection while its client sends a request (line,
// headers and body), while it reads its answer, and while it is idle
// between keep-alive requests. Only a whole request, in memory, goes to a
// serving thread, which parses and answers it without touching the socket
// (BufferedStream), sends what of the answer goes without waiting, and serves
// the connection's next request too when it is there within a millisecond
// (a quick client's keep-alive costs no hand-off); anything that would have
// to be waited for comes back here. So slow clients, however many, cost a
// descriptor and their buffers each, never a thread, and the operator's
// request is served at once.
//
// Bounds, each ending the connection when passed:
//   kHeadLimit    the request line and headers, from its first byte (or from
//                 the accept, for a connection's first request);
//   kBodyLimit    the body, up to the request limits' 64 KiB, after the head;
//   kAnswerLimit  the whole answer sent, however slowly the client reads;
//   kIdleLimit    silence between keep-alive requests (the library's 5 s);
//   kLingerLimit  reading and dropping what a client still sends after an
//                 answer that ends its connection.
// A head of more than the request limits' 256 headers is cut after them,
// so that the library still answers 431 and closes; one that grows past
// kMaxHeadBytes without ending goes to the library as it is.
//
// When the process nears its descriptor limit, the oldest connections that
// are still sending a request (or idle) are dropped to make room, so that
// the listener always has descriptors to accept with.
class RequestGate {
 public:
  static constexpr std::chrono::seconds kHeadLimit{10};
  static constexpr std::chrono::seconds kBodyLimit{10};
  static constexpr std::chrono::seconds kAnswerLimit{10};
  static constexpr std::chrono::seconds kIdleLimit{5};
  // After an answer that ends the connection, how long what the client still
  // sends is read and dropped before the close.
  static constexpr std::chrono::seconds kLingerLimit{5};
  static constexpr std::size_t kMaxHeadBytes = 256 * 1024;

  struct Served {
    std::size_t consumed = 0;  // received bytes the request took
    std::string answer;
    bool close = false;  // end the connection once the answer is sent
  };
  // Serves one request from `received` on a serving thread; `last` asks for
  // the connection's last answer ("Connection: close").
  using Serve =
      std::function<Served(const std::string& received, const std::string& peer, int peer_port,
                           const std::string& local, int local_port, bool last, bool peer_gone)>;

  RequestGate(Serve serve, std::size_t threads, std::size_t requests_per_connection);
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
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  using Clock = std::chrono::steady_clock;
  struct Connection;

  // Where a connection's request stands.
  enum class Progress { kMore, kWhole, kGone };
  // What a serving thread leaves for the gate's thread to do.
  enum class Outcome { kWait, kSendRest, kLinger, kDrop };
  enum class SendResult { kDone, kPending, kBroken };

  // Whether close_all() has come; any thread.
  bool closing();
  void run();
  void take_inbox();
  void on_event(Connection& conn, std::uint32_t events);
  // What has been received so far: starts the head's or the body's deadline
  // as each begins. Either thread, by the one that owns the connection.
  Progress take(Connection& conn);
  // Reads what is there, without waiting, as far as the request can need.
  Progress read_some(Connection& conn);
  SendResult send_some(Connection& conn);
  void receive(Connection& conn);
  void linger(Connection& conn);
  void start_linger(Connection& conn);
  void dispatch(Connection& conn);
  // The serving thread's loop: serves, sends what goes without waiting, and
  // serves the next request while it is already there.
  Outcome serve_while_ready(Connection& conn);
  void settle(Connection& conn, Outcome outcome);
  void send_answer(Connection& conn);
  void drop(int fd);
  void expire(Clock::time_point now);
  void make_room();
  void watch(Connection& conn, std::uint32_t events);

  const Serve serve_;
  const std::size_t requests_per_connection_;
  std::size_t room_;  // connections held at most: the descriptor limit less a reserve
  UniqueFd epoll_;
  UniqueFd wake_;  // eventfd: the inbox has news
  // Only the gate's thread touches these.
  std::map<int, std::unique_ptr<Connection>> connections_;
  std::uint64_t admitted_ = 0;

  std::mutex mutex_;  // guards the inbox, closing_ and serving_
  std::condition_variable idle_;
  std::vector<socket_t> new_sockets_;
  std::vector<std::pair<Connection*, Outcome>> done_;
  bool closing_ = false;
  bool ending_ = false;
  std::size_t serving_ = 0;

  std::unique_ptr<httplib::ThreadPool> pool_;
  std::thread thread_;
};

}  // namespace vesk::Http
