#pragma once

#include <boost/process/child.hpp>
#include <boost/process/error.hpp>
#include <system_error>
#include <utility>

#include "process/child_hygiene.h"
#include "process/launch_failure_reaper.h"

namespace vesk {

// Launches a child from Boost.Process launch arguments, adding what every
// child of the daemon needs: a clean descriptor table and signal state, and no
// zombie when the launch fails. Raises boost::process::process_error.
template <class... LaunchArgs>
boost::process::child launch_child(LaunchArgs&&... launch_args) {
  std::error_code error;
  LaunchFailureReaper reaper;
  boost::process::child child(std::forward<LaunchArgs>(launch_args)..., ChildHygiene{},
                              boost::process::error(error), reaper);
  reaper.throw_if_failed(error);
  return child;
}

}  // namespace vesk
