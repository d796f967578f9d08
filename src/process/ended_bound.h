#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "process/exit_record.h"

namespace vesk {

// How many ended tasks the daemon keeps when nobody forgets them: enough for
// a week of a job started every minute, few enough that every listing and
// the memory they take stay bounded.
inline constexpr std::size_t kMaxEndedTasks = 10000;

// Moves the tasks that ended first (by ExitRecord::end_order, never by the
// wall clock) out of `tasks` and onto the end of
// `dropped` until at most `limit` of those left have ended; the rest keep
// their order. Only a noted end counts: a task whose end is not noted is
// running as far as anyone has been told, and is never dropped. Of tasks that
// ended at the same moment, the one listed first goes first. Returns how many
// were dropped.
//
// Linear on average (one selection of the cut-off end, one pass to move), so
// that a sweep over thousands of tasks holds the lock only briefly. `Task`
// offers exit_record(); the caller holds the lock that guards the list.
template <class Task>
std::size_t drop_oldest_ended(std::vector<std::shared_ptr<Task>>& tasks, std::size_t limit,
                              std::vector<std::shared_ptr<Task>>& dropped) {
  using TimePoint = ExitRecord::OrderClock::time_point;
  std::size_t ended = 0;
  for (const auto& task : tasks) ended += task->exit_record().end_order ? 1 : 0;
  if (ended <= limit) return 0;
  const std::size_t excess = ended - limit;

  std::vector<TimePoint> ends;
  ends.reserve(ended);
  for (const auto& task : tasks) {
    if (const auto& end = task->exit_record().end_order) ends.push_back(*end);
  }
  const auto nth = ends.begin() + static_cast<std::ptrdiff_t>(excess - 1);
  std::nth_element(ends.begin(), nth, ends.end());
  const TimePoint cut = *nth;
  // Everything that ended before the cut goes, and as many of those that
  // ended at it as the excess still needs.
  std::size_t at_cut =
      excess - static_cast<std::size_t>(
                   std::count_if(ends.begin(), ends.end(), [&](TimePoint t) { return t < cut; }));

  std::size_t kept = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    std::shared_ptr<Task>& task = tasks[i];
    const auto& end = task->exit_record().end_order;
    bool drop = end && *end < cut;
    if (!drop && end && *end == cut && at_cut > 0) {
      drop = true;
      --at_cut;
    }
    if (drop) {
      dropped.push_back(std::move(task));
    } else {
      if (kept != i) tasks[kept] = std::move(task);
      ++kept;
    }
  }
  tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(kept), tasks.end());
  return excess;
}

}  // namespace vesk
