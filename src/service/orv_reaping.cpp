// The sweep of the child reaper over the service's children.
#include "service/orv_task.h"

void OrvTask::reap_ended_children() {
  process_list.reap_ended();
  // A copy of the vector, so that the lock is held for one task at a time:
  // with thousands of tasks, a listing or a kill never waits for the whole
  // sweep. A task that kill removes meanwhile has no child left to test.
  std::vector<std::shared_ptr<vesk::ProcessTask>> snapshot;
  {
    std::lock_guard lock(tasks_mutex);
    snapshot = tasks;
  }
  bool noted = false;
  for (const auto& task : snapshot) {
    std::lock_guard lock(tasks_mutex);
    const bool had_ended = task->exit_record().has_ended();
    task->isRunning();
    noted = noted || (!had_ended && task->exit_record().has_ended());
  }
  if (!noted) return;
  // Outlives the lock: the dropped tasks are destroyed without it.
  std::vector<std::shared_ptr<vesk::ProcessTask>> dropped;
  std::size_t bounded = 0;
  {
    std::lock_guard lock(tasks_mutex);
    bounded = bound_ended_tasks(dropped);
  }
  log_bounded(bounded);
}
