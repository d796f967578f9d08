#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "process/exit_record.h"

namespace vesk::Http {

// What the daemon has seen of one module's scripts since it started, whatever
// has been forgotten or dropped from its lists since: how many were started,
// how they ended, and the last end that was not an operator's kill, which
// stays until a later end replaces it.
struct ModuleCount {
  std::uint64_t starts = 0;
  std::optional<ExitRecord::Clock::time_point> last_started;
  std::uint64_t exit_zero = 0;
  std::uint64_t exit_nonzero = 0;
  std::uint64_t signal = 0;
  std::uint64_t operator_kill = 0;
  // Its ended, exit_status or signal are set; empty before the first such end.
  std::optional<ExitRecord> last_end;
  // Started and not yet seen to end: a module with one is never dropped.
  std::uint64_t running = 0;
  // Of its chains of restarts: the restarts made (those that could not
  // launch included) and the chains that gave up.
  std::uint64_t restarts = 0;
  std::uint64_t gave_up = 0;

  // One of the running scripts ended (never below zero).
  void script_ended();
  // When it was last counted, in counting order: which module goes first
  // when there are too many.
  std::uint64_t touched = 0;
};

// At most this many modules are counted, besides those with a running
// script: a name that has come and gone is kept until then, and only the one
// counted longest ago that runs nothing makes room.
inline constexpr std::size_t kMaxCountedModules = 10000;

// The counts of every module, by name. Not thread-safe: the service guards it
// with its tasks' lock.
class ModuleCounts {
 public:
  using Counts = std::map<std::string, ModuleCount, std::less<>>;

  void started(std::string_view module, ExitRecord::Clock::time_point at);
  // An end that a running test noted: an exit, or a signal from anywhere.
  void ended(std::string_view module, const ExitRecord& record);
  // A running script that the kill route ended.
  void killed_by_operator(std::string_view module);
  // A chain of the module's restarts its script, or gives up.
  void restarted(std::string_view module);
  void chain_gave_up(std::string_view module);
  // A module that was deleted: its counts go, unless a script of it still
  // runs, whose end is still to be counted.
  void forget(std::string_view module);

  const Counts& modules() const { return counts_; }

 private:
  ModuleCount& count_of(std::string_view module);

  Counts counts_;
  std::uint64_t touches_ = 0;
};

}  // namespace vesk::Http
