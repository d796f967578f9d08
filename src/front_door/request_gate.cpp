#include "front_door/request_gate.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "front_door/peer_name.h"
#include "front_door/request_limits.h"

namespace vesk::Http {

namespace {

// Descriptors kept free for the listener, the service's own files and the
// scripts' launches.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

std::size_t descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::size_t{1} << 20;
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
}

bool equal_without_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The body the head announces and the library will read: the one
// Content-Length, when it is a plain number within the request limits and
// no Transfer-Encoding stands beside it. Otherwise 0, and `unbounded` when
// a body may follow that is not waited for (a length over the limit, several
// or a malformed one, Transfer-Encoding, or a POST-like request without a
// length): the library then refuses the request, and what follows on the
// connection is no request of its own, so the connection ends after the
// answer.
std::size_t announced_body(std::string_view head, bool& unbounded) {
  std::size_t found = 0;
  int lengths = 0;
  bool encoded = false;
  bool malformed = false;
  const std::string_view method = head.substr(0, head.find(' '));
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    const std::string_view line = head.substr(start, end - start);
    at = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (equal_without_case(name, "Transfer-Encoding")) encoded = true;
    if (!equal_without_case(name, "Content-Length")) continue;
    ++lengths;
    std::size_t length = 0;
    const auto [stop, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc() || stop != value.data() + value.size()) malformed = true;
    found = length;
  }
  const bool reads_body = method == "POST" || method == "PUT" || method == "PATCH" ||
                          method == "DELETE" || method == "PRI";
  if (lengths > 1 || malformed || encoded || found > kPayloadMaxBytes ||
      (lengths == 0 && reads_body)) {
    unbounded = true;
    return 0;
  }
  return found;
}

}  // namespace

struct RequestGate::Connection {
  enum class Phase { kIdle, kHead, kBody, kServing, kAnswer, kLinger };

  UniqueFd fd;
  std::string peer;
  int peer_port = 0;
  std::string local;
  int local_port = 0;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  std::size_t requests_left = 0;
  std::size_t head_lines = 0;    // CRLFs of the head counted so far
  std::size_t scanned = 0;       // bytes of `in` searched for the head's end
  std::size_t request_size = 0;  // head and body, once the head is whole
  bool peer_gone = false;
  bool close_after = false;
  Phase phase = Phase::kIdle;
  bool watched = true;  // in the epoll set (not while it is being served)
  // A serving thread owns it (all but this flag) until it is settled: only
  // the gate's thread reads or writes the flag.
  bool busy = false;
  Clock::time_point deadline;
  std::uint64_t order = 0;
};

RequestGate::RequestGate(Serve serve, std::size_t threads, std::size_t requests_per_connection)
    : serve_(std::move(serve)),
      requests_per_connection_(std::max<std::size_t>(requests_per_connection, 1)),
      room_(descriptor_room()),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The descriptors first: without them there is nothing for the threads to
  // do, and nothing of them to undo.
  if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "epoll");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  pool_ = std::make_unique<httplib::ThreadPool>(threads);
  try {
    thread_ = std::thread(&RequestGate::run, this);
  } catch (...) {
    pool_->shutdown();
    throw;
  }
}

RequestGate::~RequestGate() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    ending_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
  pool_->shutdown();
}

void RequestGate::admit(socket_t sock) {
  {
    std::lock_guard lock(mutex_);
    if (!closing_) {
      new_sockets_.push_back(sock);
      sock = INVALID_SOCKET;
    }
  }
  if (sock != INVALID_SOCKET) {
    ::close(sock);
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void RequestGate::close_all() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

bool RequestGate::closing() {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool RequestGate::wait_idle(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return serving_ == 0; });
}

void RequestGate::watch(Connection& conn, std::uint32_t events) {
  // A connection being served is out of the set: a peer that hangs up
  // meanwhile would otherwise be reported again on every wait.
  if (events == 0) {
    if (conn.watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, conn.fd.get(), nullptr);
    conn.watched = false;
    return;
  }
  epoll_event event{};
  event.events = events;
  event.data.fd = conn.fd.get();
  ::epoll_ctl(epoll_.get(), conn.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, conn.fd.get(), &event);
  conn.watched = true;
}

void RequestGate::run() {
  std::vector<epoll_event> events(256);
  auto next_expiry = Clock::now();
  for (;;) {
    // Deadlines are looked at ten times a second while connections wait;
    // with none, the thread sleeps until something happens.
    const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                   connections_.empty() ? -1 : 100);
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_.get()) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      const auto found = connections_.find(fd);
      if (found != connections_.end()) {
        on_event(*found->second, events[static_cast<std::size_t>(i)].events);
      }
    }
    take_inbox();
    {
      std::lock_guard lock(mutex_);
      if (ending_ && serving_ == 0) break;
    }
    const auto now = Clock::now();
    if (now >= next_expiry) {
      expire(now);
      next_expiry = now + std::chrono::milliseconds(100);
    }
  }
  connections_.clear();
}

