#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/sha256.h"

namespace vesk::content {

// What a module directory holds, summed up.
struct TreeSummary {
  Digest256 digest{};  // ContentDigest of every entry below the directory
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // in regular files
  std::uint64_t entries = 0;
};

// A module that holds more than this many entries is not summed up: reading
// it would hold up whoever asked for it.
constexpr std::uint64_t kMaxSurveyEntries = 100000;

// Reads the whole tree below the open directory `dir` (never through a
// symlink) and sums it up. Throws Refused: kTooLarge past kMaxSurveyEntries,
// kFailed when a part of it cannot be read.
TreeSummary summarize_tree(int dir);

// Summaries of module directories, kept while what the file system says of
// every entry (inode, size, mode, change and modification times) stays the
// same: a listing then costs a status query per entry rather than a read of
// every byte. A tree that changed within the last second is summed up anew
// each time, since two changes within one tick of the file system's clock
// look alike. Safe to use from several threads at once.
class SummaryCache {
 public:
  // The summary of the tree below `dir`, known as `key` (the module name).
  TreeSummary summarize(const std::string& key, int dir);
  void forget(const std::string& key);
  // Forgets every summary but those of `keys` (the modules there are now),
  // so that modules removed by other means are not kept for ever.
  void keep_only(const std::vector<std::string>& keys);

 private:
  struct Kept {
    Digest256 stamp;
    TreeSummary summary;
  };
  std::mutex mutex_;  // guards kept_
  std::map<std::string, Kept> kept_;
};

}  // namespace vesk::content
