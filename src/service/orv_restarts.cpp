// Chains of restarts: a script started with a restart policy is started
// again, in a new task, each time it ends as the policy says. Every wait is a
// timer of one event loop; the chains are plain state under tasks_mutex.
#include <algorithm>
#include <unordered_set>

#include "process/child_termination.h"
#include "runtime/logger.h"
#include "service/audit_log.h"
#include "service/forget_request.h"
#include "service/orv_task.h"
#include "service/status_report.h"

namespace {

using nlohmann::json;
using Tasks = std::vector<std::shared_ptr<vesk::ProcessTask>>;

void answer(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), "text/plain");
}

std::string end_text(const vesk::ExitRecord& end) {
  if (end.signal) return "killed by signal " + std::to_string(*end.signal);
  return "exited " + std::to_string(end.exit_status.value_or(0));
}

std::string duration_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 != 0) return std::to_string(ms) + "ms";
  return std::to_string(ms / 1000) + "s";
}

// Module names are bytes, not necessarily UTF-8.
std::string text_of(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json policy_json(const vesk::RestartPolicy& policy) {
  json limit = "none";
  if (policy.start_limit) {
    limit = {{"count", policy.start_limit->count},
             {"interval_ms", policy.start_limit->interval.count()}};
  }
  return {{"on", vesk::when_name(policy.when)},
          {"delay_ms", policy.delay.count()},
          {"max_delay_ms", policy.max_delay.count()},
          {"start_limit", std::move(limit)}};
}

// The wall-clock time of a moment of the steady clock, as status writes times.
std::string wall_time(vesk::RestartChain::Clock::time_point when) {
  const auto left = when - vesk::RestartChain::Clock::now();
  return vesk::Http::rfc3339_utc(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
}

json chain_json(const vesk::ChainSnapshot& chain) {
  const bool started = chain.latest_pid > 0;
  json latest = nullptr;
  if (started) {
    latest = {{"pid", chain.latest_pid},
              {"started", vesk::Http::rfc3339_utc(chain.latest_started)}};
  }
  json last_exit = nullptr;
  if (const auto& end = chain.last_end) {
    last_exit = json::object();
    if (end->signal) {
      last_exit["signal"] = *end->signal;
    } else {
      last_exit["exit_status"] = end->exit_status.value_or(0);
    }
    if (end->ended) last_exit["ended"] = vesk::Http::rfc3339_utc(*end->ended);
  }
  const bool waiting = chain.state == vesk::RestartChain::State::kWaiting;
  json value = {{"id", chain.id},
                {"module", chain.module},
                {"policy", policy_json(chain.policy)},
                {"state", vesk::state_name(chain.state)},
                {"pid", chain.pid > 0 ? json(chain.pid) : json()},
                {"latest", std::move(latest)},
                {"started", started ? json(vesk::Http::rfc3339_utc(chain.first_started)) : json()},
                {"restarts", chain.restarts},
                {"last_exit", std::move(last_exit)},
                {"next_start", waiting ? json(wall_time(chain.next_start)) : json()},
                {"delay_ms", waiting ? json(chain.delay.count()) : json()}};
  if (!chain.last_error.empty()) value["error"] = chain.last_error;
  return value;
}

}  // namespace

std::shared_ptr<vesk::RestartChain> OrvTask::new_chain(const std::string& module,
                                                       const vesk::RestartPolicy& policy) {
  // The chain reaches its owner through this callback only, under the lock
  // of whoever noted its child's end.
  return std::make_shared<vesk::RestartChain>(next_chain_id++, module, policy,
                                              [this](vesk::RestartChain& c) { chain_changed(c); });
}

void OrvTask::chain_changed(vesk::RestartChain& chain) {
  using State = vesk::RestartChain::State;
  const std::uint64_t id = chain.id();
  if (chain.state() == State::kWaiting) {
    // No restart once the stop has begun; a loop that has stopped sets no timer.
    if (!closing) {
      chain.timer = restart_loop.call_at(chain.next_start(), [this, id] { restart_chain(id); });
      if (chain.timer != 0) return;
    }
    chain.stop();
    chains.erase(id);
    return;
  }
  if (chain.state() == State::kGaveUp) {
    module_counts.chain_gave_up(chain.module());
    const auto& limit = chain.policy().start_limit;
    const std::string line =
        "gave up restarting module " + chain.module() + " (chain " + std::to_string(id) + ", " +
        std::to_string(chain.restarts()) +
        " restarts): " + std::to_string(limit ? limit->count : 0) + " starts within " +
        duration_text(limit ? limit->interval : std::chrono::milliseconds{0}) + ", the last " +
        (chain.last_error().empty() ? end_text(chain.last_end().value_or(vesk::ExitRecord{}))
                                    : "failed: " + chain.last_error());
    // Written by the loop's thread, not under the lock.
    restart_loop.post([line] { vesk::Logger::getInstance().log(vesk::INFO, line); });
  }
  chains.erase(id);
}

void OrvTask::restart_chain(std::uint64_t id) {
  std::shared_ptr<vesk::RestartChain> chain;
  bool kept = false;
  Tasks dropped;
  {
    std::lock_guard lock(tasks_mutex);
    const auto found = chains.find(id);
    if (found == chains.end()) return;
    chain = found->second.chain;
    kept = found->second.kept;
    if (chain->state() != vesk::RestartChain::State::kWaiting) return;
    chain->timer = 0;
    if (closing) {
      end_chain(*chain);
      return;
    }
    trim_chain_children(found->second, dropped);
    module_counts.restarted(chain->module());
    // As begin_launch(): the stop waits for this start, which it refuses.
    ++launching;
  }
  // Forgotten with what they wrote, and destroyed outside the lock.
  for (const auto& task : dropped) {
    if (vesk::OutputClaim* claim = task->output_claim()) claim->forget();
  }
  dropped.clear();
  std::shared_ptr<vesk::ProcessTask> task;
  try {
    task = module_task(chain->module(), kept);
    task->join_chain(chain);
    task->start();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(tasks_mutex);
      --launching;
      chain->start_failed(e.what());
    }
    launches_ended.notify_all();
    vesk::Logger::getInstance().log(vesk::INFO, "cannot restart module " + chain->module() +
                                                    " (chain " + std::to_string(id) +
                                                    "): " + e.what());
    return;
  }
  // Its audit line ("start of module M as pid P, by chain N") is the
  // restart's only one: a crash loop writes enough lines as it is.
  try {
    end_launch(std::move(task), "chain " + std::to_string(id));
  } catch (const std::exception&) {
    // Refused: the stop, or the operator's kill, came first; the child is gone.
  }
}

