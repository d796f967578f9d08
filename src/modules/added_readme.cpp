/*
 * Puts a README into a staged tree, either copied from the existing module directory or written as
 * a one-line heading. The copy is streamed: each piece is counted, held against the limit, hashed
 * and handed to the tree, so the returned size and digest describe the very bytes staged.
 */
#include "modules/added_readme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "modules/content_format.h"
#include "modules/tree_files.h"
#include "runtime/unique_fd.h"

namespace vesk::content {

namespace {

// Copies the README of the module directory `module_dir` into the new
// content, through a small buffer; false when it has none to keep.
bool copy_readme(StagedTree& tree, const std::string& module_dir, std::uint64_t max_bytes,
                 AddedReadme& added) {
  const UniqueFd dir(::open(module_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // O_NOFOLLOW makes the open fail on a symlink, and O_NONBLOCK keeps it from waiting on a FIFO
  // that has no writer.
  const UniqueFd fd(dir ? ::openat(dir.get(), std::string(kReadme).c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                        : -1);
  struct stat info {};
  // Returning false here, before begin_file(), leaves the tree untouched, so add_readme() can
  // still stage its own text under the same name.
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    throw Refused(Refused::Reason::kTooLarge,
                  "the README.md this deploy would keep makes the content larger than the " +
                      std::to_string(kMaxContentBytes >> 20) + " MiB orvd takes");
  }
  added.mode = deployed_mode(EntryType::kFile, info.st_mode);
  added.size = 0;
  tree.begin_file(std::string(kReadme), added.mode, 0);
  Sha256 hash;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw file_system_refusal(errno, "the README.md it keeps");
    if (got == 0) break;
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    added.size += piece.size();
    // The size from fstat() held only at that moment. A file that grows while it is read is caught
    // here, before the piece over the limit reaches the tree.
    if (added.size > max_bytes)
      throw Refused(Refused::Reason::kTooLarge, "the README.md it keeps grew");
    hash.update(piece);
    tree.file_data(piece);
  }
  tree.end_file();
  added.bytes = hash.finish();
  return true;
}

}  // namespace

AddedReadme add_readme(StagedTree& tree, const std::string& module, const std::string& module_dir,
                       bool replaces_one, std::uint64_t max_bytes, std::string& how) {
  AddedReadme added{};
  if (replaces_one && copy_readme(tree, module_dir, max_bytes, added)) {
    how = "kept";
    return added;
  }
  const std::string text = "# " + module + "\n";
  // For a module named web the text is "# web" and a line feed, 6 bytes.
  added = {0644, text.size(), Sha256::of(text)};
  tree.add_file(std::string(kReadme), added.mode, text);
  how = "written";
  return added;
}

}  // namespace vesk::content
