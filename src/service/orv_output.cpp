// The output route: what captured scripts wrote, sealed.
#include <string>

#include "crypto/base64.h"
#include "service/orv_task.h"
#include "service/output_request.h"
#include "service/status_report.h"

namespace {

using nlohmann::json;
using vesk::Http::OutputRequest;
using vesk::output::Page;
using vesk::output::ScriptOutput;

void answer(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/plain");
}

json script_json(const ScriptOutput& script) {
  return {{"pid", script.pid},        {"started", vesk::Http::rfc3339_utc(script.started)},
          {"module", script.module},  {"state", script.ended ? "exited" : "running"},
          {"open", script.open},      {"listed", script.listed},
          {"bytes", script.bytes},    {"dropped", script.dropped},
          {"evicted", script.evicted}};
}

json page_json(const Page& page) {
  json document = script_json(page.script);
  // The daemon's clock, so that a reader can judge times without trusting its own.
  document["now"] = vesk::Http::rfc3339_utc(std::chrono::system_clock::now());
  document["from"] = page.from;
  document["next"] = page.next;
  json chunks = json::array();
  for (const auto& chunk : page.chunks) {
    chunks.push_back({{"stream", vesk::output::stream_name(chunk.stream)},
                      {"time", vesk::Http::rfc3339_utc(chunk.time)},
                      {"offset", chunk.offset},
                      {"data", vesk::base64_encode(chunk.bytes)}});
  }
  document["chunks"] = std::move(chunks);
  return document;
}

std::string text_of(const json& document) {
  // Module names are bytes, not necessarily UTF-8.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void OrvTask::handle_output(const httplib::Request& req, httplib::Response& res) {
  OutputRequest request;
  try {
    request = vesk::Http::parse_output_request(open_envelope(req));
  } catch (const std::exception& e) {
    answer(res, 400, e.what());
    return;
  }
  // The store answers from its own lock: no task is looked at, and no lock
  // of the routes is taken.
  json document;
  switch (request.form) {
    case OutputRequest::Form::kRead: {
      const auto page = output_store->read(request.pid, request.started, request.from);
      if (!page) {
        answer(res, 404,
               "no output is kept for the script with pid " + std::to_string(request.pid) +
                   " started at " + request.started_text +
                   " (started without capture, forgotten, or never started here)");
        return;
      }
      if (request.from > page->script.bytes) {
        answer(res, 400,
               "\"from\" is past the end of the output (" + std::to_string(page->script.bytes) +
                   " bytes)");
        return;
      }
      document = page_json(*page);
      break;
    }
    case OutputRequest::Form::kFindPid:
    case OutputRequest::Form::kFindModule: {
      const auto scripts = request.form == OutputRequest::Form::kFindPid
                               ? output_store->with_pid(request.pid)
                               : output_store->of_module(request.module);
      json found = json::array();
      for (const auto& script : scripts) found.push_back(script_json(script));
      document = {{"scripts", std::move(found)}};
      break;
    }
  }
  res.status = 200;
  res.body = cipher->encrypt(text_of(document));
  res.set_header("Content-Type", "text/plain");
}

std::string OrvTask::output_totals_json() const {
  const vesk::output::StoreTotals totals = output_store->totals();
  json modules = json::object();
  for (const auto& [name, sums] : totals.modules) {
    modules[name] = {{"bytes", sums.bytes}, {"dropped", sums.dropped}};
  }
  json document = {{"budget_bytes", totals.budget_bytes},
                   {"ring_bytes", totals.ring_bytes},
                   {"held_bytes", totals.held_bytes},
                   {"journal", journal != nullptr},
                   {"modules", std::move(modules)}};
  if (journal) document["journal_lost_lines"] = journal->lost_lines();
  return text_of(document);
}
