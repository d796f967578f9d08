#include "front_door/request_limits.h"

namespace vesk::Http {

void limit_requests(httplib::Server& svr) {
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request is the library's own non-const object, handed to the
    // pre-routing handler as const; its ranges are read only after it.
    const_cast<httplib::Request&>(req).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

}  // namespace vesk::Http
