#include "ctl/output.h"

#include <algorithm>
#include <charconv>
#include <sstream>

namespace vesk::ctl {

namespace {

constexpr std::string_view kRunScriptPrefix = "bash ";
// A script whose output is discarded, and one whose output orvd keeps.
constexpr std::string_view kRunScriptSuffixes[] = {" 1>/dev/null", " 1>[orvd] 2>[orvd]"};
constexpr std::string_view kRunScriptName = "/_run.sh";

// Reads a leading decimal pid; false when the text does not start with one.
bool read_pid(std::string_view text, long long& pid, std::size_t& used) {
  // from_chars skips no leading blanks and reports a number too large for long long as an error,
  // so such lines are rejected. For "12 bash" it gives pid 12 and used 2.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc()) return false;
  used = static_cast<std::size_t>(end - text.data());
  return true;
}

std::string module_of(std::string_view command) {
  if (!command.starts_with(kRunScriptPrefix)) return "";
  std::string_view path = command.substr(kRunScriptPrefix.size());
  const auto suffix = std::find_if(std::begin(kRunScriptSuffixes), std::end(kRunScriptSuffixes),
                                   [&](std::string_view s) { return path.ends_with(s); });
  if (suffix == std::end(kRunScriptSuffixes)) return "";
  path.remove_suffix(suffix->size());
  if (!path.ends_with(kRunScriptName)) return "";
  path.remove_suffix(kRunScriptName.size());
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::vector<ListedScript> parse_list(const std::string& text) {
  std::vector<ListedScript> scripts;
  for (const std::string& line : lines_of(text)) {
    ListedScript script;
    std::size_t used = 0;
    // This also drops the empty lines between entries.
    if (!read_pid(line, script.pid, used)) continue;
    // Skips the one separator after the pid. The min covers a line that is just "12": used + 1 is
    // 3, past the size of 2, and substr would throw there; starting at 2 gives an empty command.
    script.command = line.substr(std::min(used + 1, line.size()));
    script.module = module_of(script.command);
    scripts.push_back(std::move(script));
  }
  return scripts;
}

std::vector<StartupProcess> parse_procs(const std::string& text) {
  std::vector<StartupProcess> processes;
  for (const std::string& line : lines_of(text)) {
    StartupProcess process;
    std::size_t used = 0;
    // The tab must follow the pid directly. The size test comes first because it guards the index.
    if (!read_pid(line, process.pid, used) || used >= line.size() || line[used] != '\t') continue;
    const auto tab = line.find('\t', used + 1);
    // In "7\tAlive\tsh" used is 1 and the second tab is at 7, so 5 characters from index 2 give
    // "Alive". Without a second tab the state takes the rest of the line and the command stays
    // empty.
    process.state = line.substr(used + 1, tab == std::string::npos ? tab : tab - used - 1);
    if (tab != std::string::npos) process.command = line.substr(tab + 1);
    processes.push_back(std::move(process));
  }
  return processes;
}

nlohmann::json list_json(const std::string& text) {
  // Starts as an explicit array so that a text with no entries gives [] and not null.
  nlohmann::json array = nlohmann::json::array();
  for (const ListedScript& s : parse_list(text)) {
    array.push_back({{"pid", s.pid}, {"module", s.module}, {"command", s.command}});
  }
  return array;
}

nlohmann::json procs_json(const std::string& text) {
  nlohmann::json array = nlohmann::json::array();
  for (const StartupProcess& p : parse_procs(text)) {
    array.push_back({{"pid", p.pid}, {"state", p.state}, {"command", p.command}});
  }
  return array;
}

bool answer_ok(const client::OrvClient::Answer& answer) {
  return answer.status == 200 && answer.body == "OK";
}

nlohmann::json answer_json(const client::OrvClient::Answer& answer) {
  if (answer_ok(answer)) return {{"ok", true}};
  return refusal_json(answer.status, answer.body);
}

nlohmann::json refusal_json(int status, const std::string& error) {
  return {{"ok", false}, {"status", status}, {"error", error}};
}

nlohmann::json daemon_result_json(const std::string& daemon, nlohmann::json result) {
  return {{"daemon", daemon}, {"result", std::move(result)}};
}

nlohmann::json daemon_error_json(const std::string& daemon, const std::string& error) {
  return {{"daemon", daemon}, {"error", error}};
}

std::string json_text(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string render_table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    // Widths count bytes, so a cell with multi-byte characters takes more padding room than it
    // shows on screen.
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      // The 2 is the gap between columns: in a column 5 wide, "12" is followed by 5 spaces. A
      // row's last cell gets none, so lines carry no padding at the end.
      if (i + 1 < row.size()) out += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += '\n';
  }
  return out;
}

std::string list_table(const std::string& text) {
  std::vector<std::vector<std::string>> rows = {{"PID", "MODULE", "COMMAND"}};
  for (const ListedScript& s : parse_list(text)) {
    // The dash keeps the column filled when the command has no recognised module.
    rows.push_back({std::to_string(s.pid), s.module.empty() ? "-" : s.module, s.command});
  }
  return render_table(rows);
}

std::string procs_table(const std::string& text) {
  std::vector<std::vector<std::string>> rows = {{"PID", "STATE", "COMMAND"}};
  for (const StartupProcess& p : parse_procs(text)) {
    rows.push_back({std::to_string(p.pid), p.state, p.command});
  }
  return render_table(rows);
}

}  // namespace vesk::ctl
