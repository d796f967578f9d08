// Preloaded into orvd by the hardening tests. Once the file named by
// ORV_ACCEPT_TRIGGER exists, the next accept() removes it and fails with the
// errno given in ORV_ACCEPT_ERRNO, leaving the connection unaccepted; every
// other call is the real one.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const auto real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
  const char* trigger = std::getenv("ORV_ACCEPT_TRIGGER");
  if (trigger != nullptr && unlink(trigger) == 0) {
    const char* code = std::getenv("ORV_ACCEPT_ERRNO");
    errno = code != nullptr ? std::atoi(code) : ENFILE;
    return -1;
  }
  return real(fd, address, length);
}
