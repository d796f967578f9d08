#pragma once

#include <string>

#include "client/deploy_upload.h"

namespace vesk::ctl {

// The content of a deploy, read from here: PATH a directory whose content
// becomes the module, or a single file that becomes its _run.sh. Read once,
// so that every daemon of a run gets the same bytes whatever happens to the
// files meanwhile. Modes come from the files within 0755 (the owner always
// reads and writes). Throws std::invalid_argument, naming the file, for
// what a deploy cannot carry: a symlink, a FIFO, a device or socket, a
// set-user-ID or set-group-ID bit, a name with a control character, no
// _run.sh at the top, more than the stated limits, a file that changes while
// it is read, or one that cannot be read.
client::DeployContent read_deploy_source(const std::string& path);

}  // namespace vesk::ctl
