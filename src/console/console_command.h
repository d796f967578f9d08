#pragma once

#include <iosfwd>
#include <string>

#include "console/daemons.h"

namespace vesk::console {

// `orvctl console`: serves the page for `daemons` on `listen` (ADDR:PORT)
// until SIGINT or SIGTERM. The first line on `out` is the page's URL with a
// fresh access token; everything else goes to `err`, never the token.
// Returns the exit status: 0 after a clean stop, 2 when the address is
// malformed or cannot be bound.
//
// Blocks SIGINT and SIGTERM for the whole process: call it before any other
// thread exists.
int serve_console(const std::string& listen, Daemons& daemons, std::ostream& out,
                  std::ostream& err);

}  // namespace vesk::console
