// The sweep of the child reaper over the service's children.
#include "service/orv_task.h"

void OrvTask::reap_ended_children() {
  process_list.reap_ended();
  // The tasks still taken for running, so that the lock is held for one task
  // at a time: with thousands of tasks, a listing or a kill never waits for
  // the whole sweep. Tasks whose end is noted are left out: a daemon that
  // keeps thousands of them would otherwise test (and touch the counts of)
  // every one for each script that ends. A task that kill removes meanwhile
  // has no child left to test; one started again after this copy ends with a
  // signal of its own, which brings another sweep.
  std::vector<std::shared_ptr<vesk::ProcessTask>> snapshot;
  {
    std::lock_guard lock(tasks_mutex);
    for (const auto& task : tasks) {
      if (!task->exit_record().has_ended()) snapshot.push_back(task);
    }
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
