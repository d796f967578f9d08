#include "ctl/status_output.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <vector>

#include "ctl/output.h"
#include "ctl/restart_options.h"

namespace vesk::ctl {

namespace {

using Clock = std::chrono::system_clock;
using nlohmann::json;

// Each contains() has to come before its operator[]: on a const json, looking up a missing key is
// undefined behaviour, not null.
bool is_child(const json& child) {
  return child.is_object() && child.contains("pid") && child["pid"].is_number_integer() &&
         child.contains("command") && child["command"].is_string() && child.contains("state") &&
         child["state"].is_string() && child.contains("started") && child["started"].is_string();
}

// One malformed child refuses the whole array; an empty array passes, since a daemon may have
// started nothing.
bool is_children(const json& doc, const char* name) {
  if (!doc.contains(name) || !doc[name].is_array()) return false;
  return std::all_of(doc[name].begin(), doc[name].end(), is_child);
}

// The one test for "ended" here: a state other than "exited", even an unknown word, counts as
// running.
bool has_ended(const json& child) {
  return child.value("state", "") == "exited";
}

// A member that is a number, or null.
json number_or_null(const json& child, const char* name) {
  // json() is null. A number with a fraction is not an integer and so becomes null too.
  return child.contains(name) && child[name].is_number_integer() ? child[name] : json();
}

json string_or_null(const json& child, const char* name) {
  return child.contains(name) && child[name].is_string() ? child[name] : json();
}

// The daemon's clock when it answered, or ours when it did not say.
Clock::time_point daemon_now(const json& status) {
  const json& daemon = status["daemon"];
  // An absent or unreadable "now" falls through to the local clock, so callers always get a time;
  // ended_before_time refuses such a document instead.
  if (daemon.contains("now") && daemon["now"].is_string()) {
    if (auto now = parse_utc(daemon["now"].get<std::string>())) return *now;
  }
  return Clock::now();
}

// A running child is measured from its start, an ended one from its end. An ended child without a
// readable "ended" gives "-" and does not fall back to "started", which would show a run time as
// the time since the end.
std::string since_text(const json& child, Clock::time_point now) {
  const json mark = has_ended(child) ? string_or_null(child, "ended") : child["started"];
  if (!mark.is_string()) return "-";
  const auto time = parse_utc(mark.get<std::string>());
  if (!time) return "-";
  return short_duration(std::chrono::duration_cast<std::chrono::seconds>(now - *time));
}

// What the daemon keeps of a captured child's output, as it says it.
void add_output(json& entry, const json& child) {
  const auto output = child.find("output");
  if (output != child.end() && output->is_object()) entry["output"] = *output;
}

// Writes all four members whatever the child has, with null for what is absent, so that readers of
// the JSON find the same keys in each entry.
void add_times(json& entry, const json& child) {
  entry["exit_status"] = number_or_null(child, "exit_status");
  entry["signal"] = number_or_null(child, "signal");
  entry["started"] = child["started"];
  entry["ended"] = string_or_null(child, "ended");
}

json counts(const json& children) {
  const auto ended = std::count_if(children.begin(), children.end(), has_ended);
  // size() is unsigned, so it is cast before the subtraction to keep that signed. Five children of
  // which two have ended give running 3, exited 2.
  return {{"running", static_cast<long long>(children.size()) - ended}, {"exited", ended}};
}

std::string counts_text(const json& counted) {
  return std::to_string(counted["running"].get<long long>()) + " running, " +
         std::to_string(counted["exited"].get<long long>()) + " exited";
}

std::string member_text(const json& object, const char* name) {
  if (!object.contains(name)) return "-";
  const json& value = object[name];
  // dump() would leave the quotes on a string, so only other values, such as the numeric pid, go
  // through it.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The document's chains of restarts by id; none from a daemon without them.
std::map<long long, const json*> chains_by_id(const json& status) {
  std::map<long long, const json*> chains;
  const auto found = status.find("chains");
  if (found == status.end() || !found->is_array()) return chains;
  for (const json& chain : *found) {
    if (chain.is_object() && chain.contains("id") && chain["id"].is_number_integer()) {
      chains[chain["id"].get<long long>()] = &chain;
    }
  }
  return chains;
}

// The chain a task of the document belongs to, if any.
const json* chain_of(const json& child, const std::map<long long, const json*>& chains) {
  const auto id = child.find("chain");
  if (id == child.end() || !id->is_number_integer()) return nullptr;
  const auto found = chains.find(id->get<long long>());
  return found == chains.end() ? nullptr : found->second;
}

// Whether the child is its chain's latest, the one its state speaks of.
bool is_latest(const json& child, const json& chain) {
  const auto latest = chain.find("latest");
  return latest != chain.end() && latest->is_object() &&
         latest->value("pid", 0LL) == child["pid"] &&
         latest->value("started", std::string()) == child["started"];
}

// How long from the daemon's now until a time it wrote; nothing when unreadable.
std::optional<std::chrono::milliseconds> until(const json& time, Clock::time_point now) {
  if (!time.is_string()) return std::nullopt;
  const auto when = parse_utc(time.get<std::string>());
  if (!when) return std::nullopt;
  return std::max(std::chrono::milliseconds{0},
                  std::chrono::duration_cast<std::chrono::milliseconds>(*when - now));
}

// "250ms", "2.5s", "47s", "2m5s": how long until a chain's next start.
std::string wait_text(std::chrono::milliseconds left) {
  const long long ms = left.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms >= 60000 || (ms / 100) % 10 == 0) {
    return short_duration(std::chrono::duration_cast<std::chrono::seconds>(left));
  }
  return std::to_string(ms / 1000) + "." + std::to_string((ms / 100) % 10) + "s";
}

// "1 restart", "3 restarts".
std::string restarts_text(const json& chain) {
  const std::string count = member_text(chain, "restarts");
  return count + (count == "1" ? " restart" : " restarts");
}

// Whether the chain's latest restart could not even launch its script.
bool launch_failed(const json& chain) {
  const auto error = chain.find("error");
  return error != chain.end() && error->is_string() && !error->get<std::string>().empty();
}

std::string chain_cell(const json& child, const json& chain, Clock::time_point now) {
  const std::string id = std::to_string(chain.value("id", 0LL));
  if (!is_latest(child, chain)) return id;
  const std::string state = chain.value("state", "");
  const std::string failed = launch_failed(chain) ? " (launch failed)" : "";
  if (state == "waiting") {
    const auto left = until(chain.value("next_start", json()), now);
    return id + ": restart in " + (left ? wait_text(*left) : "?") + failed;
  }
  if (state == "running") return id + ": running, " + restarts_text(chain);
  if (state == "gave-up") return id + ": gave up" + failed;
  return id + ": " + state;
}

std::string last_exit_text(const json& chain) {
  // What the operator must mend is the launch, not the script's last exit.
  if (launch_failed(chain)) return "cannot launch: " + chain["error"].get<std::string>();
  const auto last = chain.find("last_exit");
  if (last == chain.end() || !last->is_object()) return "-";
  if (last->contains("signal")) return "killed by " + member_text(*last, "signal");
  return "exited " + member_text(*last, "exit_status");
}

std::string chains_table(const json& chains, Clock::time_point now) {
  std::vector<std::vector<std::string>> rows = {
      {"CHAIN", "MODULE", "STATE", "PID", "RESTARTS", "LAST", "NEXT", "POLICY"}};
  for (const json& chain : chains) {
    if (!chain.is_object()) continue;
    const std::string state = chain.value("state", "");
    std::string next = "-";
    if (state == "waiting") {
      const auto left = until(chain.value("next_start", json()), now);
      next = left ? "in " + wait_text(*left) : "?";
    }
    const json& pid = chain.value("pid", json());
    rows.push_back({member_text(chain, "id"), member_text(chain, "module"), state,
                    pid.is_number() ? pid.dump() : "-", member_text(chain, "restarts"),
                    last_exit_text(chain), next, policy_text(chain.value("policy", json()))});
  }
  return render_table(rows);
}

}  // namespace

std::optional<json> parse_status(const std::string& text) {
  // The false turns parse exceptions off: bad syntax comes back as a discarded value, which the
  // next line tests.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (!doc.contains("daemon") || !doc["daemon"].is_object()) return std::nullopt;
  if (!is_children(doc, "tasks") || !is_children(doc, "startup")) return std::nullopt;
  return doc;
}

// The signal is looked at first, so it wins over an exit status when a child has both. A state
// that is not "exited" is passed on as the daemon wrote it.
std::string state_text(const json& child) {
  if (!has_ended(child)) return child.value("state", "");
  if (child.contains("signal") && child["signal"].is_number_integer()) {
    return "killed by " + std::to_string(child["signal"].get<long long>());
  }
  if (child.contains("exit_status") && child["exit_status"].is_number_integer()) {
    return "exited " + std::to_string(child["exit_status"].get<long long>());
  }
  return "exited";
}

// Finds the largest unit that fits, then looks only at the next smaller one. 7500 seconds skip
// days, give 2h with 300 left, and 300 / 60 adds 5m: "2h5m". 86700 seconds give "1d", because the
// 300 left make no whole hour and minutes are not tried.
std::string short_duration(std::chrono::seconds duration) {
  struct Unit {
    long long seconds;
    char name;
  };
  static constexpr Unit kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  long long left = std::max<long long>(duration.count(), 0);
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    // The seconds row is exempt from the skip, so that zero still ends in "0s".
    if (left < kUnits[i].seconds && kUnits[i].seconds > 1) continue;
    std::string text = std::to_string(left / kUnits[i].seconds) + kUnits[i].name;
    left %= kUnits[i].seconds;
    if (i + 1 < std::size(kUnits) && left / kUnits[i + 1].seconds > 0) {
      text += std::to_string(left / kUnits[i + 1].seconds) + kUnits[i + 1].name;
    }
    return text;
  }
  return "0s";
}

