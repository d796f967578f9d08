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
    ends_to_log.push_back({ended.pid(), std::string(module), ended.exit_record()});
  });
}

void OrvTask::log_ends() {
  std::vector<NotedEnd> ends;
  {
    std::lock_guard lock(tasks_mutex);
    ends.swap(ends_to_log);
  }
  for (const NotedEnd& end : ends) {
    vesk::Http::log_audit(vesk::Http::end_line(end.pid, end.module, end.record));
  }
}
