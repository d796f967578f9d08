#pragma once

#include <memory>
#include <vector>

#include "console/daemon_worker.h"
#include "console/daemons.h"
#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::console {

// The daemons of orvctl's target options, each with its own DaemonWorker, so
// that all are asked at once: list() and procs() take as long as the slowest
// daemon, which --timeout bounds; state() and a change of one daemon never
// wait for another. Commands and JSON shapes are orvctl's own.
class TargetDaemons : public Daemons {
 public:
  TargetDaemons(const std::vector<ctl::Target>& targets, ctl::SessionSettings settings);

  nlohmann::json list() override;
  nlohmann::json procs() override;
  nlohmann::json state() override;
  nlohmann::json change(const ChangeRequest& request) override;
  nlohmann::json output(const OutputQuery& query) override;

 private:
  nlohmann::json ask_all(const ctl::Command& command);
  DaemonWorker& worker_named(const std::string& daemon);

  const ctl::SessionSettings settings_;  // before the workers, which refer to it
  std::vector<std::unique_ptr<DaemonWorker>> workers_;
};

}  // namespace vesk::console
