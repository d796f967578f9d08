#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/deploy_records.h"
#include "modules/tree_digest.h"

namespace vesk::content {

// What the modules below the subsystem directory hold, for the listings and
// for deploys: each module's digest, files and bytes, and its last deploy.
// Whatever changes a module as a whole (a deploy, creating or deleting it)
// takes its lock, and so does reading it, so that a listing never sums up a
// module half replaced. Safe to use from several threads at once.
//
// Listings (all, facts) survey a module once for all who ask meanwhile, and
// serve what a survey found for `fresh_for` after it began: anyone may ask
// for a listing, and a module whose files keep changing (a log a script
// appends to) is read again at every survey, so a flood of listings would
// otherwise read it again for each, holding the module's lock and a request
// thread. What the daemon itself changes (a deploy, deleting a module) is
// seen at once; what changes by other means, up to `fresh_for` late.
class ModuleSurvey {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFreshFor{1000};

  // `records_dir`: where the last deploys are noted (the daemon's own).
  ModuleSurvey(std::string subsystem_path, std::string records_dir,
               std::chrono::milliseconds fresh_for = kFreshFor);

  std::string module_path(const std::string& name) const;
  std::unique_lock<std::mutex> lock(const std::string& name);

  // Under the module's lock. nullopt when there is no such entry; throws
  // Refused when it is not a directory or cannot be read.
  std::optional<TreeSummary> summary_of(const std::string& name);
  // The module's last deploy, when the module is the directory it made.
  std::optional<DeployRecord> record_of(const std::string& name);
  const DeployRecords& records() const { return records_; }
  // After a module was deleted or replaced: what was known of it goes.
  void forget(const std::string& name, bool with_record);

  struct Facts {
    std::string name;
    std::optional<TreeSummary> summary;  // none when it could not be read
    std::string problem;                 // why not
    std::optional<DeployRecord> deployed;
  };
  // Every module (a directory, or a link to one, below the subsystem
  // directory with a valid module name), by name.
  std::vector<Facts> all();
  // nullopt when there is no such module.
  std::optional<Facts> facts(const std::string& name);
  // A regular file at the top of the module, at most `max_bytes` of it.
  std::optional<std::string> top_file(const std::string& name, std::string_view file,
                                      std::size_t max_bytes, bool& truncated);

  // For tests: the surveys listings made, and the callers that wait for one
  // now; `hook` runs at the start of each such survey, under the module's lock.
  std::uint64_t surveys() const { return surveys_; }
  std::size_t waiting();
  void on_survey(std::function<void()> hook) { survey_hook_ = std::move(hook); }

 private:
  // A module's survey for listings: the one under way, and what the last found.
  struct Flight {
    bool running = false;
    std::uint64_t round = 0;  // surveys ended
    bool answered = false;    // whether the last one found something (threw not)
    std::optional<Facts> last;
    Clock::time_point began{};
  };
  // Surveys the module, under its lock.
  std::optional<Facts> survey(const std::string& name);

  const std::string sys_path_;
  const std::chrono::milliseconds fresh_for_;
  DeployRecords records_;
  SummaryCache summaries_;
  std::function<void()> survey_hook_;
  std::atomic<std::uint64_t> surveys_{0};
  // Taken under a module's lock, never the other way round.
  std::mutex flights_mutex_;  // guards flights_ and waiting_
  std::condition_variable flight_ended_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t waiting_ = 0;
  // Striped: a module's lock is one of these, by a hash of its name.
  std::array<std::mutex, 64> locks_;
};

}  // namespace vesk::content
