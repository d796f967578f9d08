#include "metrics/daemon_metrics.h"

#include <array>
#include <exception>
#include <map>

#include "ctl/commands.h"
#include "ctl/status_output.h"

namespace vesk::metrics {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

enum State { kRunning, kExited, kKilled, kStates };
constexpr std::array<const char*, kStates> kStateNames = {"running", "exited", "killed"};

// A document's text member, whatever else a daemon may have sent there.
std::string text_or_empty(const json& object, const char* member) {
  const auto value = object.find(member);
  return value != object.end() && value->is_string() ? value->get<std::string>() : std::string();
}

State state_of(const json& child) {
  if (text_or_empty(child, "state") == "running") return kRunning;
  const auto signal = child.find("signal");
  return signal != child.end() && signal->is_number() ? kKilled : kExited;
}

// Seconds since the Unix epoch, to the millisecond the daemon writes.
std::optional<double> epoch_seconds(const json& child, const char* member) {
  const auto time = child.find(member);
  if (time == child.end() || !time->is_string()) return std::nullopt;
  const auto parsed = ctl::parse_utc(time->get<std::string>());
  if (!parsed) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch());
  return static_cast<double>(ms.count()) / 1000.0;
}

double number_or(const json& child, const char* member, double fallback) {
  const auto value = child.find(member);
  return value != child.end() && value->is_number() ? value->get<double>() : fallback;
}

// The outcomes a daemon counts, in the order of the document's "ends".
constexpr std::array<const char*, 4> kOutcomes = {"exit_zero", "exit_nonzero", "signal",
                                                  "operator_kill"};

struct ModuleFacts {
  std::array<int, kStates> scripts{};
  std::optional<double> last_start;
  std::optional<double> oldest_running_start;
  // Of the script that ended last.
  std::optional<double> last_end;
  double last_exit_status = 0;
  double last_signal = 0;
  // What the daemon counted since it started, when it counts.
  bool counted = false;
  double starts = 0;
  std::array<double, kOutcomes.size()> ends{};
};

void add_script(ModuleFacts& facts, const json& child) {
  const State state = state_of(child);
  ++facts.scripts[state];
  const std::optional<double> started = epoch_seconds(child, "started");
  if (started && (!facts.last_start || *started > *facts.last_start)) facts.last_start = started;
  if (state == kRunning) {
    if (started && (!facts.oldest_running_start || *started < *facts.oldest_running_start)) {
      facts.oldest_running_start = started;
    }
    return;
  }
  // Equal end times: the later entry, which the daemon started later.
  const std::optional<double> ended = epoch_seconds(child, "ended");
  if (!ended || (facts.last_end && *ended < *facts.last_end)) return;
  facts.last_end = ended;
  facts.last_signal = state == kKilled ? number_or(child, "signal", 0) : 0;
  facts.last_exit_status = state == kKilled ? -1 : number_or(child, "exit_status", 0);
}

// The daemon's own counts outlive the scripts it lists, which forget and
// prune take away: where it has them, the last end and start are theirs.
void add_counts(ModuleFacts& facts, const json& count) {
  facts.counted = true;
  facts.starts += number_or(count, "starts", 0);
  const auto ends = count.find("ends");
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (ends != count.end() && ends->is_object())
      facts.ends[i] += number_or(*ends, kOutcomes[i], 0);
  }
  const std::optional<double> started = epoch_seconds(count, "last_started");
  if (started && (!facts.last_start || *started > *facts.last_start)) facts.last_start = started;
  const auto last = count.find("last_end");
  if (last == count.end() || !last->is_object()) return;
  const std::optional<double> ended = epoch_seconds(*last, "ended");
  if (!ended || (facts.last_end && *ended < *facts.last_end)) return;
  const bool signalled = last->contains("signal");
  facts.last_end = ended;
  facts.last_signal = signalled ? number_or(*last, "signal", 0) : 0;
  facts.last_exit_status = signalled ? -1 : number_or(*last, "exit_status", 0);
}

using Labels = std::vector<std::pair<std::string, std::string>>;

Family family(const char* name, const char* help, const char* type = "gauge") {
  return Family{name, help, type, {}};
}

void add(Family& to, Labels labels, double value) {
  to.samples.push_back(Sample{std::move(labels), value});
}

// The daemon's "output" section, when it keeps scripts' output.
void add_output(const json& status, const std::string& daemon, Family& bytes, Family& dropped,
                Family& held, Family& budget, Family& journal_lost) {
  const auto output = status.find("output");
  if (output == status.end() || !output->is_object()) return;
  add(held, {{"daemon", daemon}}, number_or(*output, "held_bytes", 0));
  add(budget, {{"daemon", daemon}}, number_or(*output, "budget_bytes", 0));
  // Only where the daemon's output goes to the journal.
  if (output->contains("journal_lost_lines")) {
    add(journal_lost, {{"daemon", daemon}}, number_or(*output, "journal_lost_lines", 0));
  }
  const auto modules = output->find("modules");
  if (modules == output->end() || !modules->is_object()) return;
  for (const auto& [module, sums] : modules->items()) {
    if (!sums.is_object()) continue;
    const Labels labels{{"daemon", daemon}, {"module", module}};
    add(bytes, labels, number_or(sums, "bytes", 0));
    add(dropped, labels, number_or(sums, "dropped", 0));
  }
}

