#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::console {

// `orvctl console`: serves the page for the daemons `targets` name on
// `listen` (ADDR:PORT), one session per daemon kept open, until SIGINT or
// SIGTERM. The first line on `out` is the page's URL with a fresh access
// token; everything else goes to `err`, never the token.
//
// Returns the exit status: 0 after a clean stop (server closed, sessions and
// their ssh forwards ended), 2 after a message when the address is malformed
// or cannot be bound.
//
// Blocks SIGINT and SIGTERM in the whole process and reads them on a thread
// of its own: call it before any other thread exists.
int serve_console(const std::string& listen, const std::vector<ctl::Target>& targets,
                  const ctl::SessionSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace vesk::console
