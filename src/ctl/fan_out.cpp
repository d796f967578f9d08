#include "ctl/fan_out.h"

namespace vesk::ctl {

std::vector<TargetOutcome> run_on_targets(const std::vector<Target>& targets,
                                          const SessionSettings& settings, const Command& command) {
  // The null callback becomes an empty std::function, which fan_out tests before calling.
  return run_on_targets(targets, settings, command, nullptr);
}

std::vector<TargetOutcome> run_on_targets(const std::vector<Target>& targets,
                                          const SessionSettings& settings, const Command& command,
                                          const OutcomeCallback& on_done) {
  return run_on_targets(targets, settings, command, on_done, kMaxConcurrentTargets);
}

std::vector<TargetOutcome> run_on_targets(const std::vector<Target>& targets,
                                          const SessionSettings& settings, const Command& command,
                                          const OutcomeCallback& on_done,
                                          std::size_t max_parallel) {
  return fan_out<TargetOutcome>(
      targets.size(),
      [&](std::size_t i) {
        TargetOutcome outcome{targets[i], std::nullopt, ""};
        try {
          DaemonSession session(targets[i], settings);
          outcome.result = command(session);
        } catch (const std::exception& e) {
          outcome.error = e.what();
        }
        return outcome;
      },
      max_parallel, on_done);
}

Verdict worst_verdict(const std::vector<TargetOutcome>& outcomes) {
  Verdict worst = Verdict::kDone;
  // Depends on Verdict's values ascending from best to worst.
  for (const TargetOutcome& outcome : outcomes) worst = std::max(worst, outcome.verdict());
  return worst;
}

}  // namespace vesk::ctl
