#include "modules/tree_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vesk::content {

UniqueFd open_directory_below(int dir, std::string_view path, int flags) {
  const int open_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | flags;
  UniqueFd current(::openat(dir, ".", open_flags));
  std::size_t begin = 0;
  while (current && begin < path.size()) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string component(path.substr(begin, end - begin));
    current = UniqueFd(::openat(current.get(), component.c_str(), open_flags));
    begin = end + 1;
  }
  return current;
}

bool names_in(int dir, std::vector<std::string>& names) {
  const int listing = ::dup(dir);
  DIR* stream = listing < 0 ? nullptr : ::fdopendir(listing);
  if (stream == nullptr) {
    if (listing >= 0) ::close(listing);
    return false;
  }
  // The listing starts where an earlier one through the same open file left off.
  ::rewinddir(stream);
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(stream);
  return true;
}

namespace {

// Empties the open directory `fd`; true when it is empty afterwards.
bool empty_directory(int fd, int depth) {
  std::vector<std::string> names;
  if (!names_in(fd, names)) return false;
  bool emptied = true;
  for (const std::string& name : names) emptied = remove_tree_at(fd, name, depth) && emptied;
  return emptied;
}

}  // namespace

bool remove_tree_at(int dir, const std::string& name, int depth) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if ((errno != EISDIR && errno != EPERM) || depth > kMaxTreeDepth) return false;
  UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub && errno == EACCES) {
    // A directory of mode 0500, say: its owner may still open it up.
    ::fchmodat(dir, name.c_str(), 0700, AT_SYMLINK_NOFOLLOW);
    sub = UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!sub) return errno == ENOENT;
  struct stat info {};
  if (::fstat(sub.get(), &info) == 0 && (info.st_mode & 0700) != 0700) {
    ::fchmod(sub.get(), (info.st_mode & 07777) | 0700);
  }
  if (!empty_directory(sub.get(), depth + 1)) return false;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

Refused file_system_refusal(int error, const std::string& what) {
  if (error == ENOSPC || error == EDQUOT) {
    return Refused(Refused::Reason::kNoSpace,
                   "no space left on the device for the deploy (" + what + ")");
  }
  return Refused(Refused::Reason::kFailed, "cannot write " + what + ": " + std::strerror(error));
}

}  // namespace vesk::content
