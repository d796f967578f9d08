// The forget route, and the bound on ended tasks the daemon keeps by itself.
#include <optional>
#include <string>

#include "process/ended_bound.h"
#include "runtime/logger.h"
#include "service/forget_request.h"
#include "service/orv_task.h"

namespace {

using vesk::Http::ForgetRequest;
using vesk::Http::MillisecondTime;
using Tasks = std::vector<std::shared_ptr<vesk::ProcessTask>>;

// A time as the status route shows it, so that what status shows matches.
MillisecondTime shown(vesk::ExitRecord::Clock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time);
}

void answer(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/plain");
}

// The latest child of a chain that waits to start it again stands for the
// chain, as a running script does: forgotten, the chain would vanish from
// the list until its next start, and its pid would no longer end it.
const vesk::RestartChain* waiting_chain_of(const vesk::ProcessTask& task) {
  const vesk::RestartChain* chain = task.chain();
  if (chain == nullptr || !chain->live() ||
      !chain->is_latest(task.pid(), task.exit_record().started)) {
    return nullptr;
  }
  return chain;
}

}  // namespace

void OrvTask::handle_forget(const httplib::Request& req, httplib::Response& res) {
  ForgetRequest request;
  try {
    request = vesk::Http::parse_forget_request(open_envelope(req));
  } catch (const std::exception& e) {
    answer(res, 400, e.what());
    return;
  }
  // The forgotten tasks are destroyed after the lock is released: their
  // children are reaped already, but nothing needs the lock for that.
  Tasks forgotten;
  bool still_running = false;
  std::uint64_t waiting_chain = 0;
  try {
    std::lock_guard lock(tasks_mutex);
    auto forget = [&](const std::shared_ptr<vesk::ProcessTask>& task) {
      const vesk::ExitRecord& record = task->exit_record();
      switch (request.form) {
        case ForgetRequest::Form::Task:
          return task->pid() == request.pid && shown(record.started) == request.started;
        case ForgetRequest::Form::EndedBefore:
          return record.ended && shown(*record.ended) < request.ended_before &&
                 waiting_chain_of(*task) == nullptr;
        case ForgetRequest::Form::All:
          return record.has_ended() && waiting_chain_of(*task) == nullptr;
      }
      return false;
    };
    if (request.form == ForgetRequest::Form::Task) {
      // Only the named task is tested now, so that an end the reaper has not
      // noted yet does not refuse it; the other forms go by the noted ends,
      // as the status route shows them.
      for (const auto& task : tasks) {
        if (!forget(task)) continue;
        if (task->isRunning()) {
          still_running = true;
        } else if (const vesk::RestartChain* chain = waiting_chain_of(*task)) {
          waiting_chain = chain->id();
        }
      }
    }
    if (!still_running && waiting_chain == 0) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (forget(tasks[i])) {
          forgotten.push_back(std::move(tasks[i]));
        } else {
          if (kept != i) tasks[kept] = std::move(tasks[i]);
          ++kept;
        }
      }
      tasks.erase(tasks.begin() + static_cast<std::ptrdiff_t>(kept), tasks.end());
    }
  } catch (const std::exception& e) {
    // A running test that fails ("running error"); nothing was removed.
    answer(res, 500, e.what());
    return;
  }
  log_ends();
  if (still_running) {
    answer(res, 409,
           "the script with pid " + std::to_string(request.pid) + " started at " +
               request.started_text + " is still running");
    return;
  }
  if (waiting_chain != 0) {
    answer(res, 409,
           "the script with pid " + std::to_string(request.pid) + " started at " +
               request.started_text + " is the latest of chain " + std::to_string(waiting_chain) +
               ", which waits to start it again: end the chain first (kill --chain " +
               std::to_string(waiting_chain) + ")");
    return;
  }
  // Forgetting a script forgets what it wrote.
  for (const auto& task : forgotten) {
    if (vesk::OutputClaim* claim = task->output_claim()) claim->forget();
  }
  if (!forgotten.empty()) {
    vesk::Logger::getInstance().log(vesk::INFO, "ORV.forget was called by " + req.remote_addr +
                                                    " (removed " +
                                                    std::to_string(forgotten.size()) + ")");
  }
  answer(res, 200, cipher->encrypt(R"({"removed":)" + std::to_string(forgotten.size()) + "}"));
}

std::size_t OrvTask::bound_ended_tasks(Tasks& dropped) {
  const std::size_t kept = dropped.size();
  const std::size_t count = vesk::drop_oldest_ended(tasks, vesk::kMaxEndedTasks, dropped);
  // What the bound forgets, it forgets with what those scripts wrote.
  for (std::size_t i = kept; i < dropped.size(); ++i) {
    if (vesk::OutputClaim* claim = dropped[i]->output_claim()) claim->forget();
  }
  return count;
}

void OrvTask::log_bounded(std::size_t dropped) {
  if (dropped == 0) return;
  vesk::Logger::getInstance().log(
      vesk::INFO, "forgot " + std::to_string(dropped) + " ended scripts: more than " +
                      std::to_string(vesk::kMaxEndedTasks) + " had ended");
}
