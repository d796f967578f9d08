#pragma once

#include <string>
#include <vector>

namespace vesk::ssh {

// Splits a command line into words the way a POSIX shell does for a plain
// command, without running anything: blanks separate words; single quotes
// keep everything up to the next single quote; double quotes keep everything
// but let a backslash escape '"', '\\', '$' and '`'; outside quotes a
// backslash keeps the next character and a backslash-newline vanishes. No
// expansion of any kind. Used for ORVCTL_SSH_COMMAND, as git splits
// GIT_SSH_COMMAND. Throws std::invalid_argument on an unterminated quote or
// a trailing backslash.
std::vector<std::string> split_shell_words(const std::string& text);

}  // namespace vesk::ssh
