#pragma once

#include <cstdint>
#include <string>

#include "crypto/sha256.h"
#include "modules/staged_tree.h"

namespace vesk::content {

// The README a deploy adds to a content that holds none.
struct AddedReadme {
  std::uint16_t mode;
  std::uint64_t size;
  Digest256 bytes;  // SHA-256 of them
};

// Adds the README of the module directory `module_dir` to the new content,
// copied through a small buffer, when `replaces_one` and it has one; else a
// new "# MODULE" as a new module gets. `how` says which: "kept" or
// "written". At most `max_bytes` are kept (Refused kTooLarge beyond).
AddedReadme add_readme(StagedTree& tree, const std::string& module, const std::string& module_dir,
                       bool replaces_one, std::uint64_t max_bytes, std::string& how);

}  // namespace vesk::content
