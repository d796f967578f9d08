#include "service/module_counts.h"

#include <algorithm>

namespace vesk::Http {

ModuleCount& ModuleCounts::count_of(std::string_view module) {
  auto found = counts_.find(module);
  if (found == counts_.end()) {
    if (counts_.size() >= kMaxCountedModules) {
      counts_.erase(std::min_element(
          counts_.begin(), counts_.end(),
          [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; }));
    }
    found = counts_.emplace(std::string(module), ModuleCount{}).first;
  }
  found->second.touched = ++touches_;
  return found->second;
}

void ModuleCounts::started(std::string_view module, ExitRecord::Clock::time_point at) {
  ModuleCount& count = count_of(module);
  ++count.starts;
  count.last_started = at;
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
}

void ModuleCounts::killed_by_operator(std::string_view module) {
  ++count_of(module).operator_kill;
}

}  // namespace vesk::Http
