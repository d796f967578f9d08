#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::console {

// `orvctl console`: serves the page for the daemons `targets` name on
// `listen` (ADDR:PORT), one session per daemon kept open. The first line on
// `out` is the page's URL with a fresh access token; everything else goes to
// `err`, never the token.
//
// Serves until SIGINT or SIGTERM ends the process, as they end every orvctl
// command: with ssh targets, orvctl's interrupt cleanup (installed before
// this is called) ends the ssh forwards first. Returns only when it cannot
// serve: 2 after a message, e.g. for a malformed or busy address.
int serve_console(const std::string& listen, const std::vector<ctl::Target>& targets,
                  const ctl::SessionSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace vesk::console
