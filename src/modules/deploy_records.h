#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "crypto/sha256.h"

namespace vesk::content {

// Which directory a path names: a directory made anew may get a freed inode
// number again, but not its birth time too.
struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t birth_ns = 0;  // 0 where the file system does not keep it
  bool operator==(const DirectoryIdentity&) const = default;
};
// The directory at `path` itself, never what a link there points to; nullopt
// for anything else.
std::optional<DirectoryIdentity> identity_of(const std::string& path);

// What the daemon notes of a module's last deploy. Kept beside the modules,
// in the daemon's own store, one file per module, and believed only while
// the module is the directory that deploy made: a module deleted and made
// again by other means has no deploy.
struct DeployRecord {
  std::string module;
  DirectoryIdentity directory;
  std::int64_t deployed_ms = 0;  // since the Unix epoch
  Digest256 digest{};            // of the module right after the deploy
  Digest256 content{};           // of the content the deploy sent
  std::string by;                // who sent it, as the log names callers
};

// The records below the directory `dir` (the store's, which it owns).
class DeployRecords {
 public:
  explicit DeployRecords(std::string dir) : dir_(std::move(dir)) {}

  // Replaces the module's record at once (a new file renamed over the old).
  // Throws Refused (kNoSpace, kFailed).
  void write(const DeployRecord& record) const;
  // The module's record, if it has one that can be read.
  std::optional<DeployRecord> read(const std::string& module) const;
  void remove(const std::string& module) const;

 private:
  std::string path_of(const std::string& module) const;

  std::string dir_;
};

}  // namespace vesk::content
