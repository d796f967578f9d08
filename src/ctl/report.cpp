#include "ctl/report.h"

#include <chrono>
#include <string>

#include "ctl/output.h"

namespace vesk::ctl {

namespace {

constexpr std::chrono::milliseconds kProgressDelay{1000};
constexpr std::chrono::milliseconds kProgressRedraw{200};

void report_human(const TargetOutcome& outcome, Grouping grouping, std::ostream& out,
                  std::ostream& err) {
  const bool done = outcome.result && outcome.result->verdict == Verdict::kDone;
  if (grouping == Grouping::kPerTarget) {
    // A target that failed or refused says so in its own section, which
    // would otherwise stand empty among the others.
    out << "==> " << outcome.target.label() << " <==\n";
    if (!outcome.result) {
      out << "orvctl: " << outcome.error << "\n";
    } else if (done) {
      out << outcome.result->text;
    } else {
      out << "orvctl: " << line_of(outcome.result->text);
      if (!outcome.result->explanation.empty()) {
        out << "orvctl: " << outcome.result->explanation << "\n";
      }
    }
    out << std::flush;
  } else if (!outcome.result) {
    err << "orvctl: " << outcome.error << std::endl;
  } else if (done) {
    out << outcome.result->text << std::flush;
  } else {
    // Alone, the daemon's refusal comes first as it came, as scripts expect
    // it; orvctl's own says whose it is, as its other messages do.
    err << (outcome.result->own_text ? "orvctl: " : "") << line_of(outcome.result->text);
    if (!outcome.result->explanation.empty()) {
      err << "orvctl: " << outcome.result->explanation << "\n";
    }
    err << std::flush;
  }
}

}  // namespace

// A refusal's text is the daemon's own, printed as it came; an empty one
// still deserves a line.
std::string line_of(const std::string& text) {
  if (!text.empty() && text.back() == '\n') return text;
  return text + "\n";
}

std::string summary_line(const std::vector<TargetOutcome>& outcomes) {
  std::size_t count[3] = {0, 0, 0};
  // The verdict is the index, so its values must be 0 for done, 1 for refused and 2 for failed,
  // matching the words below.
  for (const TargetOutcome& outcome : outcomes) ++count[static_cast<int>(outcome.verdict())];
  return "orvctl: " + std::to_string(outcomes.size()) + " daemons: " + std::to_string(count[0]) +
         " done, " + std::to_string(count[1]) + " refused, " + std::to_string(count[2]) +
         " unreachable\n";
}

nlohmann::json outcomes_json(const std::vector<TargetOutcome>& outcomes, Grouping grouping) {
  // A single target gives its bare value without the array. If it failed the value is null, which
  // finish() does not print.
  if (grouping == Grouping::kOneTarget && outcomes.size() == 1) {
    return outcomes[0].result ? outcomes[0].result->json : nlohmann::json();
  }
  nlohmann::json array = nlohmann::json::array();
  for (const TargetOutcome& outcome : outcomes) {
    array.push_back(outcome.result
                        ? daemon_result_json(outcome.target.label(), outcome.result->json)
                        : daemon_error_json(outcome.target.label(), outcome.error));
  }
  return array;
}

int report(const std::vector<TargetOutcome>& outcomes, OutputFormat format, Grouping grouping,
           std::ostream& out, std::ostream& err) {
  RunReport run(format, grouping, outcomes.size(), out, err);
  for (const TargetOutcome& outcome : outcomes) run.add(outcome);
  return run.finish(outcomes);
}

RunReport::RunReport(OutputFormat format, Grouping grouping, std::size_t total, std::ostream& out,
                     std::ostream& err, Progress progress)
    : format_(format), grouping_(grouping), total_(total), out_(out), err_(err) {
  if (progress == Progress::kHidden || total < 2) return;
  // Started last, once the members it uses are initialised.
  progress_thread_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // A short run finishes before anyone would read a progress line.
    progress_wakeup_.wait_for(lock, stop, kProgressDelay, [] { return false; });
    while (!stop.stop_requested()) {
      draw_progress_locked();
      // The predicate is constantly false, so the wait ends on the timeout or a stop request and a
      // spurious wake-up draws nothing early. The mutex is released while waiting, which lets
      // add() in.
      progress_wakeup_.wait_for(lock, stop, kProgressRedraw, [] { return false; });
    }
  });
}

RunReport::~RunReport() {
  // Covers a run that is abandoned before finish(); after finish() the thread is no longer
  // joinable and there is nothing left to erase.
  stop_progress();
}

void RunReport::add(const TargetOutcome& outcome) {
  const std::lock_guard lock(mutex_);
  ++done_;
  if (format_ == OutputFormat::kJson) return;
  erase_progress_locked();
  // A blank line separates sections, so the first one gets none before it.
  if (printed_section_ && grouping_ == Grouping::kPerTarget) out_ << '\n';
  printed_section_ = true;
  report_human(outcome, grouping_, out_, err_);
  out_ << std::flush;
}

int RunReport::finish(const std::vector<TargetOutcome>& outcomes) {
  // Must come first: the code below writes to the streams without holding the lock.
  stop_progress();
  if (format_ == OutputFormat::kJson) {
    const nlohmann::json document = outcomes_json(outcomes, grouping_);
    if (!document.is_null()) out_ << json_text(document, 2) << std::endl;
    // One failing target has no value to print; its reason goes to standard error.
    if (grouping_ == Grouping::kOneTarget && outcomes.size() == 1 && !outcomes[0].result) {
      err_ << "orvctl: " << outcomes[0].error << std::endl;
    }
  }
  // The summary goes to the error stream, which keeps standard output parseable in JSON form.
  if (grouping_ == Grouping::kPerTarget && outcomes.size() > 1) err_ << summary_line(outcomes);
  err_ << std::flush;
  return static_cast<int>(worst_verdict(outcomes));
}

bool RunReport::showing_progress() {
  const std::lock_guard lock(mutex_);
  return progress_width_ != 0;
}

void RunReport::draw_progress_locked() {
  const std::string line =
      "orvctl: " + std::to_string(done_) + "/" + std::to_string(total_) + " daemons done";
  // Erases with the old width, before the new one is stored below.
  erase_progress_locked();
  err_ << line << std::flush;
  progress_width_ = line.size();
}

void RunReport::erase_progress_locked() {
  if (progress_width_ == 0) return;
  // Blanks rather than an escape sequence: the line is plain text on any terminal.
  err_ << '\r' << std::string(progress_width_, ' ') << '\r' << std::flush;
  progress_width_ = 0;
}

void RunReport::stop_progress() {
  if (progress_thread_.joinable()) {
    progress_thread_.request_stop();
    // Joined before taking the lock, since the thread needs the mutex to leave its wait; holding
    // it here would deadlock.
    progress_thread_.join();
  }
  const std::lock_guard lock(mutex_);
  erase_progress_locked();
}

}  // namespace vesk::ctl
