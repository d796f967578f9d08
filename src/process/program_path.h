#pragma once

#include <boost/filesystem/path.hpp>
#include <string>

namespace vesk {

// The file to execute for `program`: a name holding a "/" is a path and used
// as it is; a bare name is looked up in the directories of PATH. An unknown
// bare name resolves to an empty path, which makes the launch fail with
// "execve failed" like any other program that cannot be run.
boost::filesystem::path resolve_program(const std::string& program);

}  // namespace vesk
