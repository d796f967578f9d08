#include "front_door/request_gate.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "front_door/allocator.h"
#include "front_door/refusal_log.h"

namespace vesk::Http {

namespace {

// Descriptors kept free for the listener, the service's own files and the
// scripts' launches.
constexpr std::size_t kReservedDescriptors = 64;
constexpr std::uint64_t kWakeKey = 0;  // connections are numbered from 1
// Memory is given back once the buffered bytes have fallen by this much
// from their high-water mark, and to less than half of it.
constexpr std::size_t kGiveBackAfterBytes = 4 * 1024 * 1024;
// A quick client (an orvctl, a benchmark) has its next request in hand
// almost at once: the serving thread waits this long for it, and serves at
// most this many of one connection's requests in a row before it hands the
// connection back to wait its turn behind the others.
constexpr int kNextRequestWaitMs = 1;
constexpr int kRequestsPerTurn = 5;
// What a waiting connection costs beyond its buffers and its descriptor:
// its Connection, its PeerNames and its places in the gate's maps and the
// table's sets (about 600 bytes measured), rounded up.
constexpr std::size_t kConnectionCost = 1024;
// Past the budget, a connection that holds no more than its cost and small
// buffers is not closed for being the largest: the one room would close is.
constexpr std::size_t kSmallConnection = kConnectionCost + 2048;

std::size_t descriptor_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::size_t{1} << 20;
  }
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
}

}  // namespace

RequestGate::RequestGate(Serve serve, const RequestLimits& limits)
    : serve_(std::move(serve)),
      limits_(limits),
      room_(descriptor_room()),
      most_in_service_(2 * std::max<std::size_t>(limits.serving_threads, 1)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // The descriptors first: without them there is nothing for the threads to
  // do, and nothing of them to undo.
  if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "epoll");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0) {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
  pool_ = std::make_unique<httplib::ThreadPool>(std::max<std::size_t>(limits_.serving_threads, 1));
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
  wake();
  thread_.join();
  pool_->shutdown();
}

void RequestGate::wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
}

void RequestGate::admit(socket_t sock) {
  // Each answer leaves in one write, and is waited for: held back for the
  // client's delayed acknowledgement (Nagle's algorithm), every small
  // exchange on a kept connection, through an SSH forward above all, would
  // take 40 ms more. Not left to the listener's setting, which the console's
  // and the exporter's never had; on a Unix socket it fails, harmlessly.
  const int yes = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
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
  wake();
}

void RequestGate::close_all() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake();
}

bool RequestGate::closing() {
  std::lock_guard lock(mutex_);
  return closing_;
}

bool RequestGate::wait_idle(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return idle_.wait_until(lock, deadline, [&] { return serving_ == 0; });
}

void RequestGate::run() {
  std::vector<epoll_event> events(256);
  for (;;) {
    const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                                   wait_ms(Clock::now()));
    if (ready < 0 && errno != EINTR) break;
    const auto now = Clock::now();
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
      if (key == kWakeKey) {
        std::uint64_t count = 0;
        [[maybe_unused]] const auto got = ::read(wake_.get(), &count, sizeof count);
      } else {
        step(key, now);
      }
    }
    take_inbox(now);
    {
      std::lock_guard lock(mutex_);
      if (ending_ && serving_ == 0) break;
    }
    expire(Clock::now());
    if (limits_.log_refusals) refusal_log().flush(Clock::now());
    give_back_after_burst();
  }
  connections_.clear();
}

int RequestGate::wait_ms(Clock::time_point now) const {
  auto next = table_.next_deadline();
  // The refusals a flood's last second left out are logged once it has
  // passed, though nothing else happens then.
  if (const auto due = limits_.log_refusals ? refusal_log().due() : std::nullopt) {
    next = next ? std::min(*next, *due) : *due;
  }
  if (!next) return -1;
  if (*next <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 60'000));
}

void RequestGate::take_inbox(Clock::time_point now) {
  std::vector<socket_t> sockets;
  std::vector<std::pair<Id, Connection::Next>> done;
  {
    std::lock_guard lock(mutex_);
    sockets.swap(new_sockets_);
    done.swap(done_);
  }
  for (auto& [id, next] : done) {
    Held& held = connections_.at(id);
    held.busy = false;
    busy_bytes_ -= held.counted;
    held.counted = 0;
    --in_service_;
    // A turn has ended: the connection left unread longest while requests
    // waited is read now, and what it sends waits behind them, ahead of
    // the connection just handed back. Otherwise connections that always
    // have their next request would keep requests waiting, and so everyone
    // else unread, for as long as they kept sending.
    read_paused(now);
    settle(id, next, now);
  }
  // An answer may have taken descriptors elsewhere (a captured start).
  if (!done.empty()) make_room(now);
  catch_up(now);
  for (const socket_t sock : sockets) {
    const Id id = ++admitted_;
    connections_.emplace(id, Held{std::make_unique<Connection>(
                                 UniqueFd(sock), names_of(sock, peer_users_), limits_, now)});
    // A request sent with the connect is read at once: the operator's
    // request is framed before any eviction could reach it.
    step(id, now);
    make_room(now);
  }
  if (!closed_all_ && closing()) {
    closed_all_ = true;
    std::vector<Id> waiting;
    for (const auto& [id, held] : connections_) {
      if (!held.busy) waiting.push_back(id);
    }
    for (const Id id : waiting) close(id);
  }
}

void RequestGate::step(Id id, Clock::time_point now) {
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second.busy || found->second.queued) return;
  Held& held = found->second;
  if (saturated() && held.conn->reading()) {
    pause(id, held, now);
    return;
  }
  settle(id, held.conn->advance(now), now);
}

