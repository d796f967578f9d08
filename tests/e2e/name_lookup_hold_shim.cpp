// Preloaded into orvd by a lifecycle test. A name look-up of the host named
// by ORV_HOLD_HOST creates the file ORV_HOLD_MARK and then holds, as a
// look-up does whose DNS server never answers, for at most a minute; every
// other look-up is the real one.
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** found) {
  using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const char* held = std::getenv("ORV_HOLD_HOST");
  if (held == nullptr || node == nullptr || std::strcmp(node, held) != 0) {
    return real(node, service, hints, found);
  }
  if (const char* mark = std::getenv("ORV_HOLD_MARK")) {
    close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  }
  for (int tenth = 0; tenth < 600; ++tenth) usleep(100000);
  return EAI_AGAIN;
}
