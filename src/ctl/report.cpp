#include "ctl/report.h"

#include "ctl/output.h"

namespace vesk::ctl {

namespace {

// A refusal's text is the daemon's own, printed as it came; an empty one
// still deserves a line.
std::string line_of(const std::string& text) {
  if (!text.empty() && text.back() == '\n') return text;
  return text + "\n";
}

void report_human(const TargetOutcome& outcome, Grouping grouping, std::ostream& out,
                  std::ostream& err) {
  if (grouping == Grouping::kPerTarget) {
    out << "==> " << outcome.target.label() << " <==\n" << std::flush;
  }
  if (!outcome.result) {
    err << "orvctl: " << outcome.error << std::endl;
  } else if (outcome.result->verdict == Verdict::kDone) {
    out << outcome.result->text << std::flush;
  } else if (grouping == Grouping::kPerTarget) {
    err << "orvctl: " << outcome.target.label() << ": " << line_of(outcome.result->text)
        << std::flush;
  } else {
    // Alone, the daemon's refusal is the whole message, as scripts expect it.
    err << line_of(outcome.result->text) << std::flush;
  }
}

}  // namespace

nlohmann::json outcomes_json(const std::vector<TargetOutcome>& outcomes, Grouping grouping) {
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
  if (format == OutputFormat::kJson) {
    const nlohmann::json document = outcomes_json(outcomes, grouping);
    if (!document.is_null()) out << json_text(document, 2) << std::endl;
    // One failing target has no value to print; its reason goes to standard error.
    if (grouping == Grouping::kOneTarget && outcomes.size() == 1 && !outcomes[0].result) {
      err << "orvctl: " << outcomes[0].error << std::endl;
    }
  } else {
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      if (i > 0 && grouping == Grouping::kPerTarget) out << '\n';
      report_human(outcomes[i], grouping, out, err);
    }
  }
  return static_cast<int>(worst_verdict(outcomes));
}

}  // namespace vesk::ctl
