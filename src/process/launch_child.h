#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/process/child.hpp>
#include <string>
#include <vector>

#include "process/captured_output.h"

namespace vesk {

// Where the child's standard output (and, with Capture, its standard error)
// goes: the daemon's own, /dev/null, or a pipe each whose read end the
// launch hands over.
enum class ChildOutput { Inherit, Discard, Capture };

// Launches `program` (a path; no PATH lookup) with `args` after it on its
// command line and this process's environment, and returns the child's owner,
// which kills it if it still runs when destroyed. The child starts with only
// descriptors 0-2 (standard output on /dev/null with Discard; standard
// output and error on pipes of their own with Capture, whose read ends are
// moved into `*captured`), default signal dispositions and an empty signal
// mask. A pipe that cannot be made raises process_error "pipe(2) failed".
//
// The launch shares this process's memory with the child until execve
// (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does), so its cost does
// not grow with the daemon's address space, and a failed execve is known
// when this returns: it raises boost::process::process_error ("execve
// failed: ..."), with the child already reaped.
boost::process::child launch_child(const boost::filesystem::path& program,
                                   const std::vector<std::string>& args, ChildOutput output,
                                   CapturedPipes* captured = nullptr);

}  // namespace vesk
