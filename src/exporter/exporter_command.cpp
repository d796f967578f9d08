/*
 * Runs the exporter from start to end: it parses the address, loads the token, builds the scraper
 * and the server on top of it, prints the URL once the port is bound, and blocks while requests
 * are served. A standard exception from any of these steps becomes one line on `err`.
 */
#include "exporter/exporter_command.h"

#include <algorithm>
#include <exception>
#include <ostream>

#include "exporter/exporter_server.h"
#include "exporter/scraper.h"
#include "front_door/access_token.h"
#include "front_door/listen_address.h"

namespace vesk::exporter {

namespace {

constexpr int kCannotServe = 2;
// Probes may name targets beyond the command line's; their sessions are kept
// too, up to this many in all.
constexpr std::size_t kMinIdleSessions = 1024;

}  // namespace

int serve_exporter(const std::string& listen, const std::string& token_file,
                   const std::vector<ctl::Target>& targets, const ctl::SessionSettings& settings,
                   int default_port, std::ostream& out, std::ostream& err) {
  try {
    const Http::ListenAddress address = Http::ListenAddress::parse(listen);
    Http::AccessToken token = Http::AccessToken::from_file(token_file);
    // A named local, since the scraper keeps a reference to these settings for as long as it
    // lives.
    const ctl::SessionSettings background = ctl::background_settings(settings);
    // Declared before the server, whose requests use it.
    Scraper scraper(background, std::max(kMinIdleSessions, targets.size()), err);
    ExporterServer server(scraper, targets, std::move(token), default_port);
    const int port = server.start(address);
    if (!address.is_loopback()) {
      err << "orvctl exporter: warning: listening on " << address.host
          << ", not a loopback address: whoever reaches it and holds the token reads the "
             "daemons' state and can make this host connect to any target it names"
          << std::endl;
    }
    // Built from the port that start() returned, so it appears only once the bind has succeeded;
    // std::endl flushes it to a reader on a pipe.
    out << address.url(port) << "metrics" << std::endl;
    err << "orvctl exporter: serving " << address.url(port) << "metrics and " << address.url(port)
        << "probe until Ctrl-C" << std::endl;
    server.wait();
    err << "orvctl exporter: the server stopped accepting connections" << std::endl;
  } catch (const std::exception& e) {
    err << "orvctl exporter: " << e.what() << std::endl;
  }
  // Reached after an exception and after wait() returns alike: serving has no successful end of
  // its own.
  return kCannotServe;
}

}  // namespace vesk::exporter
