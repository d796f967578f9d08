// The status route: what the daemon knows of its children, sealed.
#include <unistd.h>

#include "service/orv_task.h"
#include "service/status_report.h"

namespace {

std::vector<vesk::Http::ChildFacts> task_facts(
    const std::vector<std::shared_ptr<vesk::ProcessTask>>& tasks) {
  std::vector<vesk::Http::ChildFacts> facts;
  facts.reserve(tasks.size());
  for (const auto& task : tasks) {
    const std::string script = task->args().empty() ? "" : task->args().front();
    facts.push_back({task->pid(), vesk::Http::module_of_run_script(script), task->command_text(),
                     task->exit_record()});
  }
  return facts;
}

std::vector<vesk::Http::ChildFacts> startup_facts(vesk::ProcessList& process_list) {
  std::vector<vesk::Http::ChildFacts> facts;
  for (auto& record : process_list.snapshot()) {
    facts.push_back({record.pid, vesk::Http::module_of_run_script(record.command_line),
                     std::move(record.command_line), record.exit_record});
  }
  return facts;
}

}  // namespace

void OrvTask::handle_status(const httplib::Request&, httplib::Response& res) {
  // Tasks are read as the reaper last saw them (it notes an end within its
  // period); testing thousands of children here would cost a system call each.
  std::vector<vesk::Http::ChildFacts> task_list;
  {
    std::lock_guard lock(tasks_mutex);
    task_list = task_facts(tasks);
  }
  const vesk::Http::DaemonFacts daemon{ORV_VERSION, static_cast<int>(::getpid()), started_at,
                                       "http://" + address + ":" + std::to_string(port), subsystem};
  std::string document = vesk::Http::status_document(daemon, task_list, startup_facts(process_list),
                                                     std::chrono::system_clock::now());
  res.status = 200;
  res.set_content(cipher->encrypt(std::move(document)), "text/plain");
}