// The chains of restarts: those the daemon lists, by module and state, and
// its lifetime counts of restarts and of chains that gave up.
void add_chains(const json& status, const std::string& daemon, Family& chains, Family& restarts,
                Family& gave_up) {
  static constexpr const char* kChainStates[] = {"running", "waiting", "gave-up"};
  std::map<std::string, std::map<std::string, int>> by_module;
  const auto listed = status.find("chains");
  if (listed == status.end() || !listed->is_array()) return;
  for (const json& chain : *listed) {
    if (!chain.is_object()) continue;
    auto& states = by_module[text_or_empty(chain, "module")];
    ++states[text_or_empty(chain, "state")];
  }
  const auto counters = status.find("chain_counters");
  if (counters != status.end() && counters->is_object()) {
    for (const auto& [module, counts] : counters->items()) {
      if (!counts.is_object()) continue;
      // Every module that ever had a chain: a gauge of 0 is how an alert ends.
      by_module[module];
      const Labels labels{{"daemon", daemon}, {"module", module}};
      add(restarts, labels, number_or(counts, "restarts", 0));
      add(gave_up, labels, number_or(counts, "gave_up", 0));
    }
  }
  for (auto& [module, states] : by_module) {
    for (const char* state : kChainStates) {
      add(chains, {{"daemon", daemon}, {"module", module}, {"state", state}}, states[state]);
    }
  }
}

}  // namespace

DaemonReading read_daemon(ctl::DaemonSession& session) {
  DaemonReading reading;
  reading.daemon = session.target().label();
  reading.status = ctl::local_status_document(session);
  if (!reading.status) {
    session.ensure_handshake();
    reading.status = ctl::status_document(session);
  }
  reading.up = true;
  return reading;
}

std::unique_ptr<ctl::DaemonSession> reading_session(const ctl::Target& target,
                                                    const ctl::SessionSettings& settings) {
  return std::make_unique<ctl::DaemonSession>(target, settings,
                                              ctl::DaemonSession::Handshake::kWhenNeeded);
}

DaemonReading read_target(const ctl::Target& target, const ctl::SessionSettings& settings) {
  const Clock::time_point began = Clock::now();
  try {
    DaemonReading reading = read_daemon(*reading_session(target, settings));
    reading.took = Clock::now() - began;
    return reading;
  } catch (const std::exception& e) {
    return down_reading(target.label(), e.what(), Clock::now() - began);
  }
}

DaemonReading down_reading(std::string daemon, std::string error,
                           std::chrono::duration<double> took) {
  DaemonReading reading;
  reading.daemon = std::move(daemon);
  reading.error = std::move(error);
  reading.took = took;
  return reading;
}

