// What the service keeps of its scripts' ends beyond its lists: the counts
// per module and the audit lines.
#include <utility>

#include "service/audit_log.h"
#include "service/orv_task.h"
#include "service/status_report.h"

std::string_view OrvTask::module_of(const vesk::ProcessTask& task) {
  return task.args().empty() ? std::string_view{}
                             : vesk::Http::module_of_run_script(task.args().front());
}

void OrvTask::watch_ends(vesk::ProcessTask& task) {
  task.observe_ends([this](const vesk::ProcessTask& ended) {
    const std::string_view module = module_of(ended);
    module_counts.ended(module, ended.exit_record());
    audit_lines.push_back(vesk::Http::end_line(ended.pid(), module, ended.exit_record()));
  });
}

void OrvTask::log_ends() {
  std::lock_guard writing(audit_writing);
  std::vector<std::string> lines;
  {
    std::lock_guard lock(tasks_mutex);
    lines.swap(audit_lines);
  }
  for (const std::string& line : lines) vesk::Http::log_audit(line);
}
