#pragma once

#include <sys/resource.h>

namespace vesk {

// Raises the soft RLIMIT_NOFILE to the hard limit, as servers do: every
// connection that waits costs the daemon a descriptor. The limit the process
// was started with is kept for the children (inherited_descriptor_limit()),
// whose programs may walk every descriptor number up to it. Call it once,
// before any thread is made. Failures leave the limit as it was.
void raise_descriptor_limit();

// The RLIMIT_NOFILE the process was started with, which children get back;
// the current one when raise_descriptor_limit() was not called.
rlimit inherited_descriptor_limit();

}  // namespace vesk
