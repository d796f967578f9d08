#pragma once

#include <sys/stat.h>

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
  std::uint64_t read = 0;  // bytes read to make this summary
};

// A module that holds more than this many entries is not summed up: reading
// it would hold up whoever asked for it.
constexpr std::uint64_t kMaxSurveyEntries = 100000;
// Nor one that holds more than this in files (a deploy puts 128 MiB there
// at most), nor is more than this read of one module to sum it up.
constexpr std::uint64_t kMaxSurveyBytes = std::uint64_t{512} << 20;

// Reads the whole tree below the open directory `dir` (never through a
// symlink) and sums it up. Throws Refused: kTooLarge past kMaxSurveyEntries
// or kMaxSurveyBytes, kFailed when a part of it cannot be read.
TreeSummary summarize_tree(int dir);

// A file's hash, kept while its device, inode, size and times stay the same.
struct KeptFile {
  struct stat info;
  Digest256 digest;
};
using FileHashes = std::map<std::string, KeptFile>;  // by path in the module

// Summaries of module directories, kept while what the file system says of
// every entry (inode, size, mode, change and modification times) stays the
// same: a listing then costs a status query per entry rather than a read of
// every byte; and where it changed, only the files that changed are read
// again (a log a script appends to, say). What changed within the last
// second is read anew each time, since two changes within one tick of the
// file system's clock look alike. Safe to use from several threads at once.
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
    bool whole = false;  // the summary holds while the stamp is the same
    Digest256 stamp;
    TreeSummary summary;
    FileHashes files;
  };
  std::mutex mutex_;  // guards kept_
  std::map<std::string, Kept> kept_;
};

}  // namespace vesk::content
