#pragma once

#include <httplib.h>

#include <string>
#include <vector>

#include "ctl/target.h"
#include "exporter/scraper.h"
#include "front_door/access_token.h"
#include "front_door/front_door.h"
#include "front_door/listen_address.h"
#include "front_door/serving_thread.h"

namespace vesk::exporter {

// The exporter's HTTP side, for Prometheus:
//   GET /metrics              the command line's targets
//   GET /probe?target=TARGET  one target, named as in a hosts file
//                             (HOST[:PORT], unix:PATH, ssh://...), so that
//                             Prometheus's service discovery can name them
// Every request must carry `Authorization: Bearer TOKEN` (Prometheus's
// `authorization: credentials_file:`): without it the answer is 401, with
// a wrong one 403, and neither holds any data. A probe whose target cannot
// be read because the scraper's reads in flight are all taken is answered
// 503.
class ExporterServer {
 public:
  // Both references must outlive the server.
  ExporterServer(Scraper& scraper, std::vector<ctl::Target> targets, Http::AccessToken token,
                 int default_port);
  ~ExporterServer();
  ExporterServer(const ExporterServer&) = delete;
  ExporterServer& operator=(const ExporterServer&) = delete;

  // Binds and serves from a new thread; returns the bound port. Throws
  // std::runtime_error when the address cannot be bound.
  int start(const Http::ListenAddress& address);
  // Blocks until the server stops serving.
  void wait();
  void stop();

 private:
  httplib::Server::HandlerResponse admit(const httplib::Request& request,
                                         httplib::Response& response) const;
  void answer(httplib::Response& response, const std::vector<ctl::Target>& targets,
              const httplib::Request& request);

  Scraper& scraper_;
  const std::vector<ctl::Target> targets_;
  const Http::AccessToken token_;
  const int default_port_;
  Http::FrontDoor server_;
  Http::ServingThread serving_{server_};  // after the server it serves
};

// The target a probe names, parsed as a hosts-file line is; throws
// std::invalid_argument for anything else (several, none, a control byte).
ctl::Target probe_target(const std::string& text, int default_port);

}  // namespace vesk::exporter
