#include "ctl/dial_stdio.h"

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/unique_fd.h"
#include "runtime/write_all.h"

namespace vesk::ctl {

namespace {

constexpr int kFailed = 2;

// The group that may reach `path`: its own, or its directory's when the
// socket itself cannot even be looked at.
std::string group_allowed_at(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::stat(dir.c_str(), &info) != 0) return "";
  }
  group entry{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
    return found->gr_name;
  }
  return std::to_string(info.st_gid);
}

std::string why_not(const std::string& path, int error) {
  switch (error) {
    case ENOENT: {
      const std::string dir = path.substr(0, path.rfind('/'));
      struct stat info {};
      const bool no_dir = !dir.empty() && ::stat(dir.c_str(), &info) != 0 && errno == ENOENT;
      return "no socket at " + path + (no_dir ? ", nor its directory " + dir : std::string()) +
             " (is orvd running with -a unix:" + path + "?)";
    }
    case ECONNREFUSED:
      return "nothing listens on " + path + " (orvd is not running)";
    case EACCES:
    case EPERM: {
      const std::string group = group_allowed_at(path);
      return "permission denied on " + path +
             (group.empty() ? std::string()
                            : ": only root and members of the group '" + group +
                                  "' may connect; ask to be added to it, then log in again");
    }
    default:
      return "cannot connect to " + path + ": " + std::strerror(error);
  }
}

// The end of the output: a half-close where it is a socket (sshd may hand
// one over), a close otherwise.
void end_output(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) ::close(fd);
}

// A connected socket at `path`, or an empty one with errno set.
UniqueFd connect_to(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock &&
      ::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    sock = UniqueFd();
    errno = error;
  }
  return sock;
}

}  // namespace

std::string unix_connect_failure(const std::string& socket_path) {
  if (connect_to(socket_path)) return "";
  return why_not(socket_path, errno);
}

int dial_stdio(const std::string& socket_path, int in_fd, int out_fd, std::ostream& err) {
  const UniqueFd sock = connect_to(socket_path);
  if (!sock) {
    err << "orvctl: " << why_not(socket_path, errno) << std::endl;
    return kFailed;
  }
  bool reading_input = true;
  bool reading_socket = true;
  char buffer[65536];
  while (reading_input || reading_socket) {
    pollfd fds[2] = {{reading_input ? in_fd : -1, POLLIN, 0},
                     {reading_socket ? sock.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(in_fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !write_all(sock.get(), {buffer, static_cast<std::size_t>(got)})) {
        reading_input = false;
        ::shutdown(sock.get(), SHUT_WR);
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t got = ::read(sock.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || !write_all(out_fd, {buffer, static_cast<std::size_t>(got)})) {
        reading_socket = false;
        end_output(out_fd);
      }
    }
  }
  return 0;
}

}  // namespace vesk::ctl