void OrvTask::end_chain(vesk::RestartChain& chain, const std::string& caller, const char* how) {
  if (!caller.empty()) {
    audit_lines.push_back(
        vesk::Http::chain_end_line(chain.id(), chain.module(), chain.restarts(), how, caller));
  }
  chain.stop();
  if (chain.timer != 0) {
    restart_loop.cancel(chain.timer);
    chain.timer = 0;
  }
  chains.erase(chain.id());
}

void OrvTask::end_chain_of(const vesk::ProcessTask& task, const std::string& caller) {
  // Any child the operator names: in a fast loop the pid read a moment ago
  // is an earlier child's by the time the kill comes.
  vesk::RestartChain* const chain = task.chain();
  if (chain != nullptr && chain->live()) end_chain(*chain, caller);
}

void OrvTask::end_chains_of_module(const std::string& module, const std::string& caller) {
  for (auto it = chains.begin(); it != chains.end();) {
    vesk::RestartChain& chain = *(it++)->second.chain;
    if (chain.module() == module) end_chain(chain, caller, "deleted");
  }
}

void OrvTask::kill_chain(const json& doc, const std::string& caller, httplib::Response& res) {
  const json& member = doc.at("chain");
  if (!member.is_number_integer() || member.get<std::int64_t>() < 1) {
    answer(res, 400, R"("chain" takes a chain's id as status shows it, a whole number from 1)");
    return;
  }
  const auto id = member.get<std::uint64_t>();
  std::optional<boost::process::child> killed;
  std::string module;
  vesk::ExitRecord record;
  {
    std::lock_guard lock(tasks_mutex);
    const auto found = chains.find(id);
    if (found == chains.end()) {
      // One that ended lives on in its listed children, which status shows.
      const auto child = std::find_if(tasks.begin(), tasks.end(), [&](const auto& task) {
        return task->chain() != nullptr && task->chain()->id() == id;
      });
      answer(res, 404,
             child == tasks.end()
                 ? "no chain " + std::to_string(id) + " runs or waits (see orvctl status)"
                 : "chain " + std::to_string(id) + " has ended already (" +
                       vesk::state_name((*child)->chain()->state()) + "): nothing to end");
      return;
    }
    const std::shared_ptr<vesk::RestartChain> chain = found->second.chain;
    const pid_t pid = chain->pid();
    module = chain->module();
    end_chain(*chain, caller);
    if (pid > 0) {
      // Its running child, taken off the list as a kill of its pid would.
      const auto child = std::find_if(tasks.begin(), tasks.end(), [&](const auto& task) {
        return task->chain() == chain.get() &&
               chain->is_latest(task->pid(), task->exit_record().started);
      });
      if (child != tasks.end()) {
        record = (*child)->exit_record();
        killed = (*child)->kill_and_release();
        tasks.erase(child);
      }
      if (killed) {
        reaped_by_routes.push_back(killed->id());
        module_counts.killed_by_operator(module);
        audit_lines.push_back(
            vesk::Http::kill_line(pid, module, vesk::Http::KillFound::kRunning, caller));
      }
    }
  }
  if (killed) {
    vesk::reap(*killed);
    route_reaped(killed->id());
    record.note_end(killed->native_exit_code());
    std::lock_guard lock(tasks_mutex);
    audit_lines.push_back(vesk::Http::end_line(killed->id(), module, record, caller));
  }
  log_ends();
  answer(res, 200, "OK");
}

