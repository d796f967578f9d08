#include "front_door/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "front_door/refusal_log.h"

namespace vesk::Http {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// A buffer of up to this size is kept for a connection's next request; a
// larger one is let go when the connection falls idle.
constexpr std::size_t kKeptBuffer = 1024;
// Reads of what a lingering client still sends, per step: a client that
// sends as fast as the loopback carries must not hold the gate's thread.
constexpr int kDrainReads = 4;

void release(std::string& buffer) {
  std::string().swap(buffer);
}

}  // namespace

Connection::Connection(UniqueFd fd, PeerNames names, const RequestLimits& limits,
                       Clock::time_point now)
    : fd_(std::move(fd)),
      names_(std::move(names)),
      limits_(limits),
      deadline_(now + limits.head_time),
      since_(now),
      requests_left_(std::max<std::size_t>(limits.requests_per_connection, 1)) {}

Connection::Next Connection::advance(Clock::time_point now) {
  for (;;) {
    switch (phase_) {
      case Phase::kIdle:
      case Phase::kHead:
      case Phase::kBody:
        switch (receive(now)) {
          case Received::kGone:
            return Next::kClose;
          case Received::kMore:
            return Next::kWait;
          case Received::kDone:
            break;
        }
        if (phase_ == Phase::kServing) return Next::kServe;
        break;  // a refusal, or 100 Continue, to send
      case Phase::kServing:
        return Next::kServe;
      case Phase::kAnswer:
        switch (send_some()) {
          case Sent::kBroken:
            return Next::kClose;
          case Sent::kPending:
            return Next::kWait;
          case Sent::kDone:
            finish_answer(now);
            break;
        }
        break;
      case Phase::kLinger:
        return drain() ? Next::kWait : Next::kClose;
    }
  }
}

Connection::Received Connection::receive(Clock::time_point now) {
  char buffer[kReadChunk];
  for (;;) {
    if (phase_ == Phase::kIdle && !in_.empty()) {
      phase_ = Phase::kHead;
      deadline_ = now + limits_.head_time;
    }
    if (phase_ == Phase::kHead) {
      skip_empty_lines();
      frame_ = frame_request(in_, scanned_, limits_);
      if (frame_.state == RequestFrame::State::kRefused) {
        refuse(frame_.refusal, frame_.why, now);
        return Received::kDone;
      }
      if (frame_.state == RequestFrame::State::kFramed) {
        phase_ = Phase::kBody;
        deadline_ = now + limits_.body_time;
        in_.reserve(frame_.size());
        if (frame_.expects_continue && in_.size() < frame_.size() && !peer_gone_) {
          // Within the body's time, which goes on while it is sent.
          out_ = kContinueAnswer;
          sent_ = 0;
          interim_ = true;
          phase_ = Phase::kAnswer;
          return Received::kDone;
        }
      }
    }
    if (phase_ == Phase::kBody && in_.size() >= frame_.size()) {
      // Served within the answer's time, even while it waits for a thread.
      phase_ = Phase::kServing;
      deadline_ = now + limits_.answer_time;
      since_ = now;
      return Received::kDone;
    }
    if (peer_gone_) return Received::kGone;
    // Only as much as the request can use: the rest of a refused body, or
    // the next request, stays in the socket, never in memory.
    const std::size_t wanted =
        phase_ == Phase::kBody ? frame_.size() - in_.size()
                               : limits_.head_bytes + 1 - std::min(in_.size(), limits_.head_bytes);
    const ssize_t got = ::recv(fd_.get(), buffer, std::min(wanted, sizeof buffer), MSG_DONTWAIT);
    if (got > 0) {
      in_.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      peer_gone_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Received::kMore;
    } else if (errno != EINTR) {
      return Received::kGone;
    }
  }
}

std::string_view Connection::request() const {
  return std::string_view(in_).substr(0, frame_.size());
}

bool Connection::last_request() const {
  return requests_left_ <= 1;
}

void Connection::answered(std::size_t consumed, std::string answer, bool close,
                          Clock::time_point now) {
  const std::size_t framed = frame_.size();
  in_.erase(0, framed);
  frame_ = RequestFrame{};
  scanned_ = 0;
  skipped_ = 0;
  if (requests_left_ > 0) --requests_left_;
  close_after_ = close_after_ || close || consumed != framed || requests_left_ == 0;
  out_ = std::move(answer);
  sent_ = 0;
  phase_ = Phase::kAnswer;
  deadline_ = now + limits_.answer_time;
}

void Connection::skip_empty_lines() {
  // A client may send an empty line (CRLF) before a request line, after a
  // body above all (RFC 9112, 2.2). They are dropped here, so that the
  // library is handed the request without them, and at most as many bytes
  // of them as a head may hold, within the head's time from their first.
  std::size_t at = 0;
  while (in_.compare(at, 2, "\r\n") == 0 && skipped_ + at < limits_.head_bytes) at += 2;
  if (at == 0) return;
  in_.erase(0, at);
  skipped_ += at;
  scanned_ = 0;
}

void Connection::refuse(int status, const std::string& why, Clock::time_point now) {
  release(in_);
  if (limits_.log_refusals)
    refusal_log().log(names_.peer, names_.peer_port, refusal_text(status, why));
  out_ = refusal_answer(status, why);
  sent_ = 0;
  close_after_ = true;
  phase_ = Phase::kAnswer;
  deadline_ = now + limits_.answer_time;
}

Connection::Sent Connection::send_some() {
  while (sent_ < out_.size()) {
    const ssize_t sent =
        ::send(fd_.get(), out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      sent_ += static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return Sent::kPending;
    } else if (sent == 0 || errno != EINTR) {
      return Sent::kBroken;
    }
  }
  return Sent::kDone;
}

void Connection::finish_answer(Clock::time_point now) {
  release(out_);
  sent_ = 0;
  if (interim_) {
    interim_ = false;
    phase_ = Phase::kBody;
    return;
  }
  if (close_after_) {
    start_linger(now);
    return;
  }
  since_ = now;
  if (in_.empty()) {
    phase_ = Phase::kIdle;
    deadline_ = now + limits_.idle_time;
    if (in_.capacity() > kKeptBuffer) release(in_);
  } else {
    // The next request came with this one.
    phase_ = Phase::kHead;
    deadline_ = now + limits_.head_time;
  }
}

void Connection::start_linger(Clock::time_point now) {
  ::shutdown(fd_.get(), SHUT_WR);
  release(in_);
  phase_ = Phase::kLinger;
  deadline_ = now + limits_.linger_time;
}

bool Connection::drain() {
  char buffer[kReadChunk];
  for (int reads = 0; reads < kDrainReads;) {
    const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      ++reads;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    } else if (errno != EINTR) {
      return true;
    }
  }
  return true;
}

std::uint32_t Connection::events() const {
  switch (phase_) {
    case Phase::kAnswer:
      return EPOLLOUT;
    case Phase::kServing:
      return 0;
    default:
      return EPOLLIN;
  }
}

ConnectionTable::Standing Connection::standing() const {
  if (phase_ == Phase::kLinger) return ConnectionTable::Standing::kLingering;
  if (phase_ == Phase::kIdle && in_.empty()) return ConnectionTable::Standing::kIdle;
  return ConnectionTable::Standing::kOwed;
}

bool Connection::reading() const {
  return phase_ == Phase::kIdle || phase_ == Phase::kHead || phase_ == Phase::kBody;
}

}  // namespace vesk::Http
