/*
 * Lays out a content stream as directories and files below one root descriptor. A directory must
 * come before its entries, and each file is a begin_file, any number of file_data calls and an
 * end_file, which share the one open descriptor in file_. An entry that already exists is refused,
 * not overwritten.
 */
#include "modules/staged_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "modules/tree_files.h"
#include "runtime/write_all.h"

namespace vesk::content {

StagedTree::StagedTree(UniqueFd root) : root_(std::move(root)) {}

// The descriptor returned stays owned by this object and holds until a call with another parent
// replaces it. For "a/b/c" the parent is "a/b" and the leaf "c"; a following "a/b/d" reuses the
// open parent.
int StagedTree::parent_of(const std::string& path, std::string& leaf) {
  const std::size_t slash = path.rfind('/');
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos) return root_.get();
  const std::string parent = path.substr(0, slash);
  if (!parent_ || parent != parent_path_) {
    parent_ = open_directory_below(root_.get(), parent, O_PATH);
    parent_path_ = parent;
    if (!parent_) {
      parent_path_.clear();
      throw Refused(Refused::Reason::kInvalid,
                    "refused " + quoted(path) +
                        ": its directory does not come as a directory before it in the content");
    }
  }
  return parent_.get();
}

void StagedTree::directory(const std::string& path, std::uint16_t mode) {
  std::string leaf;
  const int parent = parent_of(path, leaf);
  if (::mkdirat(parent, leaf.c_str(), 0700) != 0) throw file_system_refusal(errno, quoted(path));
  // Set on the new directory itself, so that the umask cannot narrow it.
  UniqueFd made(::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made || ::fchmod(made.get(), mode) != 0) throw file_system_refusal(errno, quoted(path));
}

void StagedTree::begin_file(const std::string& path, std::uint16_t mode, std::uint64_t) {
  std::string leaf;
  const int parent = parent_of(path, leaf);
  // A deployed mode without write permission, such as 0444, does not stop file_data: the
  // descriptor was opened for writing before fchmod.
  file_ = UniqueFd(
      ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file_ || ::fchmod(file_.get(), mode) != 0) throw file_system_refusal(errno, quoted(path));
  file_path_ = path;
}

void StagedTree::file_data(std::string_view bytes) {
  if (!write_all(file_.get(), bytes)) throw file_system_refusal(errno, quoted(file_path_));
}

void StagedTree::end_file() {
  // A close can be the first to report that the data found no room.
  const int fd = file_.release();
  if (::close(fd) != 0) throw file_system_refusal(errno, quoted(file_path_));
}

void StagedTree::add_file(const std::string& name, std::uint16_t mode, std::string_view bytes) {
  begin_file(name, mode, bytes.size());
  file_data(bytes);
  end_file();
}

}  // namespace vesk::content
