#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "front_door/request_limits.h"

namespace vesk::Http {

// Where a request begins and ends: the one place that decides it. The
// front door reads a connection's bytes as requests by this framing only;
// the HTTP library then parses exactly the bytes of one frame, and a
// connection on which the library reads otherwise than framed here ends
// after that answer, so that no byte is ever read as two things.
//
// Anything the two could read differently is refused, and the connection
// ends after the refusal:
//   400  a line not ended by CRLF, a CR elsewhere, a control byte, a request
//        line that is not three words, an unknown method or version (the
//        library would refuse them, and say nothing), a folded header, a header without a
//        colon or with a blank before it, a Content-Length that is not a
//        plain number or comes twice, a length or Transfer-Encoding on a
//        method whose body the library never reads, Transfer-Encoding beside
//        a length;
//   411  a body the library would read without a length: Transfer-Encoding,
//        or no Content-Length on a method whose body it reads;
//   413  a length over the body limit, or over 8 KiB on a form-coded body
//        (the library's own limit); refused before any of the body is read;
//   415  any Content-Encoding: the library would inflate the body, without a
//        limit, before any route sees it; no route takes a coded body;
//   431  a head over its limit in bytes or in headers, a header line over
//        the library's 8 KiB.
struct RequestFrame {
  enum class State { kIncomplete, kFramed, kRefused };

  State state = State::kIncomplete;
  std::size_t head_bytes = 0;  // the request line, the headers and the empty line
  std::size_t body_bytes = 0;
  // The client waits for "100 Continue" before it sends the body.
  bool expects_continue = false;
  int refusal = 0;  // the status of a refused request
  std::string why;  // what was refused and why, for its client and the log

  std::size_t size() const { return head_bytes + body_bytes; }
};

// Frames the request at the start of `received`. `scanned` carries, from
// one call to the next on the same request, how far the head has been
// searched for its end; 0 for a new request.
RequestFrame frame_request(std::string_view received, std::size_t& scanned,
                           const RequestLimits& limits);

// A refusal in a line: its status, reason and what was refused (`why`),
// the limit with it where one was passed. Names nothing the client sent.
std::string refusal_text(int status, std::string_view why);
// The whole answer of a refusal, which ends the connection: the text is its
// body.
std::string refusal_answer(int status, std::string_view why);

// The interim answer the front door sends to a client that waits for it.
inline constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace vesk::Http
