#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "service/forget_request.h"

namespace vesk::Http {

// What the output route was asked: one script's output from an offset, named
// by its pid and start as the status route shows them (so that a newer
// script the kernel gave the same pid is never read), or which scripts of a
// pid or a module have output kept, to learn their starts.
struct OutputRequest {
  enum class Form { kRead, kFindPid, kFindModule };
  Form form = Form::kRead;
  int pid = 0;
  MillisecondTime started{};
  std::string started_text;
  std::uint64_t from = 0;
  std::string module;
};

// A request the route refuses with status 400; what() is the answer.
class BadOutputRequest : public std::invalid_argument {
 public:
  using invalid_argument::invalid_argument;
};

// Reads {"pid", "started"} with an optional "from" (a byte offset, 0 when
// absent), {"pid"} alone or {"module"} alone; other members are ignored.
// Throws BadOutputRequest, or BadForgetRequest for a pid or start that is
// not one.
OutputRequest parse_output_request(const nlohmann::json& doc);

// The start route's optional member "output": true for "keep" (capture the
// script's output), false for "discard" or no member, which is the start of
// the nine routes, byte for byte. Throws std::invalid_argument for anything
// else.
bool output_kept(const nlohmann::json& doc);

}  // namespace vesk::Http
