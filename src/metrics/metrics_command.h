#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::metrics {

// `orvctl metrics`: reads every target, at most 32 at a time, and writes
// the exposition text to `out`, or to `output_path` (when not empty) as
// node_exporter's textfile collector asks: into a temporary file beside it,
// then renamed over it, so that a reader never sees half of it. A daemon
// that is down is data (orvd_up 0), named with its reason on `err`.
// Returns 0 once the text is written, 2 when the file cannot be.
int write_metrics(const std::vector<ctl::Target>& targets, const ctl::SessionSettings& settings,
                  const std::string& output_path, std::ostream& out, std::ostream& err);

}  // namespace vesk::metrics