void RequestGate::settle(Id id, Connection::Next next, Clock::time_point now) {
  Held& held = connections_.at(id);
  if (next == Connection::Next::kClose || closed_all_) {
    close(id);
    return;
  }
  if (next == Connection::Next::kServe) {
    // Behind whatever waits: a connection back from its turn with its next
    // request whole would otherwise take the place it just left, ahead of
    // every request waiting for one.
    if (in_service_ < most_in_service_ && !saturated()) {
      dispatch(id, held);
    } else {
      queue(id, held, now);
    }
    return;
  }
  watch(id, held, held.conn->events());
  park(id, held);
  keep_budget(now);
}

void RequestGate::park(Id id, Held& held) {
  const Connection& conn = *held.conn;
  table_.park(id, {conn.deadline(), conn.standing(), conn.since(), conn.names().holder,
                   conn.buffered_bytes() + kConnectionCost});
}

void RequestGate::queue(Id id, Held& held, Clock::time_point now) {
  // Out of the set: its request is whole, and nothing more of it is read
  // until it has been served.
  watch(id, held, 0);
  held.queued = true;
  ++queued_;
  ready_.push_back(id);
  park(id, held);
  keep_budget(now);
}

void RequestGate::pause(Id id, Held& held, Clock::time_point now) {
  watch(id, held, 0);
  if (!held.paused) {
    held.paused = true;
    paused_.push_back(id);
  }
  park(id, held);
  keep_budget(now);
}

void RequestGate::catch_up(Clock::time_point now) {
  while (in_service_ < most_in_service_ && !ready_.empty()) {
    const Id id = ready_.front();
    ready_.pop_front();
    const auto found = connections_.find(id);
    if (found == connections_.end() || !found->second.queued) continue;
    found->second.queued = false;
    --queued_;
    dispatch(id, found->second);
  }
  // One at a time, so that those that fill the threads again are the first
  // paused, and the rest stay paused at no cost.
  while (!saturated() && read_paused(now)) {
  }
}

bool RequestGate::read_paused(Clock::time_point now) {
  while (!paused_.empty()) {
    const Id id = paused_.front();
    paused_.pop_front();
    const auto found = connections_.find(id);
    if (found == connections_.end() || !found->second.paused) continue;
    found->second.paused = false;
    settle(id, found->second.conn->advance(now), now);
    return true;
  }
  return false;
}

void RequestGate::dispatch(Id id, Held& held) {
  table_.unpark(id);
  // Out of the set while it is served: a peer that hangs up meanwhile would
  // otherwise be reported again on every wait.
  watch(id, held, 0);
  held.busy = true;
  held.counted = held.conn->buffered_bytes() + kConnectionCost;
  busy_bytes_ += held.counted;
  ++in_service_;
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  pool_->enqueue([this, id, conn = held.conn.get()] {
    const Connection::Next next = serve_while_ready(*conn);
    {
      std::lock_guard lock(mutex_);
      done_.emplace_back(id, next);
      --serving_;
    }
    idle_.notify_all();
    wake();
  });
}

Connection::Next RequestGate::serve_while_ready(Connection& conn) {
  for (int turn = 1;; ++turn) {
    Served served;
    try {
      served = serve_(conn.request(), conn.names(), conn.last_request());
    } catch (...) {
      served = Served{0, "", true};
    }
    conn.answered(served.consumed, std::move(served.answer), served.close, Clock::now());
    Connection::Next next = conn.advance(Clock::now());
    if (next == Connection::Next::kWait && conn.phase() == Connection::Phase::kIdle) {
      pollfd ready{conn.fd(), POLLIN, 0};
      if (::poll(&ready, 1, kNextRequestWaitMs) == 1) next = conn.advance(Clock::now());
    }
    if (next != Connection::Next::kServe || turn == kRequestsPerTurn || closing()) return next;
  }
}

void RequestGate::watch(Id id, Held& held, std::uint32_t events) {
  if (events == held.watched) return;
  if (events == 0) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, held.conn->fd(), nullptr);
  } else {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    ::epoll_ctl(epoll_.get(), held.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, held.conn->fd(),
                &event);
  }
  held.watched = events;
}

void RequestGate::close(Id id) {
  const auto found = connections_.find(id);
  if (found == connections_.end() || found->second.busy) return;
  if (found->second.queued) --queued_;
  table_.unpark(id);
  // Closing the descriptor takes it out of the epoll set.
  connections_.erase(found);
}

std::size_t RequestGate::room() const {
  const std::size_t elsewhere =
      limits_.descriptors_held_elsewhere ? limits_.descriptors_held_elsewhere() : 0;
  return room_ - std::min(elsewhere, room_ / 2);
}

void RequestGate::make_room(Clock::time_point now) {
  const std::size_t room = this->room();
  while (connections_.size() > room) {
    const auto victim = table_.to_make_room(now);
    if (!victim) return;
    close(*victim);
  }
}

void RequestGate::keep_budget(Clock::time_point now) {
  while (buffered_bytes() > limits_.buffered_bytes) {
    const auto largest = table_.largest();
    if (!largest) return;
    std::optional<Id> victim = largest->second;
    if (largest->first <= kSmallConnection) victim = table_.to_make_room(now);
    close(victim.value_or(largest->second));
  }
}

void RequestGate::expire(Clock::time_point now) {
  while (const auto late = table_.expired(now)) close(*late);
}

void RequestGate::give_back_after_burst() {
  const std::size_t bytes = buffered_bytes();
  high_water_ = std::max(high_water_, bytes);
  if (high_water_ - bytes >= kGiveBackAfterBytes && bytes < high_water_ / 2) {
    give_back_freed_memory();
    high_water_ = bytes;
  }
}

}  // namespace vesk::Http
