#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "console/daemons.h"
#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::console {

// `orvctl console`: serves the page for `daemons` on `listen` (ADDR:PORT).
// The first line on `out` is the page's URL with a fresh access token;
// everything else goes to `err`, never the token.
//
// Serves until SIGINT or SIGTERM ends the process: orvctl's interrupt
// handling then ends the ssh forwards as it does for every command. Returns
// only when it cannot serve: 2 after a message, for a malformed or unusable
// address.
int serve_console(const std::string& listen, Daemons& daemons, std::ostream& out,
                  std::ostream& err);

// The same for orvctl's targets, with one session per daemon kept open.
int serve_console(const std::string& listen, const std::vector<ctl::Target>& targets,
                  const ctl::SessionSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace vesk::console
