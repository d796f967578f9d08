#include "console/daemon_state.h"

namespace vesk::console {

namespace {

nlohmann::json time_json(const std::optional<DaemonState::Clock::time_point>& time) {
  return time ? nlohmann::json(epoch_ms(*time)) : nlohmann::json();
}

}  // namespace

// The cast drops fractions of a millisecond: 1.2345 seconds after the epoch gives 1234.
long long epoch_ms(DaemonState::Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

nlohmann::json state_json(const std::string& daemon, const DaemonState& state) {
  return {{"daemon", daemon},
          {"list", state.list},
          {"procs", state.procs},
          {"status", state.status},
          {"modules", state.modules},
          {"answered", time_json(state.answered)},
          {"silent_since", time_json(state.silent_since)}};
}

}  // namespace vesk::console
