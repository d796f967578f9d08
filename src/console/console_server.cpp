#include "console/console_server.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "console/page.h"

namespace vesk::console {

namespace {

using nlohmann::json;

// The console's front door: a browser's head may carry the cookies of every
// other server on the same host name; a change request is a small JSON
// document; changes wait for their daemon, so a few may be under way at once.
Http::RequestLimits console_limits() {
  Http::RequestLimits limits;
  limits.head_bytes = 32 * 1024;
  limits.body_bytes = 64 * 1024;
  limits.buffered_bytes = 8 * 1024 * 1024;
  limits.serving_threads = 8;
  limits.log_refusals = false;  // orvctl writes its user's output, not a log
  return limits;
}

const char* name_of(Change change) {
  switch (change) {
    case Change::kStart:
      return "start";
    case Change::kKill:
      return "kill";
    case Change::kClear:
      return "clear";
    case Change::kCreate:
      return "create";
    case Change::kDelete:
      return "delete";
    case Change::kForget:
      return "forget";
    case Change::kPrune:
      return "prune";
  }
  return "?";
}

// Daemon texts are bytes, not necessarily UTF-8; a command line must not make
// a whole answer fail.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer_json(httplib::Response& response, int status, const json& value) {
  response.status = status;
  response.set_content(dump(value), "application/json");
}

ChangeRequest parse_change(const std::string& body, Change change) {
  const json document = json::parse(body);
  ChangeRequest request{change, document.at("daemon").get<std::string>(), "", 0, ""};
  switch (change) {
    case Change::kKill:
      if (document.contains("chain")) {
        // The library would take 1.9 as 1 and -3 as a huge id.
        const json& id = document.at("chain");
        if (!id.is_number_unsigned() || id.get<std::uint64_t>() == 0) {
          throw std::invalid_argument("a chain's id is a whole number from 1");
        }
        request.chain = id.get<std::uint64_t>();
        break;
      }
      request.pid = document.at("pid").get<int>();
      break;
    case Change::kForget:
      request.started = document.at("started").get<std::string>();
      request.pid = document.at("pid").get<int>();
      break;
    case Change::kStart:
    case Change::kCreate:
    case Change::kDelete:
      request.module = document.at("module").get<std::string>();
      break;
    case Change::kClear:
    case Change::kPrune:
      break;
  }
  return request;
}

// What a change names, for the log: "web", "4321", "4321 started 2026-...".
std::string subject_of(const ChangeRequest& request) {
  switch (request.change) {
    case Change::kKill:
      if (request.chain != 0) return "chain " + std::to_string(request.chain);
      return std::to_string(request.pid);
    case Change::kForget:
      return std::to_string(request.pid) + " started " + request.started;
    default:
      return request.module;
  }
}

// What a change came to, for the log: "OK" or the reason it failed.
std::string outcome_of(const json& entry) {
  if (entry.contains("error")) return entry.at("error").get<std::string>();
  const json& result = entry.at("result");
  if (result.value("ok", false)) {
    if (!result.contains("removed")) return "OK";
    return "OK (removed " + result.at("removed").dump() + ")";
  }
  return "refused (" + std::to_string(result.value("status", 0)) +
         "): " + result.value("error", std::string());
}

}  // namespace

ConsoleServer::ConsoleServer(Daemons& daemons, Http::AccessToken token, std::ostream& log)
    : daemons_(daemons), token_(std::move(token)), log_(log), server_(console_limits()) {
  server_.set_default_headers({
      {"Content-Security-Policy", page_policy(page_html())},
      {"X-Content-Type-Options", "nosniff"},
      // The token rides in the page's URL: never hand it to another site.
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"X-Frame-Options", "DENY"},
  });
  server_.set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return admit(request, response);
      });
  route();
}

ConsoleServer::~ConsoleServer() {
  stop();
}

