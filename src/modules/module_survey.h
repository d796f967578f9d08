#pragma once

#include <array>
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
class ModuleSurvey {
 public:
  // `records_dir`: where the last deploys are noted (the daemon's own).
  ModuleSurvey(std::string subsystem_path, std::string records_dir);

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

 private:
  const std::string sys_path_;
  DeployRecords records_;
  SummaryCache summaries_;
  // Striped: a module's lock is one of these, by a hash of its name.
  std::array<std::mutex, 64> locks_;
};

}  // namespace vesk::content
