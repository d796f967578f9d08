#pragma once

#include <algorithm>
#include <memory>
#include <vector>

namespace vesk {

// The kill endpoint's choice among listed tasks. A task whose child has ended
// stays listed with its pid, and once that child is reaped the kernel may give
// the pid to a new child: the list may then hold an ended task and a running
// one with the same pid, and a kill of that pid is meant for the running one.
//
// Calls `stop` on the task with `pid` whose child runs, or, when none runs, on
// the first task listed with `pid`; then removes that task and every other
// task with `pid` whose child has ended, keeping the order of the rest. When
// `stop` raises, nothing is removed. Returns whether a task had the pid.
//
// `Task` offers pid() and isRunning(); the caller holds the lock that guards
// the list and its tasks.
template <class Task, class Stop>
bool stop_listed_task(std::vector<std::shared_ptr<Task>>& tasks, int pid, Stop&& stop) {
  auto chosen = tasks.end();
  for (auto it = tasks.begin(); it != tasks.end(); ++it) {
    if ((*it)->pid() != pid) continue;
    if ((*it)->isRunning()) {
      chosen = it;
      break;
    }
    if (chosen == tasks.end()) chosen = it;
  }
  if (chosen == tasks.end()) return false;
  const Task* const stopped = chosen->get();
  stop(**chosen);
  tasks.erase(std::remove_if(tasks.begin(), tasks.end(),
                             [&](const std::shared_ptr<Task>& task) {
                               return task.get() == stopped ||
                                      (task->pid() == pid && !task->isRunning());
                             }),
              tasks.end());
  return true;
}

}  // namespace vesk
