/*
 * Answers what a module holds and what its last deploy was, with one survey shared among callers
 * that ask at the same time. A caller of facts waits for the module's round under way, takes a
 * recent enough result, or runs survey itself, which joins summary_of with record_of. A module's
 * striped lock covers the survey of its tree, while flights_mutex_ guards the shared results and
 * is let go during that work. Code that replaces a module holds its lock when it calls forget.
 */
#include "modules/module_survey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "modules/content_format.h"
#include "modules/modules.h"
#include "modules/tree_files.h"
#include "runtime/unique_fd.h"

namespace vesk::content {

ModuleSurvey::ModuleSurvey(std::string subsystem_path, std::string records_dir,
                           std::chrono::milliseconds fresh_for)
    : sys_path_(std::move(subsystem_path)),
      fresh_for_(fresh_for),
      records_(std::move(records_dir)) {}

std::string ModuleSurvey::module_path(const std::string& name) const {
  return sys_path_ + "/" + name;
}

std::unique_lock<std::mutex> ModuleSurvey::lock(const std::string& name) {
  // Names whose hashes are 5 and 69 share lock 5, since 69 % 64 is 5. A thread that holds one
  // module's lock must not ask for another's: it may be the same mutex.
  return std::unique_lock(locks_[std::hash<std::string>{}(name) % locks_.size()]);
}

void ModuleSurvey::forget(const std::string& name, bool with_record) {
  if (with_record) records_.remove(name);
  summaries_.forget(name);
  // Under the module's lock: a survey under way (which holds it) has stored
  // what it found already, or has yet to look.
  std::lock_guard flights(flights_mutex_);
  flights_.erase(name);
}

std::size_t ModuleSurvey::waiting() {
  std::lock_guard flights(flights_mutex_);
  return waiting_;
}

std::optional<TreeSummary> ModuleSurvey::summary_of(const std::string& name) {
  // Through a link at the top (a module may be one), never below it.
  const UniqueFd dir(::open(module_path(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ENOTDIR) {
      throw Refused(Refused::Reason::kInvalid,
                    quoted(name) + " in the subsystem directory is not a directory");
    }
    throw file_system_refusal(errno, "the module " + quoted(name));
  }
  return summaries_.summarize(name, dir.get());
}

std::optional<DeployRecord> ModuleSurvey::record_of(const std::string& name) {
  std::optional<DeployRecord> record = records_.read(name);
  // A directory put at the path by other means does not have the identity noted in the record, and
  // is shown without a deploy.
  if (!record || identity_of(module_path(name)) != record->directory) return std::nullopt;
  return record;
}

std::optional<std::string> ModuleSurvey::top_file(const std::string& name, std::string_view file,
                                                  std::size_t max_bytes, bool& truncated) {
  truncated = false;
  const UniqueFd dir(::open(module_path(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  const UniqueFd fd(::openat(dir.get(), std::string(file).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  std::string text;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    // Cannot wrap, as text never outgrows max_bytes. With max_bytes 100000 and 65536 bytes held,
    // room is 34464: a read of 40000 is cut to that. A file of exactly max_bytes is not marked
    // truncated.
    const std::size_t room = max_bytes - text.size();
    if (static_cast<std::size_t>(got) > room) {
      text.append(buffer.data(), room);
      truncated = true;
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return text;
}

std::optional<ModuleSurvey::Facts> ModuleSurvey::survey(const std::string& name) {
  ++surveys_;
  if (survey_hook_) survey_hook_();
  Facts facts;
  facts.name = name;
  try {
    facts.summary = summary_of(name);
    if (!facts.summary) return std::nullopt;
  } catch (const Refused& e) {
    facts.problem = e.what();
  }
  facts.deployed = record_of(name);
  return facts;
}

std::optional<ModuleSurvey::Facts> ModuleSurvey::facts(const std::string& name) {
  if (!Modules::is_mod_name(name)) return std::nullopt;
  struct stat info {};
  // Checked before the flights, so that a module that is gone is not answered from an earlier
  // result.
  if (::stat(module_path(name).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  std::unique_lock flights(flights_mutex_);
  std::shared_ptr<Flight>& slot = flights_[name];
  if (!slot) slot = std::make_shared<Flight>();
  // Kept by this caller: a forget may drop it from the map meanwhile.
  const std::shared_ptr<Flight> flight = slot;
  while (flight->running) {
    const std::uint64_t round = flight->round;
    ++waiting_;
    // Waits on the round and not on running, as another caller may begin the next round before
    // this one wakes.
    flight_ended_.wait(flights, [&] { return flight->round != round; });
    --waiting_;
    // After a round that threw, the waiter joins a newer round or goes on to survey the module
    // itself.
    if (flight->answered) return flight->last;
  }
  // Age counts from the start: a survey that took 1500 ms with fresh_for at 1000 is stale when it
  // ends, though its waiters were still given it.
  if (flight->last && Clock::now() - flight->began < fresh_for_) return flight->last;
  flight->running = true;
  // Let go before the module's lock is taken: forget takes the two in the other order, and the
  // threads could deadlock.
  flights.unlock();
  const auto end_round = [&](bool answered) {
    flight->answered = answered;
    flight->running = false;
    ++flight->round;
    flight_ended_.notify_all();
  };
  try {
    const auto locked = lock(name);
    const Clock::time_point began = Clock::now();
    std::optional<Facts> found = survey(name);
    // Stored before the module's lock goes, so that a deploy that follows,
    // which forgets it, cannot be overtaken.
    flights.lock();
    flight->last = found;
    flight->began = began;
    end_round(true);
    return found;
  } catch (...) {
    // Already held if storing the result threw. The round must end here too, or running would stay
    // true and waiters would never wake.
    if (!flights.owns_lock()) flights.lock();
    flight->last.reset();
    end_round(false);
    throw;
  }
}

std::vector<ModuleSurvey::Facts> ModuleSurvey::all() {
  std::vector<Facts> all;
  const UniqueFd sys(::open(sys_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!sys) throw file_system_refusal(errno, "the subsystem directory");
  std::vector<std::string> names;
  if (!names_in(sys.get(), names)) throw file_system_refusal(errno, "the subsystem directory");
  // The binary searches here and in keep_only need this order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (auto found = facts(name)) all.push_back(std::move(*found));
  }
  summaries_.keep_only(names);
  std::lock_guard flights(flights_mutex_);
  std::erase_if(flights_, [&](const auto& flight) {
    return !std::binary_search(names.begin(), names.end(), flight.first);
  });
  return all;
}

}  // namespace vesk::content
