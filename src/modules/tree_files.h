#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "modules/content_format.h"
#include "runtime/unique_fd.h"

namespace vesk::content {

// Opens the directory `path` (relative, components joined by '/') below the
// directory `dir`, one component at a time and never through a symlink: an
// invalid descriptor when it is not there, or not a directory all the way.
UniqueFd open_directory_below(int dir, std::string_view path, int flags = 0);

// The names in the open directory `dir`, "." and ".." left out; false when
// it cannot be read (errno tells why).
bool names_in(int dir, std::vector<std::string>& names);

// How deep a tree the daemon walks (its walks recurse): a deployed path of
// 1,024 bytes holds at most 512 directories.
constexpr int kMaxTreeDepth = 1024;

// Removes `name` below the directory `dir` with everything in it, never
// following a symlink; a directory whose mode keeps its owner out is opened
// up first. True when nothing of it is left (or nothing was there); what is
// nested deeper than kMaxTreeDepth stays.
bool remove_tree_at(int dir, const std::string& name, int depth = 0);

// A Refused for a failed system call on `what`: kNoSpace for a full disk or
// quota, kFailed otherwise; `error` is the errno.
Refused file_system_refusal(int error, const std::string& what);

}  // namespace vesk::content
