#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctl/commands.h"
#include "ctl/daemon_session.h"
#include "ctl/target.h"

namespace vesk::ctl {

// At most this many daemons are worked on at once.
constexpr std::size_t kMaxConcurrentTargets = 32;

// Runs work(0) .. work(count - 1) on up to `max_parallel` threads and returns
// the results in index order. `work` must be safe to call concurrently; an
// exception it throws is rethrown here after every thread has finished.
// `on_done(i, result)`, when given, is called on the worker's thread as soon
// as work(i) has returned, so it must be safe to call concurrently too.
template <typename Result>
std::vector<Result> fan_out(
    std::size_t count, const std::function<Result(std::size_t)>& work,
    std::size_t max_parallel = kMaxConcurrentTargets,
    const std::function<void(std::size_t, const Result&)>& on_done = nullptr) {
  std::vector<std::optional<Result>> slots(count);
  std::vector<std::exception_ptr> errors(count);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        slots[i].emplace(work(i));
        if (on_done) on_done(i, *slots[i]);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  const std::size_t threads = std::min(count, std::max<std::size_t>(max_parallel, 1));
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  }
  std::vector<Result> results;
  results.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (errors[i]) std::rethrow_exception(errors[i]);
    results.push_back(std::move(*slots[i]));
  }
  return results;
}

// One target's part of a run: the command's result, or why the target could
// not be worked on (`error`, a TargetError's message).
struct TargetOutcome {
  Target target;
  std::optional<CommandResult> result;
  std::string error;
  Verdict verdict() const { return result ? result->verdict : Verdict::kFailed; }
};

// Opens a session with every target and runs `command` in it, concurrently
// (fan_out), results in target order. Never throws for a target's failure.
//
// This is part of the API that the browser console shares with orvctl: keep
// it stable and extend it rather than change it.
std::vector<TargetOutcome> run_on_targets(const std::vector<Target>& targets,
                                          const SessionSettings& settings, const Command& command);

// The same, calling `on_done(i, outcome)` as soon as targets[i]'s outcome is
// in (on the thread that worked on it; calls may be concurrent).
using OutcomeCallback = std::function<void(std::size_t, const TargetOutcome&)>;
std::vector<TargetOutcome> run_on_targets(const std::vector<Target>& targets,
                                          const SessionSettings& settings, const Command& command,
                                          const OutcomeCallback& on_done);

// The same with up to `max_parallel` targets worked on at once.
std::vector<TargetOutcome> run_on_targets(const std::vector<Target>& targets,
                                          const SessionSettings& settings, const Command& command,
                                          const OutcomeCallback& on_done, std::size_t max_parallel);

// The worst verdict (kDone for no outcomes): orvctl's exit status.
Verdict worst_verdict(const std::vector<TargetOutcome>& outcomes);

}  // namespace vesk::ctl
