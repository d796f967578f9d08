#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::exporter {

// `orvctl exporter`: serves /metrics for `targets` and /probe for any target
// on `listen` (ADDR:PORT), behind the bearer token in `token_file`, sessions
// kept between scrapes. The first line on `out` is the /metrics URL; the
// rest goes to `err`, never the token. Serves until SIGINT or SIGTERM ends
// the process (orvctl's interrupt cleanup ends the ssh forwards first);
// returns 2 after a message when it cannot serve.
int serve_exporter(const std::string& listen, const std::string& token_file,
                   const std::vector<ctl::Target>& targets, const ctl::SessionSettings& settings,
                   int default_port, std::ostream& out, std::ostream& err);

}  // namespace vesk::exporter
