#include "service/output_request.h"

namespace vesk::Http {

namespace {

// The answers of this file are the protocol's: clients may match them.
constexpr const char* kNoForm =
    R"(output needs "pid" and "started" (and "from", a byte offset), or "pid" or "module" alone)";

}  // namespace

OutputRequest parse_output_request(const nlohmann::json& doc) {
  if (!doc.is_object()) throw BadOutputRequest("output needs a JSON object");
  OutputRequest request;
  const bool has_pid = doc.contains("pid");
  const bool has_started = doc.contains("started");
  const bool has_from = doc.contains("from");
  const bool has_module = doc.contains("module");
  if (has_pid) request.pid = request_pid(doc);
  if (has_started) {
    request.started = request_time(doc, "started");
    request.started_text = doc.at("started").get<std::string>();
  }
  if (has_from) {
    const nlohmann::json& from = doc.at("from");
    if (!from.is_number_unsigned() &&
        !(from.is_number_integer() && from.get<std::int64_t>() >= 0)) {
      throw BadOutputRequest(R"("from" must be a byte offset: an integer from 0)");
    }
    request.from = from.get<std::uint64_t>();
  }
  if (has_module) {
    if (!doc.at("module").is_string()) throw BadOutputRequest(R"("module" must be a string)");
    request.module = doc.at("module").get<std::string>();
  }

  if (has_pid && has_started && !has_module) {
    request.form = OutputRequest::Form::kRead;
  } else if (has_pid && !has_started && !has_from && !has_module) {
    request.form = OutputRequest::Form::kFindPid;
  } else if (has_module && !has_pid && !has_started && !has_from) {
    request.form = OutputRequest::Form::kFindModule;
  } else {
    throw BadOutputRequest(kNoForm);
  }
  return request;
}

bool output_kept(const nlohmann::json& doc) {
  // The start route reads the document as an object already: a document
  // that is none has failed before this.
  const auto member = doc.find("output");
  if (member == doc.end()) return false;
  if (member->is_string()) {
    if (*member == "keep") return true;
    if (*member == "discard") return false;
  }
  // The protocol's text: clients may match it.
  throw std::invalid_argument(
      R"("output" takes "keep" (capture the script's output) or "discard" (to /dev/null, as )"
      R"(without it))");
}

}  // namespace vesk::Http