std::vector<Family> families_of(const std::vector<DaemonReading>& readings) {
  Family up = family("orvd_up", "Whether the daemon answered with its status (1) or not (0).");
  Family build = family("orvd_build_info", "The daemon's version, in the version label; always 1.");
  Family start = family("orvd_start_time_seconds",
                        "When the daemon started, in seconds since the Unix epoch.");
  Family scripts = family("orvd_scripts", "The started scripts the daemon keeps, by state.");
  Family startup = family("orvd_startup_processes", "The start-up processes, by state.");
  Family took = family("orvd_scrape_duration_seconds",
                       "How long reading the daemon took, connecting included.");
  Family module_scripts =
      family("orvd_module_scripts", "The module's started scripts the daemon keeps, by state.");
  Family last_exit = family("orvd_module_last_exit_status",
                            "The exit status of the module's script that ended last, by "
                            "itself or by a signal from elsewhere than the kill route, listed "
                            "or forgotten; -1 when a signal ended it.");
  Family last_signal = family("orvd_module_last_signal",
                              "The signal that ended the module's script that ended last; 0 "
                              "when it exited.");
  Family last_end = family("orvd_module_last_end_time_seconds",
                           "When the module's script that ended last ended, in seconds since "
                           "the Unix epoch.");
  Family last_start = family("orvd_module_last_start_time_seconds",
                             "When the module's latest script started, in seconds since the "
                             "Unix epoch.");
  Family oldest = family("orvd_module_oldest_running_start_time_seconds",
                         "When the module's longest-running script started, in seconds since "
                         "the Unix epoch.");
  Family starts_total =
      family("orvd_module_starts_total",
             "The module's scripts the daemon started since it started itself.", "counter");
  Family ends_total = family("orvd_module_ends_total",
                             "The module's scripts that ended since the daemon started, by "
                             "outcome: exit_zero, exit_nonzero, signal (from anywhere but the "
                             "kill route), operator_kill (the kill route).",
                             "counter");
  Family output_bytes = family("orvd_module_output_bytes_total",
                               "Bytes the module's scripts wrote on standard output and error "
                               "while orvd kept them, since the daemon started.",
                               "counter");
  Family output_dropped = family("orvd_module_output_dropped_bytes_total",
                                 "Of those, the bytes orvd dropped to stay within a script's "
                                 "ring or its budget for all scripts.",
                                 "counter");
  Family output_held = family("orvd_output_held_bytes",
                              "Memory the kept output of all scripts takes, within "
                              "orvd_output_budget_bytes.");
  Family output_budget = family("orvd_output_budget_bytes",
                                "The most memory the kept output of all scripts may take.");
  Family journal_lost = family("orvd_journal_lost_lines_total",
                               "Lines of kept scripts that the journal fell too far behind to "
                               "take, since the daemon started; only where its output goes to "
                               "the journal.",
                               "counter");
  Family chains = family("orvd_module_chains",
                         "The module's chains of restarts the daemon lists, by state: running, "
                         "waiting to restart, or gave-up (the start limit was reached).");
  Family restarts = family("orvd_module_restarts_total",
                           "Restarts of the module's scripts by their chains, since the daemon "
                           "started.",
                           "counter");
  Family gave_up = family("orvd_module_chains_gave_up_total",
                          "The module's chains of restarts that gave up at their start limit, "
                          "since the daemon started.",
                          "counter");

  for (const DaemonReading& reading : readings) {
    const std::string& daemon = reading.daemon;
    add(up, {{"daemon", daemon}}, reading.up ? 1 : 0);
    add(took, {{"daemon", daemon}}, reading.took.count());
    if (!reading.up || !reading.status) continue;
    const json& status = *reading.status;
    const json& facts = status.at("daemon");
    add(build, {{"daemon", daemon}, {"version", text_or_empty(facts, "version")}}, 1);
    if (const auto started = epoch_seconds(facts, "started")) {
      add(start, {{"daemon", daemon}}, *started);
    }

    std::array<int, kStates> task_counts{};
    std::map<std::string, ModuleFacts> modules;
    for (const json& task : status.at("tasks")) {
      ++task_counts[state_of(task)];
      add_script(modules[text_or_empty(task, "module")], task);
    }
    if (const auto counted = status.find("counters");
        counted != status.end() && counted->is_array()) {
      // After the tasks: the counts' last end is the last, listed or not.
      for (const json& count : *counted) {
        if (count.is_object()) add_counts(modules[text_or_empty(count, "module")], count);
      }
    }
    std::array<int, kStates> startup_counts{};
    for (const json& child : status.at("startup")) ++startup_counts[state_of(child)];
    for (int s = 0; s < kStates; ++s) {
      add(scripts, {{"daemon", daemon}, {"state", kStateNames[s]}}, task_counts[s]);
      add(startup, {{"daemon", daemon}, {"state", kStateNames[s]}}, startup_counts[s]);
    }

    for (const auto& [module, m] : modules) {
      const Labels labels{{"daemon", daemon}, {"module", module}};
      for (int s = 0; s < kStates; ++s) {
        add(module_scripts, {{"daemon", daemon}, {"module", module}, {"state", kStateNames[s]}},
            m.scripts[s]);
      }
      if (m.last_end) {
        add(last_exit, labels, m.last_exit_status);
        add(last_signal, labels, m.last_signal);
        add(last_end, labels, *m.last_end);
      }
      if (m.last_start) add(last_start, labels, *m.last_start);
      if (m.oldest_running_start) add(oldest, labels, *m.oldest_running_start);
      if (!m.counted) continue;
      add(starts_total, labels, m.starts);
      for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
        add(ends_total, {{"daemon", daemon}, {"module", module}, {"outcome", kOutcomes[i]}},
            m.ends[i]);
      }
    }
    add_output(status, daemon, output_bytes, output_dropped, output_held, output_budget,
               journal_lost);
    add_chains(status, daemon, chains, restarts, gave_up);
  }
  return {up,           build,         start,          scripts,
          startup,      took,          module_scripts, last_exit,
          last_signal,  last_end,      last_start,     oldest,
          starts_total, ends_total,    output_bytes,   output_dropped,
          output_held,  output_budget, journal_lost,   chains,
          restarts,     gave_up};
}

std::string metrics_text(const std::vector<DaemonReading>& readings) {
  return exposition(families_of(readings));
}

}  // namespace vesk::metrics
