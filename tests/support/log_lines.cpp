/*
 * Splits captured output into lines and extracts the message of those that carry the [INFO]
 * prefix.
 */
#include "support/log_lines.h"

#include <regex>
#include <sstream>

namespace orv_test {

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> info_message(const std::string& line) {
  // Static, so the pattern is compiled once; the anchor rejects a prefix in the middle of a line.
  static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[INFO\] )");
  std::smatch match;
  if (!std::regex_search(line, match, prefix)) return std::nullopt;
  return match.suffix().str();
}

std::vector<std::string> info_messages(const std::string& text) {
  std::vector<std::string> messages;
  for (const auto& line : output_lines(text)) {
    // An empty message still counts, since the optional then holds an empty string.
    if (auto message = info_message(line)) messages.push_back(*message);
  }
  return messages;
}

}  // namespace orv_test