void RequestGate::take_inbox() {
  std::vector<socket_t> sockets;
  std::vector<std::pair<Connection*, Outcome>> done;
  bool closing = false;
  {
    std::lock_guard lock(mutex_);
    sockets.swap(new_sockets_);
    done.swap(done_);
    closing = closing_;
  }
  for (const socket_t sock : sockets) {
    make_room();
    auto conn = std::make_unique<Connection>();
    conn->fd = UniqueFd(sock);
    remote_name(sock, conn->peer, conn->peer_port);
    local_name(sock, conn->local, conn->local_port);
    conn->requests_left = requests_per_connection_;
    conn->order = ++admitted_;
    // The first request of a connection has its head limit from the accept:
    // a client that connects and says nothing is a slow head.
    conn->phase = Connection::Phase::kHead;
    conn->deadline = Clock::now() + kHeadLimit;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = sock;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, sock, &event);
    connections_.emplace(sock, std::move(conn));
  }
  for (auto& [conn, outcome] : done) {
    const int fd = conn->fd.get();
    conn->busy = false;
    settle(*conn, outcome);
    // Bytes that came after the serving thread last looked are reported by
    // the re-armed watch; those already read are looked at here. settle()
    // may have closed it.
    const auto still = connections_.find(fd);
    if (outcome == Outcome::kWait && still != connections_.end() && still->second->watched &&
        !still->second->in.empty()) {
      receive(*still->second);
    }
  }
  if (closing) {
    std::vector<int> idle;
    for (const auto& [fd, conn] : connections_) {
      if (!conn->busy) idle.push_back(fd);
    }
    for (const int fd : idle) drop(fd);
  }
}

void RequestGate::on_event(Connection& conn, std::uint32_t events) {
  switch (conn.phase) {
    case Connection::Phase::kIdle:
    case Connection::Phase::kHead:
    case Connection::Phase::kBody:
      receive(conn);
      break;
    case Connection::Phase::kAnswer:
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        drop(conn.fd.get());
      } else {
        send_answer(conn);
      }
      break;
    case Connection::Phase::kLinger:
      linger(conn);
      break;
    case Connection::Phase::kServing:
      break;
  }
}

void RequestGate::linger(Connection& conn) {
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(conn.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    drop(conn.fd.get());
    return;
  }
}

