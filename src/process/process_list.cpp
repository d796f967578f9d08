#include "process/process_list.h"

#include <boost/process/exception.hpp>
#include <chrono>
#include <utility>

#include "process/child_termination.h"
#include "process/launch_child.h"
#include "process/program_path.h"
#include "runtime/logger.h"

namespace vesk {
namespace {

std::string join_command_line(const std::string& name, const std::vector<std::string>& args) {
  std::string line = name;
  for (const std::string& arg : args) {
    line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace

ProcessList::~ProcessList() {
  close_children();
}

std::error_code ProcessList::close_children() noexcept {
  std::vector<boost::process::child*> children;
  children.reserve(sub_processes_.size());
  for (SubProcess& record : sub_processes_) children.push_back(&record.child);
  return kill_and_reap_all(children, std::chrono::steady_clock::now() + kKilledChildrenPatience);
}

void ProcessList::execute(std::string name, std::vector<std::string> args, const OutputSink& sink) {
  std::string command_line = join_command_line(name, args);
  Logger::getInstance().log(INFO, command_line);
  const boost::filesystem::path program = resolve_program(name);
  std::lock_guard lock(mutex_);
  // The joined line is only shown: launching from it would split it again at
  // blanks, so a subsystem path holding a space would run another program.
  CapturedPipes pipes;
  boost::process::child child =
      launch_child(program, args, sink ? ChildOutput::Capture : ChildOutput::Inherit, &pipes);
  ExitRecord started = ExitRecord::starting_now();
  std::unique_ptr<OutputClaim> claim;
  if (sink) {
    // Under the lock, which every running test of the list takes: nothing
    // reaps the child before the sink has it.
    try {
      claim = sink(child.id(), started.started, std::move(pipes));
    } catch (...) {
      kill_and_reap_if_running(child);
      throw;
    }
  }
  sub_processes_.push_back(
      SubProcess{std::move(child), std::move(command_line), started, std::move(claim)});
}

std::string ProcessList::print() {
  std::string text;
  std::lock_guard lock(mutex_);
  for (SubProcess& record : sub_processes_) {
    if (!text.empty()) text += '\n';
    text += std::to_string(record.child.id());
    // The protocol's text: peers and log readers match it byte for byte; do not correct it.
    text += still_running(record) ? "\tAlive\t" : "\tDead\t";
    text += record.command_line;
  }
  return text;
}

void ProcessList::check_and_clear() {
  std::lock_guard lock(mutex_);
  for (auto it = sub_processes_.begin(); it != sub_processes_.end();) {
    if (it->child.running()) {
      ++it;
      continue;
    }
    // Forgotten, with what it wrote.
    if (it->output_claim) it->output_claim->forget();
    it = sub_processes_.erase(it);
  }
}

void ProcessList::reap_ended() {
  std::lock_guard lock(mutex_);
  for (SubProcess& record : sub_processes_) still_running(record);
}

std::vector<ProcessList::Snapshot> ProcessList::snapshot() {
  std::vector<Snapshot> records;
  std::lock_guard lock(mutex_);
  for (SubProcess& record : sub_processes_) {
    still_running(record);
    records.push_back(Snapshot{record.child.id(), record.command_line, record.exit_record,
                               record.output_claim ? record.output_claim->id() : 0});
  }
  return records;
}

bool ProcessList::still_running(SubProcess& record) {
  if (record.child.running()) return true;
  record.exit_record.note_end(record.child.native_exit_code());
  return false;
}

void ProcessList::CloseAll() {
  std::lock_guard lock(mutex_);
  if (const std::error_code error = close_children()) {
    throw boost::process::process_error(error, "terminate error");
  }
  sub_processes_.clear();
}

}  // namespace vesk
