#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/orv_client.h"

namespace vesk::ctl {

// The shapes of `orvctl --json`, and the tables people read. The browser
// console answers its JSON requests with these same functions, so they are
// an API: keep them stable and extend them rather than change them.

// One started script, from the list_mods text ("PID COMMAND" entries
// separated by empty lines).
struct ListedScript {
  long long pid = 0;
  // The directory name of the run script ("" when the command text is not
  // "bash DIR/MODULE/_run.sh 1>/dev/null", or "... 1>[orvd] 2>[orvd]" for a
  // script whose output orvd keeps).
  std::string module;
  std::string command;
  bool operator==(const ListedScript&) const = default;
};

// One start-up process, from the get_list text ("PID\tSTATE\tCOMMAND" lines).
struct StartupProcess {
  long long pid = 0;
  std::string state;  // "Alive" or "Dead"
  std::string command;
  bool operator==(const StartupProcess&) const = default;
};

// Lines that do not start with a number are skipped.
std::vector<ListedScript> parse_list(const std::string& text);
std::vector<StartupProcess> parse_procs(const std::string& text);

// [{"pid": number, "module": string, "command": string}, ...]
nlohmann::json list_json(const std::string& text);
// [{"pid": number, "state": "Alive" | "Dead", "command": string}, ...]
nlohmann::json procs_json(const std::string& text);
// {"ok": true} for status 200 with body "OK" (the clear route reports its
// own failure with status 200, so only "OK" counts); otherwise
// {"ok": false, "status": number, "error": string}.
nlohmann::json answer_json(const client::OrvClient::Answer& answer);
bool answer_ok(const client::OrvClient::Answer& answer);
// {"ok": false, "status": status, "error": error}: a refusal orvctl decides
// on the daemon's behalf (kill of a pid the daemon does not list).
nlohmann::json refusal_json(int status, const std::string& error);
// Elements of the multi-target array.
nlohmann::json daemon_result_json(const std::string& daemon, nlohmann::json result);
nlohmann::json daemon_error_json(const std::string& daemon, const std::string& error);

// The JSON text of `value` (indented by `indent` spaces, one line for -1).
// Daemon texts are bytes, not necessarily UTF-8 (a path in another
// encoding): bytes that are not UTF-8 become U+FFFD, so that the text is
// always valid JSON and writing it never throws.
std::string json_text(const nlohmann::json& value, int indent = -1);

// Aligned tables with a header line, each line ending in "\n".
std::string list_table(const std::string& text);   // PID  MODULE  COMMAND
std::string procs_table(const std::string& text);  // PID  STATE  COMMAND
// Columns padded with spaces to the widest cell; the last column unpadded.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace vesk::ctl
