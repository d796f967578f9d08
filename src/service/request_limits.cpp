#include "service/request_limits.h"

#include <malloc.h>

#include <string>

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

Server::HandlerResponse refuse_unbounded(const Request& req, Response& res) {
  if (req.headers.size() > kHeaderMaxCount) {
    release_headers(req);
    res.status = 431;
    return Server::HandlerResponse::Handled;
  }
  if (reads_body(req.method) &&
      (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length"))) {
    res.status = 411;
    return Server::HandlerResponse::Handled;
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
