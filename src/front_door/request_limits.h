#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace vesk::Http {

// What one server's front door takes from its clients, and for how long.
// The defaults are the daemon's; the console and the exporter set their own.
struct RequestLimits {
  // The request line and headers together. The API's longest legitimate
  // head is well under 1 KiB (nginx allows 1 KiB, and 8 KiB for large ones).
  std::size_t head_bytes = 8 * 1024;
  // A management program sends a handful of headers.
  std::size_t header_count = 256;
  // The longest legitimate body is a sealed {"module": NAME}: a few hundred
  // bytes. Larger ones are refused before they are read.
  std::size_t body_bytes = 64 * 1024;
  // Every connection's buffered request and answer bytes together; past it
  // the connection that holds the most is closed.
  std::size_t buffered_bytes = 32 * 1024 * 1024;
  // The head from its first byte (from the accept, for a connection's first
  // request), the body after the head, the whole answer, the silence
  // between keep-alive requests, and how long what a client still sends
  // after its last answer is read and dropped.
  std::chrono::seconds head_time{10};
  std::chrono::seconds body_time{10};
  std::chrono::seconds answer_time{10};
  std::chrono::seconds idle_time{5};
  std::chrono::seconds linger_time{5};
  // Requests a connection may carry (the library's keep-alive count). A
  // connection that waits holds no thread, and a serving thread hands a
  // busy one back after a few in a row: a client that keeps asking (orvctl
  // logs -f, the console) keeps one connection, and over SSH one login, for
  // hours.
  std::size_t requests_per_connection = 10000;
  // Whether each refusal is logged (one line a second at most).
  bool log_refusals = true;
  // Threads that serve whole requests from memory.
  std::size_t serving_threads = std::max<std::size_t>(8, std::thread::hardware_concurrency() - 1);
  // Descriptors the process holds for other ends than its connections (the
  // daemon's captured scripts' pipes), which the room for connections
  // leaves them, up to half of it; asked at each admission and after each
  // answer. None when empty.
  std::function<std::size_t()> descriptors_held_elsewhere{};
};

// The daemon's setting on `svr` beyond what its front door frames: Range is
// ignored, so that every answer is whole, with status 200 where it would
// have been 206, rather than turned into a multipart answer many times the
// size of the body. (A Range the library cannot parse still gets its 416.)
void limit_requests(httplib::Server& svr);

}  // namespace vesk::Http
