#include "console/target_daemons.h"

#include <future>
#include <stdexcept>

#include "ctl/logs_command.h"

namespace vesk::console {

namespace {

ctl::Command command_for(const ChangeRequest& request) {
  switch (request.change) {
    case Change::kStart:
      return [module = request.module](ctl::DaemonSession& s) {
        return ctl::start_command(s, module);
      };
    case Change::kKill:
      if (request.chain != 0) {
        return [chain = request.chain](ctl::DaemonSession& s) {
          return ctl::kill_chain_command(s, chain);
        };
      }
      return [pid = request.pid](ctl::DaemonSession& s) { return ctl::kill_command(s, pid); };
    case Change::kClear:
      return ctl::clear_command;
    case Change::kForget:
      return [pid = request.pid, started = request.started](ctl::DaemonSession& s) {
        return ctl::forget_started_command(s, pid, started);
      };
    case Change::kPrune:
      return [](ctl::DaemonSession& s) { return ctl::prune_command(s, std::nullopt); };
    case Change::kCreate:
      return [module = request.module](ctl::DaemonSession& s) {
        return ctl::create_command(s, module);
      };
    case Change::kDelete:
      return [module = request.module](ctl::DaemonSession& s) {
        return ctl::delete_command(s, module);
      };
  }
  throw std::invalid_argument("unknown change");
}

}  // namespace

TargetDaemons::TargetDaemons(const std::vector<ctl::Target>& targets, ctl::SessionSettings settings)
    : settings_(std::move(settings)) {
  for (const ctl::Target& target : targets) {
    // Takes the member, not the moved-from parameter, because the worker keeps a reference to it.
    workers_.push_back(std::make_unique<DaemonWorker>(target, settings_));
  }
}

nlohmann::json TargetDaemons::ask_all(const ctl::Command& command) {
  std::vector<std::future<nlohmann::json>> pending;
  // All are submitted before the first wait: daemons taking 1, 2 and 3 seconds answer in about 3,
  // not 6. Collecting in submission order keeps target order.
  for (auto& worker : workers_) pending.push_back(worker->submit(command));
  nlohmann::json entries = nlohmann::json::array();
  for (auto& entry : pending) entries.push_back(entry.get());
  return entries;
}

nlohmann::json TargetDaemons::list() {
  return ask_all(ctl::list_command);
}
nlohmann::json TargetDaemons::procs() {
  return ask_all(ctl::procs_command);
}

nlohmann::json TargetDaemons::state() {
  nlohmann::json daemons = nlohmann::json::array();
  for (auto& worker : workers_) daemons.push_back(state_json(worker->label(), worker->watch()));
  return {{"now", epoch_ms(DaemonState::Clock::now())}, {"daemons", std::move(daemons)}};
}

nlohmann::json Daemons::output(const OutputQuery&) {
  throw std::invalid_argument("these daemons show no output");
}

DaemonWorker& TargetDaemons::worker_named(const std::string& daemon) {
  for (auto& worker : workers_) {
    if (worker->label() == daemon) return *worker;
  }
  throw std::invalid_argument("no daemon named '" + daemon + "'");
}

nlohmann::json TargetDaemons::change(const ChangeRequest& request) {
  return worker_named(request.daemon).submit_change(command_for(request)).get();
}

nlohmann::json TargetDaemons::output(const OutputQuery& query) {
  return worker_named(query.daemon)
      .submit([query](ctl::DaemonSession& s) {
        return ctl::output_command(s, query.pid, query.started, query.from);
      })
      .get();
}

}  // namespace vesk::console
