#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modules/content_reader.h"
#include "runtime/unique_fd.h"

namespace vesk::content {

// Writes the entries of a content stream below a directory of its own (the
// new content, before it becomes the module): each file created anew, never
// through a symlink, with its deployed mode whatever the umask, owned by the
// daemon's user. A file's descriptor stays open between the chunks that
// carry its bytes. Failures are Refused: kInvalid for an entry whose parent
// is not a directory of the content, kNoSpace or kFailed from the file system.
class StagedTree : public ContentSink {
 public:
  // `root`: an empty directory that only this object writes.
  explicit StagedTree(UniqueFd root);

  void directory(const std::string& path, std::uint16_t mode) override;
  void begin_file(const std::string& path, std::uint16_t mode, std::uint64_t size) override;
  void file_data(std::string_view bytes) override;
  void end_file() override;

  // Adds a file at the top that the stream did not hold (a README).
  void add_file(const std::string& name, std::uint16_t mode, std::string_view bytes);
  int root() const { return root_.get(); }

 private:
  // The directory that holds `path`, and the last component of it.
  int parent_of(const std::string& path, std::string& leaf);

  UniqueFd root_;
  // The last parent looked up: the entries of one directory mostly follow
  // one another.
  std::string parent_path_;
  UniqueFd parent_;
  UniqueFd file_;
  std::string file_path_;
};

}  // namespace vesk::content
