#include "process/descriptor_limit.h"

namespace vesk {

namespace {

// Written once, before any thread exists; read by launches afterwards.
bool raised = false;
rlimit inherited{};

}  // namespace

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  inherited = limit;
  if (limit.rlim_cur == limit.rlim_max) return;
  rlimit wider = limit;
  wider.rlim_cur = limit.rlim_max;
  raised = ::setrlimit(RLIMIT_NOFILE, &wider) == 0;
}

rlimit inherited_descriptor_limit() {
  if (raised) return inherited;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit;
}

}  // namespace vesk
