/*
 * Answers Prometheus over HTTP. A request passes the bearer check first; then its route turns the
 * time-out header into a bound, has the scraper read one target or the whole list, and renders the
 * readings as exposition text. Handlers may run on several threads at once: they share the
 * targets, the token and the port, which are const, and the scraper, which does its own locking. A
 * daemon that is down still gives a 200, since its state is part of the metrics.
 */
#include "exporter/exporter_server.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "ctl/fan_out.h"
#include "metrics/daemon_metrics.h"
#include "metrics/exposition.h"

namespace vesk::exporter {

namespace {

// The blank at the end is part of the match: the token starts right after these 7 characters, and
// "Bearer" alone gets a 401.
constexpr const char* kBearer = "Bearer ";
constexpr const char* kScrapeTimeoutHeader = "X-Prometheus-Scrape-Timeout-Seconds";

void answer_text(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text, "text/plain; charset=utf-8");
}

// The exporter's front door: Prometheus's requests are short GETs; up to 32
// targets are read at a time through /probe as /metrics does, each scrape
// holding its serving thread for its bound; and Prometheus scrapes a target
// every 15 s or more, past the 5 s a kept connection may idle, so each
// connection carries one request.
Http::RequestLimits exporter_limits() {
  Http::RequestLimits limits;
  limits.body_bytes = 4096;
  limits.buffered_bytes = 8 * 1024 * 1024;
  limits.serving_threads = ctl::kMaxConcurrentTargets;
  limits.requests_per_connection = 1;
  limits.log_refusals = false;
  return limits;
}

}  // namespace

ctl::Target probe_target(const std::string& text, int default_port) {
  // A line break would name a second target, a '#' hide the rest.
  const bool plain = std::none_of(
      text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '#'; });
  std::vector<ctl::Target> targets;
  if (plain) targets = ctl::parse_hosts_text(text, default_port);
  // Also catches the text refused above, for which the list stayed empty.
  if (targets.size() != 1) {
    throw std::invalid_argument(
        "target must name one daemon: HOST[:PORT], unix:PATH or "
        "ssh://[USER@]HOST[:SSHPORT][PATH]");
  }
  return targets.front();
}

ExporterServer::ExporterServer(Scraper& scraper, std::vector<ctl::Target> targets,
                               Http::AccessToken token, int default_port)
    : scraper_(scraper),
      targets_(std::move(targets)),
      token_(std::move(token)),
      default_port_(default_port),
      server_(exporter_limits()) {
  // The answers are readings of the moment, so no cache may keep them.
  server_.set_default_headers(
      {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  // Runs before routing, so an unknown path needs the token too, and the handlers below do not
  // check it again.
  server_.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return admit(request, response);
      });
  server_.Get("/metrics", [this](const httplib::Request& request, httplib::Response& response) {
    answer(response, targets_, request);
  });
  server_.Get("/probe", [this](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_param("target")) {
      return answer_text(response, 400, "the target parameter is missing: /probe?target=TARGET\n");
    }
    ctl::Target target;
    try {
      target = probe_target(request.get_param_value("target"), default_port_);
    } catch (const std::invalid_argument& e) {
      return answer_text(response, 400, std::string(e.what()) + "\n");
    }
    const auto reading =
        scraper_.probe(target, scrape_bound(request.get_header_value(kScrapeTimeoutHeader)));
    // None means that the read never started, so nothing is known about the daemon: the probe
    // fails instead of reporting it down.
    if (!reading) {
      response.set_header("Retry-After", "1");
      return answer_text(response, 503,
                         "every read in flight is taken: other targets' daemons have not "
                         "answered yet\n");
    }
    response.status = 200;
    response.set_content(metrics::metrics_text({*reading}), metrics::kContentType);
  });
  server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
    answer_text(response, 200,
                "orvctl exporter: /metrics for its daemons, /probe?target=TARGET for one\n");
  });
}

// Ends serving while the members that the handlers reach through `this` are still alive.
ExporterServer::~ExporterServer() {
  stop();
}

httplib::Server::HandlerResponse ExporterServer::admit(const httplib::Request& request,
                                                       httplib::Response& response) const {
  // An absent header reads as an empty string, which the length check below turns into a 401.
  const std::string authorization = request.get_header_value("Authorization");
  // The scheme's name is not case-sensitive.
  const std::size_t scheme = std::char_traits<char>::length(kBearer);
  // The length goes first, because std::equal reads 7 characters of the header. "bearer abc"
  // passes and leaves "abc" to be matched.
  if (authorization.size() < scheme ||
      !std::equal(kBearer, kBearer + scheme, authorization.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
      })) {
    response.set_header("WWW-Authenticate", "Bearer");
    answer_text(response, 401,
                "a bearer token is required (Prometheus: authorization: credentials_file:)\n");
    return httplib::Server::HandlerResponse::Handled;
  }
  // The rest is compared as it stands: a second blank after the scheme would count as part of the
  // token and give a 403.
  if (!token_.matches(std::string_view(authorization).substr(scheme))) {
    answer_text(response, 403, "wrong bearer token\n");
    return httplib::Server::HandlerResponse::Handled;
  }
  // Unhandled lets the request go on to its route.
  return httplib::Server::HandlerResponse::Unhandled;
}

// Holds the serving thread until each target has a reading or the bound is over; late targets are
// in the answer as down.
void ExporterServer::answer(httplib::Response& response, const std::vector<ctl::Target>& targets,
                            const httplib::Request& request) {
  const auto bound = scrape_bound(request.get_header_value(kScrapeTimeoutHeader));
  const auto readings = scraper_.scrape(targets, bound);
  response.status = 200;
  response.set_content(metrics::metrics_text(readings), metrics::kContentType);
}

int ExporterServer::start(const Http::ListenAddress& address) {
  return serving_.start(address);
}

void ExporterServer::wait() {
  serving_.wait();
}

void ExporterServer::stop() {
  serving_.stop();
}

}  // namespace vesk::exporter
