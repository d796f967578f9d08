#include "service/module_counts.h"

namespace vesk::Http {

ModuleCount& ModuleCounts::count_of(std::string_view module) {
  auto found = counts_.find(module);
  if (found == counts_.end()) {
    if (counts_.size() >= kMaxCountedModules) {
      // A module whose script runs must keep its start for that script's end.
      auto oldest = counts_.end();
      for (auto it = counts_.begin(); it != counts_.end(); ++it) {
        if (it->second.running == 0 &&
            (oldest == counts_.end() || it->second.touched < oldest->second.touched)) {
          oldest = it;
        }
      }
      if (oldest != counts_.end()) counts_.erase(oldest);
    }
    found = counts_.emplace(std::string(module), ModuleCount{}).first;
  }
  found->second.touched = ++touches_;
  return found->second;
}

void ModuleCounts::started(std::string_view module, ExitRecord::Clock::time_point at) {
  ModuleCount& count = count_of(module);
  ++count.starts;
  ++count.running;
  count.last_started = at;
}

void ModuleCount::script_ended() {
  if (running > 0) --running;
}

void ModuleCounts::ended(std::string_view module, const ExitRecord& record) {
  ModuleCount& count = count_of(module);
  if (record.signal) {
    ++count.signal;
  } else if (record.exit_status.value_or(0) == 0) {
    ++count.exit_zero;
  } else {
    ++count.exit_nonzero;
  }
  count.last_end = record;
  count.script_ended();
}

void ModuleCounts::killed_by_operator(std::string_view module) {
  ModuleCount& count = count_of(module);
  ++count.operator_kill;
  count.script_ended();
}

void ModuleCounts::restarted(std::string_view module) {
  ++count_of(module).restarts;
}

void ModuleCounts::chain_gave_up(std::string_view module) {
  ++count_of(module).gave_up;
}

void ModuleCounts::forget(std::string_view module) {
  const auto found = counts_.find(module);
  if (found != counts_.end() && found->second.running == 0) counts_.erase(found);
}

}  // namespace vesk::Http