void OrvTask::trim_chain_children(LiveChain& live, Tasks& dropped) {
  // Room for the child about to start; the others have ended (only the
  // latest may run, and the chain waits).
  while (live.children.size() >= vesk::RestartChain::kListedChildren) {
    const std::shared_ptr<vesk::ProcessTask> oldest = live.children.front().lock();
    live.children.pop_front();
    if (!oldest) continue;
    // By its pointer: a look at each task's own fields would touch every
    // task's memory, with thousands of them listed.
    const auto listed =
        std::find_if(tasks.begin(), tasks.end(), [&](const auto& task) { return task == oldest; });
    if (listed == tasks.end()) continue;
    dropped.push_back(std::move(*listed));
    tasks.erase(listed);
  }
}

std::vector<vesk::ChainSnapshot> OrvTask::chain_snapshots(
    const std::vector<const vesk::RestartChain*>& listed) const {
  std::vector<const vesk::RestartChain*> all = listed;
  for (const auto& [id, live] : chains) all.push_back(live.chain.get());
  std::sort(all.begin(), all.end(), [](const auto* a, const auto* b) { return a->id() < b->id(); });
  all.erase(std::unique(all.begin(), all.end()), all.end());
  std::vector<vesk::ChainSnapshot> snapshots;
  snapshots.reserve(all.size());
  for (const vesk::RestartChain* chain : all) snapshots.push_back(chain->snapshot());
  return snapshots;
}

std::string OrvTask::chains_json(const std::vector<vesk::ChainSnapshot>& chains) {
  json array = json::array();
  for (const vesk::ChainSnapshot& chain : chains) array.push_back(chain_json(chain));
  return text_of(array);
}

std::string OrvTask::chain_counters_json() const {
  json counters = json::object();
  // Kept with the module's other counts: as many modules at most, and gone
  // with its deletion.
  for (const auto& [module, counts] : module_counts.modules()) {
    if (counts.restarts == 0 && counts.gave_up == 0) continue;
    counters[module] = {{"restarts", counts.restarts}, {"gave_up", counts.gave_up}};
  }
  return text_of(counters);
}