httplib::Server::HandlerResponse ConsoleServer::admit(const httplib::Request& request,
                                                      httplib::Response& response) const {
  // Only the page itself takes the token from the URL: a link is how the
  // operator opens it. Everything else is fetched by its script.
  const std::string presented = request.path == "/" && request.method == "GET"
                                    ? request.get_param_value("token")
                                    : request.get_header_value(kTokenHeader);
  if (presented.empty()) {
    response.status = 401;
    response.set_content("access token required: open the URL orvctl console printed\n",
                         "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }
  if (!token_.matches(presented)) {
    response.status = 403;
    response.set_content("wrong access token\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void ConsoleServer::route() {
  server_.Get("/", [](const httplib::Request&, httplib::Response& response) {
    const std::string_view page = page_html();
    response.set_content(page.data(), page.size(), "text/html; charset=utf-8");
  });
  server_.Get("/api/list", [this](const httplib::Request&, httplib::Response& response) {
    answer_json(response, 200, daemons_.list());
  });
  server_.Get("/api/procs", [this](const httplib::Request&, httplib::Response& response) {
    answer_json(response, 200, daemons_.procs());
  });
  server_.Get("/api/state", [this](const httplib::Request&, httplib::Response& response) {
    answer_json(response, 200, daemons_.state());
  });
  server_.Get("/api/output", [this](const httplib::Request& request, httplib::Response& response) {
    show_output(request, response);
  });
  const std::pair<const char*, Change> changes[] = {
      {"/api/start", Change::kStart},   {"/api/kill", Change::kKill},
      {"/api/clear", Change::kClear},   {"/api/create", Change::kCreate},
      {"/api/delete", Change::kDelete}, {"/api/forget", Change::kForget},
      {"/api/prune", Change::kPrune},
  };
  for (const auto& [path, what] : changes) {
    server_.Post(path, [this, what](const httplib::Request& request, httplib::Response& response) {
      change(request, response, what);
    });
    // A change is never a GET: links and image tags must not be able to make one.
    server_.Get(path, [](const httplib::Request&, httplib::Response& response) {
      response.status = 405;
      response.set_header("Allow", "POST");
      response.set_content("changes are POST requests\n", "text/plain");
    });
  }
}

void ConsoleServer::change(const httplib::Request& request, httplib::Response& response,
                           Change change) {
  ChangeRequest parsed{change, "", "", 0, ""};
  json entry;
  try {
    parsed = parse_change(request.body, change);
    entry = daemons_.change(parsed);
  } catch (const json::exception& e) {
    return answer_json(response, 400, {{"error", e.what()}});
  } catch (const std::invalid_argument& e) {
    return answer_json(response, 400, {{"error", e.what()}});
  }
  {
    const std::string subject = subject_of(parsed);
    std::lock_guard lock(log_mutex_);
    log_ << "console: " << name_of(change) << (subject.empty() ? "" : " ") << subject << " on "
         << parsed.daemon << ": " << outcome_of(entry) << std::endl;
  }
  answer_json(response, 200, entry);
}

void ConsoleServer::show_output(const httplib::Request& request, httplib::Response& response) {
  OutputQuery query;
  try {
    query.daemon = request.get_param_value("daemon");
    query.pid = std::stoll(request.get_param_value("pid"));
    query.started = request.get_param_value("started");
    const std::string from = request.get_param_value("from");
    query.from = from.empty() ? 0 : std::stoull(from);
    answer_json(response, 200, daemons_.output(query));
  } catch (const std::invalid_argument& e) {
    answer_json(response, 400,
                {{"error", std::string("output needs daemon, pid, started and "
                                       "from: ") +
                               e.what()}});
  } catch (const std::out_of_range&) {
    answer_json(response, 400, {{"error", "output: pid or from out of range"}});
  }
}

int ConsoleServer::start(const Http::ListenAddress& address) {
  return serving_.start(address);
}

void ConsoleServer::wait() {
  serving_.wait();
}

void ConsoleServer::stop() {
  serving_.stop();
}

}  // namespace vesk::console
