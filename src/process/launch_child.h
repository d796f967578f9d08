#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/process/child.hpp>
#include <string>
#include <vector>

namespace vesk {

enum class ChildOutput { Inherit, Discard };

// Launches `program` (a path; no PATH lookup) with `args` after it on its
// command line and this process's environment, and returns the child's owner,
// which kills it if it still runs when destroyed. The child starts with only
// descriptors 0-2 (standard output on /dev/null with Discard), default signal
// dispositions and an empty signal mask.
//
// The launch shares this process's memory with the child until execve
// (clone with CLONE_VM | CLONE_VFORK, as posix_spawn does), so its cost does
// not grow with the daemon's address space, and a failed execve is known
// when this returns: it raises boost::process::process_error ("execve
// failed: ..."), with the child already reaped.
boost::process::child launch_child(const boost::filesystem::path& program,
                                   const std::vector<std::string>& args, ChildOutput output);

}  // namespace vesk
