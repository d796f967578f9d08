#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "ctl/fan_out.h"

namespace vesk::ctl {

enum class OutputFormat { kHuman, kJson };
// One target prints its result as it is; several are grouped per target.
enum class Grouping { kOneTarget, kPerTarget };

// The `--json` document of a run: the one target's value, or an array of
// {"daemon", "result"} / {"daemon", "error"} objects (output.h). With one
// target that failed there is no value: null.
nlohmann::json outcomes_json(const std::vector<TargetOutcome>& outcomes, Grouping grouping);

// Writes a run's output: results on `out`, refusals and failures on `err`
// (one line each, "orvctl: " first); returns the exit status (0, 1, 2).
int report(const std::vector<TargetOutcome>& outcomes, OutputFormat format, Grouping grouping,
           std::ostream& out, std::ostream& err);

}  // namespace vesk::ctl