RequestGate::Progress RequestGate::read_some(Connection& conn) {
  char buffer[16384];
  // Only as much as the request can need: the rest of a refused body, say,
  // stays in the socket, never in memory.
  for (;;) {
    const Progress progress = take(conn);
    if (progress != Progress::kMore) return progress;
    const std::size_t wanted = conn.phase == Connection::Phase::kBody
                                   ? conn.request_size - std::min(conn.request_size, conn.in.size())
                                   : sizeof buffer;
    const ssize_t got =
        ::recv(conn.fd.get(), buffer, std::min(wanted, sizeof buffer), MSG_DONTWAIT);
    if (got > 0) {
      conn.in.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) {
      conn.peer_gone = true;
      return take(conn);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::kMore;
    return Progress::kGone;
  }
}

RequestGate::Progress RequestGate::take(Connection& conn) {
  const auto now = Clock::now();
  if (conn.phase == Connection::Phase::kIdle) {
    if (conn.in.empty()) return conn.peer_gone ? Progress::kGone : Progress::kMore;
    conn.phase = Connection::Phase::kHead;
    conn.deadline = now + kHeadLimit;
  }
  if (conn.phase == Connection::Phase::kHead) {
    // Counted line by line: a flood of headers is cut after the most the
    // request limits take, where the library refuses it with 431.
    const std::size_t from = conn.scanned >= 3 ? conn.scanned - 3 : 0;
    const std::size_t end = conn.in.find(kHeadEnd, from);
    const std::size_t counted_to = end == std::string::npos ? conn.in.size() : end;
    // From one byte back: a CRLF may straddle two reads.
    std::size_t at = conn.scanned > 0 ? conn.scanned - 1 : 0;
    while ((at = conn.in.find("\r\n", at)) != std::string::npos && at < counted_to) {
      ++conn.head_lines;
      at += 2;
      if (conn.head_lines > kHeaderMaxCount + 1) {
        conn.in.resize(at);
        conn.in += "\r\n";
        conn.request_size = conn.in.size();
        conn.close_after = true;
        return Progress::kWhole;
      }
    }
    conn.scanned = std::max(conn.scanned, counted_to);
    if (end == std::string::npos) {
      if (conn.in.size() > kMaxHeadBytes) {
        conn.request_size = conn.in.size();
        conn.close_after = true;
        return Progress::kWhole;
      }
      return conn.peer_gone ? Progress::kGone : Progress::kMore;
    }
    const std::size_t head_size = end + kHeadEnd.size();
    bool unbounded = false;
    conn.request_size =
        head_size + announced_body(std::string_view(conn.in).substr(0, head_size), unbounded);
    if (unbounded) conn.close_after = true;
    conn.phase = Connection::Phase::kBody;
    conn.deadline = now + kBodyLimit;
  }
  if (conn.phase == Connection::Phase::kBody) {
    if (conn.in.size() >= conn.request_size) return Progress::kWhole;
    return conn.peer_gone ? Progress::kGone : Progress::kMore;
  }
  return Progress::kMore;
}

void RequestGate::receive(Connection& conn) {
  switch (read_some(conn)) {
    case Progress::kWhole:
      dispatch(conn);
      break;
    case Progress::kGone:
      drop(conn.fd.get());
      break;
    case Progress::kMore:
      break;
  }
}

void RequestGate::dispatch(Connection& conn) {
  conn.phase = Connection::Phase::kServing;
  conn.busy = true;
  watch(conn, 0);
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  Connection* serving = &conn;
  pool_->enqueue([this, serving] {
    const Outcome outcome = serve_while_ready(*serving);
    {
      std::lock_guard lock(mutex_);
      done_.emplace_back(serving, outcome);
      --serving_;
    }
    idle_.notify_all();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
  });
}

RequestGate::Outcome RequestGate::serve_while_ready(Connection& conn) {
  // On the serving thread, which owns the connection until it returns. A
  // client that is quick (an orvctl, a benchmark) has its next request in
  // hand almost at once: it is served here, as the library's own loop would,
  // but only while nothing has to be waited for beyond a moment.
  constexpr int kNextRequestWaitMs = 1;
  for (;;) {
    const bool last = conn.requests_left <= 1 || conn.close_after;
    Served served;
    try {
      served = serve_(conn.in, conn.peer, conn.peer_port, conn.local, conn.local_port, last,
                      conn.peer_gone);
    } catch (...) {
      served.close = true;
    }
    conn.in.erase(0, std::min(served.consumed, conn.in.size()));
    conn.head_lines = 0;
    conn.scanned = 0;
    conn.request_size = 0;
    if (conn.requests_left > 0) --conn.requests_left;
    conn.close_after =
        conn.close_after || served.close || conn.requests_left == 0 || conn.peer_gone;
    conn.out = std::move(served.answer);
    conn.sent = 0;
    conn.phase = Connection::Phase::kAnswer;
    conn.deadline = Clock::now() + kAnswerLimit;
    const SendResult sent = send_some(conn);
    if (sent == SendResult::kBroken) return Outcome::kDrop;
    if (sent == SendResult::kPending) return Outcome::kSendRest;
    if (conn.close_after) return Outcome::kLinger;
    conn.phase = Connection::Phase::kIdle;
    conn.deadline = Clock::now() + kIdleLimit;
    Progress next = read_some(conn);
    if (next == Progress::kMore) {
      pollfd ready{conn.fd.get(), POLLIN, 0};
      if (::poll(&ready, 1, kNextRequestWaitMs) == 1) next = read_some(conn);
    }
    if (next == Progress::kWhole) {
      if (!closing()) continue;
      return Outcome::kDrop;
    }
    return next == Progress::kGone ? Outcome::kDrop : Outcome::kWait;
  }
}

RequestGate::SendResult RequestGate::send_some(Connection& conn) {
  while (conn.sent < conn.out.size()) {
    const ssize_t sent = ::send(conn.fd.get(), conn.out.data() + conn.sent,
                                conn.out.size() - conn.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      conn.sent += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendResult::kPending;
    return SendResult::kBroken;
  }
  conn.out.clear();
  conn.out.shrink_to_fit();
  return SendResult::kDone;
}

void RequestGate::settle(Connection& conn, Outcome outcome) {
  switch (outcome) {
    case Outcome::kDrop:
      drop(conn.fd.get());
      return;
    case Outcome::kSendRest:
      watch(conn, EPOLLOUT | EPOLLRDHUP);
      return;
    case Outcome::kLinger:
      start_linger(conn);
      return;
    case Outcome::kWait:
      break;
  }
  if (closing()) {
    drop(conn.fd.get());
    return;
  }
  watch(conn, EPOLLIN | EPOLLRDHUP);
}

void RequestGate::send_answer(Connection& conn) {
  switch (send_some(conn)) {
    case SendResult::kBroken:
      drop(conn.fd.get());
      return;
    case SendResult::kPending:
      watch(conn, EPOLLOUT | EPOLLRDHUP);
      return;
    case SendResult::kDone:
      break;
  }
  if (conn.close_after) {
    start_linger(conn);
    return;
  }
  conn.phase = Connection::Phase::kIdle;
  conn.deadline = Clock::now() + kIdleLimit;
  const int fd = conn.fd.get();
  settle(conn, Outcome::kWait);
  // The next request may be in hand already, sent right behind this one;
  // settle() may have closed the connection.
  const auto still = connections_.find(fd);
  if (still != connections_.end() && still->second->watched) receive(*still->second);
}

void RequestGate::start_linger(Connection& conn) {
  // A client still sending (a refused body, a flood of headers) reads the
  // answer once it is done: what it sends meanwhile is read and dropped, for
  // a while, rather than met with a reset that could lose the answer.
  ::shutdown(conn.fd.get(), SHUT_WR);
  conn.in.clear();
  conn.in.shrink_to_fit();
  conn.phase = Connection::Phase::kLinger;
  conn.deadline = Clock::now() + kLingerLimit;
  watch(conn, EPOLLIN | EPOLLRDHUP);
  linger(conn);
}

void RequestGate::drop(int fd) {
  const auto found = connections_.find(fd);
  if (found == connections_.end() || found->second->busy) return;
  if (found->second->watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  ::shutdown(fd, SHUT_RDWR);
  connections_.erase(found);
}

void RequestGate::expire(Clock::time_point now) {
  std::vector<int> late;
  for (const auto& [fd, conn] : connections_) {
    if (!conn->busy && conn->deadline <= now) late.push_back(fd);
  }
  for (const int fd : late) drop(fd);
}

void RequestGate::make_room() {
  if (connections_.size() < room_) return;
  int oldest = -1;
  std::uint64_t order = UINT64_MAX;
  for (const auto& [fd, conn] : connections_) {
    const bool waiting = !conn->busy && (conn->phase == Connection::Phase::kIdle ||
                                         conn->phase == Connection::Phase::kHead ||
                                         conn->phase == Connection::Phase::kBody);
    if (waiting && conn->order < order) {
      order = conn->order;
      oldest = fd;
    }
  }
  if (oldest >= 0) drop(oldest);
}

}  // namespace vesk::Http
