#pragma once

// Boost 1.74's extend.hpp uses std::unique_ptr without including <memory>.
#include <memory>
// clang-format off
#include <boost/process/extend.hpp>
// clang-format on

namespace vesk {

// Boost.Process extension that gives a child a clean slate between fork and
// exec: no inherited descriptors beyond 0-2, default signal dispositions and an
// empty signal mask. Every child this subsystem launches carries it.
struct ChildHygiene : boost::process::extend::handler {
  template <class Executor>
  void on_exec_setup(Executor&) const {
    prepare_for_exec();
  }

  // Runs in the forked child, so only async-signal-safe calls are allowed.
  static void prepare_for_exec() noexcept;
};

}  // namespace vesk
