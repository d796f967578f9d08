// Preloaded into orvd by the Unix socket tests: a rename of a socket out of
// the daemon's private staging directory (a path holding "/.orvd-") waits
// ORV_RENAME_HOLD_MS milliseconds first, so that two daemons started at once
// both reach the rename before either has made it. Every other call is the
// real one.
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void hold(const char* from) {
  const char* ms = std::getenv("ORV_RENAME_HOLD_MS");
  if (ms != nullptr && std::strstr(from, "/.orvd-") != nullptr) usleep(std::atoi(ms) * 1000);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  hold(from);
  return real(from, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
  static const auto real = reinterpret_cast<Renameat2>(dlsym(RTLD_NEXT, "renameat2"));
  hold(from);
  return real(from_dir, from, to_dir, to, flags);
}
