// Preloaded into orvctl by an ending test: it opens the window in which a
// forward's socket could be bound while an interrupt's cleanup empties the
// forward's directory. With ORV_RACE_MARK set, the bind of a forward's
// socket (".../orvctl-ssh-XXXXXX/sock") creates that file and then waits
// 300 ms, and the removal of a forward's directory itself (after its files)
// waits 600 ms, so that a bind made outside the cleanup's lock lands between
// the two. Every other call is the real one.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kForwardDir = "orvctl-ssh-";

bool racing() {
  return std::getenv("ORV_RACE_MARK") != nullptr;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool forward_socket(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_UNIX) return false;
  const std::string_view path = reinterpret_cast<const sockaddr_un*>(address)->sun_path;
  if (base_name(path) != "sock") return false;
  return base_name(path.substr(0, path.size() - std::string_view("/sock").size()))
      .starts_with(kForwardDir);
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* address, socklen_t length) {
  using Bind = int (*)(int, const sockaddr*, socklen_t);
  static const auto real = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
  if (racing() && forward_socket(address)) {
    close(open(std::getenv("ORV_RACE_MARK"), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    usleep(300000);
  }
  return real(fd, address, length);
}

extern "C" int remove(const char* path) {
  using Remove = int (*)(const char*);
  static const auto real = reinterpret_cast<Remove>(dlsym(RTLD_NEXT, "remove"));
  if (racing() && path != nullptr && base_name(path).starts_with(kForwardDir)) usleep(600000);
  return real(path);
}
