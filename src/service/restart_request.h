#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

#include "process/restart_chain.h"

namespace vesk::Http {

// A restart policy the start route refuses with status 400; what() is the
// answer, which says what is taken.
class BadRestartRequest : public std::invalid_argument {
 public:
  using invalid_argument::invalid_argument;
};

// The start route's optional member "restart":
//   {"on": "failure" | "always" | "no", "delay_ms": N, "max_delay_ms": N,
//    "start_limit": {"count": N, "interval_ms": N} | "none"}
// "on" is required, the others optional (RestartPolicy's defaults; the
// maximum delay is at least the delay). Numbers are whole milliseconds or
// starts; larger than RestartPolicy::kLongest or kMostStarts, they are taken
// as those. Nothing, for no member or "on": "no": the start of the nine
// routes, byte for byte. Throws BadRestartRequest for anything else: another
// type, an unknown member, a negative, fractional or zero-limit value, a
// maximum below the delay.
std::optional<RestartPolicy> restart_policy(const nlohmann::json& doc);

}  // namespace vesk::Http
