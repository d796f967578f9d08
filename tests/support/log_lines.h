#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orv_test {

// The text split at line feeds; a final line feed does not add an empty line.
std::vector<std::string> output_lines(const std::string& text);

// The message of a logger line "YYYY-MM-DD HH:MM:SS.mmm [INFO] message";
// nothing when `line` is not such a line.
std::optional<std::string> info_message(const std::string& line);

// The messages of all logger lines of `text`, in order; other lines skipped.
std::vector<std::string> info_messages(const std::string& text);

}  // namespace orv_test
