#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/unique_fd.h"

namespace vesk {

// The read ends of a captured child's standard output and error, each a
// pipe of its own, non-blocking and close-on-exec. The child holds the
// write ends as its descriptors 1 and 2.
struct CapturedPipes {
  UniqueFd out;
  UniqueFd err;
};

// Whoever took a child's pipes keeps what it wrote; the child's owner holds
// this claim on it. Destroying the claim says the owner no longer lists the
// child (a kill took it off the list): the output may then be kept a while
// longer, within its own bounds. forget() says the owner has forgotten the
// child: its output goes at once.
class OutputClaim {
 public:
  virtual ~OutputClaim() = default;
  // The taker's name for the output, to ask it about it.
  virtual std::uint64_t id() const = 0;
  virtual void forget() = 0;
};

// Takes the pipes of a child just launched, before anything else can reap
// it: its pid and the moment it started, as its ExitRecord shows. Raises
// when it cannot take them; the launch is then undone.
using OutputSink = std::function<std::unique_ptr<OutputClaim>(
    pid_t pid, std::chrono::system_clock::time_point started, CapturedPipes pipes)>;

}  // namespace vesk