std::optional<Clock::time_point> parse_utc(const std::string& text) {
  tm utc{};
  int used = 0;
  // %n stores how many characters were read but is not counted in the result, hence 6 and not 7.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &utc.tm_year, &utc.tm_mon,
                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &used) != 6) {
    return std::nullopt;
  }
  std::size_t at = static_cast<std::size_t>(used);
  long long milliseconds = 0;
  if (at < text.size() && text[at] == '.') {
    // The scale runs 100, 10, 1, then 0, so ".5" is 500 ms and digits after the third add nothing:
    // ".1239" is 123 ms.
    long long scale = 100;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, scale /= 10) {
      milliseconds += (text[at] - '0') * scale;
    }
  }
  // The "Z" must be the last character. The length is compared first, which also keeps text[at]
  // within the string.
  if (at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  // timegm reads the fields as UTC; mktime would apply the local time zone.
  const time_t seconds = timegm(&utc);
  return Clock::from_time_t(seconds) + std::chrono::milliseconds(milliseconds);
}

std::string utc_text(Clock::time_point time) {
  // floor and not a plain cast, which rounds towards zero: one millisecond before 1970 becomes
  // second -1 plus 999 ms, so the fraction never turns negative.
  const auto since_epoch = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch());
  const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const time_t seconds = static_cast<time_t>(whole.count());
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];  // room for any int in each field, as the compiler checks
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>((since_epoch - whole).count()));
  return text;
}

