#include "crypto/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A link is replaced where it points, as writing through it used to do; the
// link itself stays. Anything but a regular file (a directory, a device such
// as /dev/full) must not be swapped for a file, so it counts as unwritable.
bool replaceable_target(const std::string& path, std::string& target) {
  std::error_code error;
  fs::path resolved(path);
  if (fs::is_symlink(fs::symlink_status(resolved, error))) {
    resolved = fs::weakly_canonical(resolved, error);
    if (error) return false;
  }
  const fs::file_status status = fs::status(resolved, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) return false;
  target = resolved.string();
  return true;
}

// O_EXCL never reuses a file left by another writer; the pid and a counter
// keep concurrent savers of the same path apart.
int create_exclusive(const std::string& target, mode_t mode, std::string& temporary) {
  const fs::path path(target);
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string stem = "." + path.filename().string() + "." + std::to_string(::getpid()) + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = (directory / (stem + std::to_string(attempt) + ".tmp")).string();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) temporary = name;
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The new name is only durable once the directory entry is on disk as well;
// the data are already safe by then, so a failure here fails nothing.
void sync_directory_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  const int fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

ReplacementFile::ReplacementFile(const std::string& path, Access access) {
  if (!replaceable_target(path, target_)) return;
  const mode_t mode = access == Access::kOwnerOnly ? 0600 : 0666;
  fd_ = create_exclusive(target_, mode, temporary_);
  // A umask such as 0277 would strip the owner's own bits from 0600.
  if (fd_ >= 0 && access == Access::kOwnerOnly && ::fchmod(fd_, 0600) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

bool ReplacementFile::sync_and_close() {
  if (fd_ < 0) return false;
  const bool synced = ::fsync(fd_) == 0;
  const int saved = errno;
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!synced) errno = saved;
  return synced && closed;
}

bool ReplacementFile::commit() {
  if (fd_ >= 0 || temporary_.empty() || committed_) return false;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  committed_ = true;
  sync_directory_of(target_);
  return true;
}

}  // namespace vesk
