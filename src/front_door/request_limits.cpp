#include "front_door/request_limits.h"

#include <malloc.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::Http {

namespace {

using httplib::Request;
using httplib::Response;
using httplib::Server;

// The methods whose body the library reads before routing.
bool reads_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
         method == "PRI";
}

// The library frees a request only after its answer is written, and glibc
// keeps freed memory for reuse instead of returning it, so a refused flood
// would leave its hundred MB with the process. The headers are dropped here
// and the free memory trimmed at once. The request is the library's own
// non-const object, handed to the pre-routing handler as const; nothing after
// a refusal needs its headers.
void release_headers(const Request& req) {
  httplib::Headers().swap(const_cast<Request&>(req).headers);
  malloc_trim(0);
}

// The library reads the rest of a connection as further requests, also after
// a refusal that left this request's body unread: bytes a proxy sent as the
// body would then run as a request of their own. The answer is therefore
// followed by the end of the connection (RFC 9112 demands it for a bad
// Content-Length). The library closes a connection only after a failed
// write, or when the request asked for it: the request is marked
// "Connection: close", so that the answer says so, and the answer's body is
// written by a provider that then reports failure, so that the library stops
// reading.
Server::HandlerResponse refuse(const Request& req, Response& res, int status,
                               const std::string& reason) {
  auto& request = const_cast<Request&>(req);
  request.headers.erase("Connection");
  request.headers.emplace("Connection", "close");
  res.status = status;
  res.set_content_provider(
      reason.size(), "text/plain",
      [reason](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        sink.write(reason.data() + offset, length);
        return false;
      });
  return Server::HandlerResponse::Handled;
}

std::string_view trimmed(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Content-Length = 1*DIGIT, given at most once, in the range of the
// library's 64-bit length. The library reads a malformed value as 0 (and
// answers a POST as if it had no body) and one out of range as the largest
// length (and waits for that much body).
bool content_length_is_valid(const Request& req) {
  const std::size_t count = req.get_header_value_count("Content-Length");
  if (count == 0) return true;
  if (count > 1) return false;
  const std::string header = req.get_header_value("Content-Length");
  const std::string_view value = trimmed(header);
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  return !value.empty() && error == std::errc() && end == value.data() + value.size();
}

Server::HandlerResponse refuse_unbounded(const Request& req, Response& res) {
  // Every answer of the API is small and whole: Range is ignored rather than
  // turned into a multipart answer many times the size of the body.
  const_cast<Request&>(req).ranges.clear();
  if (req.headers.size() > kHeaderMaxCount) {
    release_headers(req);
    return refuse(req, res, 431, "Request Header Fields Too Large");
  }
  if (!content_length_is_valid(req)) return refuse(req, res, 400, "Bad Request");
  if (reads_body(req.method) &&
      (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length"))) {
    return refuse(req, res, 411, "Length Required");
  }
  return Server::HandlerResponse::Unhandled;
}

}  // namespace

void limit_requests(httplib::Server& svr) {
  svr.set_payload_max_length(kPayloadMaxBytes);
  svr.set_pre_routing_handler(refuse_unbounded);
}

void share_one_allocator_arena() {
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace vesk::Http