// Takes one number and its unit letter per round. next_unit only moves forward through kUnits,
// which enforces the order and forbids repeats: "1h30m" adds 3600 and 1800 to make 5400, while in
// "30m1h" the search for 'h' starts after 'm' and runs off the table.
std::optional<std::chrono::seconds> parse_duration(std::string_view text) {
  static constexpr std::pair<char, long long> kUnits[] = {
      {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  // A million days is far beyond any clock's past and far from overflowing.
  static constexpr long long kMaxSeconds = 1'000'000LL * 86400;
  // Without this the loop would not run and empty text would mean zero seconds.
  if (text.empty()) return std::nullopt;
  long long total = 0;
  std::size_t next_unit = 0;
  while (!text.empty()) {
    long long count = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    // from_chars accepts a minus sign, so that is refused here. A number with no unit after it is
    // refused too, which makes reading *end below valid.
    if (error != std::errc() || end == text.data() || text.front() == '-' ||
        end == text.data() + text.size()) {
      return std::nullopt;
    }
    const char unit = *end;
    while (next_unit < std::size(kUnits) && kUnits[next_unit].first != unit) ++next_unit;
    if (next_unit == std::size(kUnits)) return std::nullopt;
    // Divides the limit instead of multiplying the count, so the product on the next line cannot
    // overflow.
    if (count > kMaxSeconds / kUnits[next_unit].second) return std::nullopt;
    total += count * kUnits[next_unit].second;
    if (total > kMaxSeconds) return std::nullopt;
    ++next_unit;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  }
  return std::chrono::seconds(total);
}

// Goes through all the tasks without stopping at a match, since the system reuses pids and several
// entries may carry the same one.
TasksOfPid tasks_of_pid(const json& status, long long pid) {
  TasksOfPid found;
  for (const json& child : status["tasks"]) {
    if (child["pid"].get<long long>() != pid) continue;
    if (has_ended(child)) {
      found.ended_started.push_back(child["started"].get<std::string>());
    } else {
      found.running = true;
    }
  }
  return found;
}

std::optional<std::string> ended_before_time(const json& status, std::chrono::seconds age) {
  const json& daemon = status["daemon"];
  if (!daemon.contains("now") || !daemon["now"].is_string()) return std::nullopt;
  const auto now = parse_utc(daemon["now"].get<std::string>());
  if (!now) return std::nullopt;
  const Clock::time_point epoch{};
  // Compared in seconds: the clock's own unit (nanoseconds) would overflow
  // for ages of centuries.
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now->time_since_epoch());
  // An age that reaches back to 1970 or beyond gives the epoch itself. Only a smaller age is
  // subtracted, and that fits the clock's unit.
  return utc_text(since_epoch > age ? *now - age : epoch);
}

json list_json_of_status(const json& status) {
  const auto chains = chains_by_id(status);
  json array = json::array();
  for (const json& child : status["tasks"]) {
    json entry = {
        {"pid", child["pid"]},
        {"module",
         child.contains("module") && child["module"].is_string() ? child["module"] : json("")},
        {"command", child["command"]},
        {"state", has_ended(child) ? "exited" : "running"}};
    add_times(entry, child);
    add_output(entry, child);
    if (const json* chain = chain_of(child, chains)) {
      entry["chain"] = {{"id", (*chain)["id"]},
                        {"state", chain->value("state", "")},
                        {"latest", is_latest(child, *chain)},
                        {"restarts", chain->value("restarts", json())},
                        {"next_start", chain->value("next_start", json())}};
    }
    array.push_back(std::move(entry));
  }
  return array;
}

json procs_json_of_status(const json& status) {
  json array = json::array();
  for (const json& child : status["startup"]) {
    json entry = {{"pid", child["pid"]},
                  {"state", has_ended(child) ? "Dead" : "Alive"},
                  {"command", child["command"]}};
    add_times(entry, child);
    add_output(entry, child);
    array.push_back(std::move(entry));
  }
  return array;
}

std::string list_table_of_status(const json& status) {
  const Clock::time_point now = daemon_now(status);
  const auto chains = chains_by_id(status);
  // The CHAIN column only where a task has a chain: other tables stay as they were.
  const bool chained = std::any_of(status["tasks"].begin(), status["tasks"].end(),
                                   [&](const json& child) { return chain_of(child, chains); });
  std::vector<std::vector<std::string>> rows = {{"PID", "MODULE", "STATE", "SINCE", "COMMAND"}};
  if (chained) rows[0].insert(rows[0].begin() + 4, "CHAIN");
  for (const json& child : status["tasks"]) {
    const std::string module = child.value("module", "");
    rows.push_back({std::to_string(child["pid"].get<long long>()), module.empty() ? "-" : module,
                    state_text(child), since_text(child, now),
                    child["command"].get<std::string>()});
    if (!chained) continue;
    const json* chain = chain_of(child, chains);
    rows.back().insert(rows.back().begin() + 4, chain ? chain_cell(child, *chain, now) : "-");
  }
  return render_table(rows);
}

// Uses state_text, so a startup child that procs_json_of_status calls "Dead" reads here as, say,
// "exited 3".
std::string procs_table_of_status(const json& status) {
  const Clock::time_point now = daemon_now(status);
  std::vector<std::vector<std::string>> rows = {{"PID", "STATE", "SINCE", "COMMAND"}};
  for (const json& child : status["startup"]) {
    rows.push_back({std::to_string(child["pid"].get<long long>()), state_text(child),
                    since_text(child, now), child["command"].get<std::string>()});
  }
  return render_table(rows);
}

json status_json(const json& status) {
  json summary = status["daemon"];
  const json started = string_or_null(summary, "started");
  std::optional<Clock::time_point> since;
  if (started.is_string()) since = parse_utc(started.get<std::string>());
  summary["uptime_seconds"] =
      since ? json(std::chrono::duration_cast<std::chrono::seconds>(daemon_now(status) - *since)
                       .count())
            : json();
  summary["tasks"] = counts(status["tasks"]);
  summary["startup"] = counts(status["startup"]);
  if (status.contains("chains") && status["chains"].is_array())
    summary["chains"] = status["chains"];
  return summary;
}

std::string status_table(const json& status) {
  const json summary = status_json(status);
  const json& uptime = summary["uptime_seconds"];
  std::vector<std::vector<std::string>> rows = {
      {"version", member_text(summary, "version")},
      {"pid", member_text(summary, "pid")},
      {"started", member_text(summary, "started")},
      {"uptime",
       uptime.is_number() ? short_duration(std::chrono::seconds(uptime.get<long long>())) : "-"},
      {"address", member_text(summary, "address")},
      {"subsystem", member_text(summary, "subsystem")},
      {"scripts", counts_text(summary["tasks"])},
      {"startup", counts_text(summary["startup"])},
  };
  const json chains = summary.value("chains", json::array());
  if (chains.empty()) return render_table(rows);
  std::map<std::string, int> states;
  for (const json& chain : chains) ++states[chain.value("state", "")];
  std::string counted;
  for (const char* state : {"running", "waiting", "gave-up", "stopped", "done"}) {
    if (states[state] == 0) continue;
    if (!counted.empty()) counted += ", ";
    counted += std::to_string(states[state]) + " " +
               (std::string(state) == "gave-up" ? std::string("gave up") : state);
  }
  rows.push_back({"chains", counted});
  return render_table(rows) + "\n" + chains_table(chains, daemon_now(status));
}

}  // namespace vesk::ctl
