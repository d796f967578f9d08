// The sweep of the child reaper over the service's children.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "service/orv_task.h"

namespace {

// Rounds of the kernel naming an ended child before the reaper falls back on
// testing every running task: many ends at once cost one pass over the tasks
// rather than a search of the list for each.
constexpr int kNamedRounds = 64;

}  // namespace

int OrvTask::note_end_of(pid_t pid) {
  // The end first: most listed tasks have ended, and their pids need no look.
  const auto owner = std::find_if(tasks.begin(), tasks.end(), [pid](const auto& task) {
    return !task->exit_record().has_ended() && task->pid() == pid;
  });
  if (owner == tasks.end()) return 0;
  (*owner)->isRunning();
  return (*owner)->exit_record().has_ended() ? 1 : -1;
}

void OrvTask::route_reaped(pid_t pid) {
  bool wake = false;
  {
    std::lock_guard lock(tasks_mutex);
    std::erase(reaped_by_routes, pid);
    wake = std::exchange(reaper_waits_for_route, false);
  }
  // SIGCHLD is blocked in every thread and read through the reaper's
  // signalfd: one sent to ourselves wakes it like a child's.
  if (wake) ::kill(::getpid(), SIGCHLD);
}

void OrvTask::reap_ended_children() {
  process_list.reap_ended();
  // Mostly one script has ended and the kernel names it: only its task is
  // tested, where a daemon running thousands of scripts would otherwise test
  // them all for each one that ends.
  bool noted = false;
  bool everyone = false;
  for (int round = 0; !everyone; ++round) {
    // Children left after the last round may have raised no signal since
    // the one this sweep answers: they are found by testing every task.
    if (round == kNamedRounds) {
      everyone = true;
      break;
    }
    const pid_t ended = vesk::ChildReaper::ended_child();
    if (ended == 0) break;
    std::lock_guard lock(tasks_mutex);
    if (ended > 0 && std::ranges::find(reaped_by_routes, ended) != reaped_by_routes.end()) {
      // The kill route reaps it in a moment; until then the kernel names no
      // other ended child, so the route wakes the reaper once it is done.
      reaper_waits_for_route = true;
      break;
    }
    // Another owner's (a launch under way, a start-up process), or unknown:
    // every task is tested.
    const int result = ended > 0 ? note_end_of(ended) : 0;
    everyone = result <= 0;
    noted = noted || result > 0;
  }
  if (everyone) noted = test_every_running_task() || noted;
  if (!noted) return;
  log_ends();
  // Outlives the lock: the dropped tasks are destroyed without it.
  std::vector<std::shared_ptr<vesk::ProcessTask>> dropped;
  std::size_t bounded = 0;
  {
    std::lock_guard lock(tasks_mutex);
    bounded = bound_ended_tasks(dropped);
  }
  log_bounded(bounded);
}

bool OrvTask::test_every_running_task() {
  // The tasks still taken for running, so that the lock is held for one task
  // at a time: with thousands of tasks, a listing or a kill never waits for
  // the whole sweep. Tasks whose end is noted are left out: a daemon that
  // keeps thousands of them would otherwise test (and touch the counts of)
  // every one for each script that ends. A task that kill removes meanwhile
  // has no child left to test.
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
  return noted;
}
