#include "front_door/socket_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/unique_fd.h"

namespace vesk::Http {

namespace {

constexpr std::string_view kUnixPrefix = "unix:";

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether something accepts connections on the socket at `path`.
bool someone_listens(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
         (errno != ECONNREFUSED && errno != ENOENT);
}

}  // namespace

std::optional<std::string> unix_socket_path(const std::string& address) {
  if (!address.starts_with(kUnixPrefix)) return std::nullopt;
  return address.substr(kUnixPrefix.size());
}

namespace {

// Why `path` cannot take a new socket; empty when it can. A socket nobody
// listens on (left by a daemon that was killed) is stale: `stale` says so.
std::string occupied_because(const std::string& path, bool& stale) {
  stale = false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? "" : std::strerror(errno);
  }
  if (!S_ISSOCK(info.st_mode)) return "the path exists and is not a socket (orvd never removes it)";
  if (someone_listens(path)) return "Address already in use";
  stale = true;
  return "";
}

// Holds an exclusive lock on a directory while it lives, so that two
// daemons that put a socket into it never both find the path free: the
// test, the removal of a stale socket and the rename are one step for them.
// Without read access to the directory there is no lock, and the rename
// still never replaces what is there.
//
// Anyone who may read the directory may lock it too, and hold the lock: a
// daemon holds it for a moment only, so the wait is bounded, and a start
// that cannot have it ends with the reason.
class DirectoryLock {
 public:
  static constexpr std::chrono::seconds kWait{2};

  explicit DirectoryLock(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return;
      if (std::chrono::steady_clock::now() >= deadline) {
        held_by_another_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool held_by_another() const { return held_by_another_; }

 private:
  UniqueFd fd_;  // closing it releases the lock
  bool held_by_another_ = false;
};

// Puts the socket at `staged` in place at `path`, unless something
// that is not a stale socket is there; empty on success, otherwise why not.
std::string put_in_place(const std::string& staged, const std::string& path) {
  bool stale = false;
  if (std::string why = occupied_because(path, stale); !why.empty()) return why;
  if (stale && ::unlink(path.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return "";
  }
  // A file system without the flag: the lock still keeps other daemons out.
  if (errno == EINVAL && ::rename(staged.c_str(), path.c_str()) == 0) return "";
  return errno == EEXIST ? "Address already in use" : std::strerror(errno);
}

}  // namespace

std::optional<std::string> SocketFile::bind(const std::string& path, FrontDoor& svr) {
  if (path.empty()) return "the unix: address names no path";
  sockaddr_un fits{};
  if (path.size() >= sizeof fits.sun_path) {
    return "the path is too long for a socket (at most " +
           std::to_string(sizeof fits.sun_path - 1) + " bytes)";
  }
  bool stale = false;
  if (std::string why = occupied_because(path, stale); !why.empty()) return why;
  // Taken before anything is made, so that a start that ends while it waits
  // leaves nothing behind.
  const std::string dir = directory_of(path);
  const DirectoryLock directory_lock(dir);
  if (directory_lock.held_by_another()) {
    return "another process holds a lock on " + dir + " (flock) for more than " +
           std::to_string(DirectoryLock::kWait.count()) +
           " s: orvd takes it for a moment to put its socket in place";
  }
  // A private directory beside the path: the same file system, so that the
  // rename is one step, and nobody else can reach the socket before its mode
  // is set. In a set-group-ID directory it inherits the group, and passes it
  // on to the socket.
  std::string pattern = dir + "/.orvd-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return std::string("cannot make a private directory beside it: ") + std::strerror(errno);
  }
  const std::string private_dir(name.data());
  const std::string staged = private_dir + "/s";
  std::string failure;
  svr.set_address_family(AF_UNIX);
  if (staged.size() >= sizeof fits.sun_path) {
    failure = "the path is too long for a socket";
  } else if (!svr.bind_to_port(staged, 80, 0)) {
    failure = std::string("cannot bind a socket beside it: ") + std::strerror(errno);
  } else if (!svr.widen_backlog(SOMAXCONN)) {
    failure = std::string("cannot listen on it: ") + std::strerror(errno);
  } else if (::chmod(staged.c_str(), 0660) != 0) {
    failure = std::strerror(errno);
  } else {
    failure = put_in_place(staged, path);
  }
  ::unlink(staged.c_str());
  ::rmdir(private_dir.c_str());
  if (!failure.empty()) return failure;
  struct stat info {};
  std::lock_guard lock(mutex_);
  if (::lstat(path.c_str(), &info) == 0) bound_ = Identity{path, info.st_dev, info.st_ino};
  return std::nullopt;
}

void SocketFile::remove() {
  std::lock_guard lock(mutex_);
  if (!bound_) return;
  struct stat info {};
  // Another daemon's socket, or a file put there since, is not ours to take.
  if (::lstat(bound_->path.c_str(), &info) == 0 && info.st_dev == bound_->device &&
      info.st_ino == bound_->inode) {
    ::unlink(bound_->path.c_str());
  }
  bound_.reset();
}

}  // namespace vesk::Http
