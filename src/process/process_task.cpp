#include "process/process_task.h"

#include <stdexcept>
#include <utility>

#include "process/child_termination.h"
#include "process/launch_child.h"
#include "process/program_path.h"

namespace vesk {

ProcessTask::ProcessTask(std::string command_text, std::string program,
                         std::vector<std::string> args, Output output, OutputSink sink)
    : command_text_(std::move(command_text)),
      program_(std::move(program)),
      args_(std::move(args)),
      output_(output),
      sink_(std::move(sink)) {
  if (output_ == Output::Capture && !sink_) {
    throw std::logic_error("a task that captures its output needs a sink");
  }
}

ProcessTask::~ProcessTask() {
  if (child_) kill_and_reap_if_running(*child_);
}

void ProcessTask::start() {
  if (isRunning()) throw std::runtime_error("Already Running");
  CapturedPipes pipes;
  boost::process::child launched = launch(pipes);
  ExitRecord started = ExitRecord::starting_now();
  std::unique_ptr<OutputClaim> claim;
  if (output_ == Output::Capture) {
    // Nobody can reap the child before the sink has it: the task holds it
    // alone until this returns.
    try {
      claim = sink_(launched.id(), started.started, std::move(pipes));
    } catch (...) {
      kill_and_reap_if_running(launched);
      throw;
    }
  }
  // The previous child, if any, has been observed to end: dropping it kills nothing.
  child_.emplace(std::move(launched));
  exit_record_ = started;
  output_claim_ = std::move(claim);
}

void ProcessTask::stop() {
  // First: the end this kill causes is the operator's, never a reason to restart.
  if (chain_) chain_->stop();
  if (isRunning()) {
    kill_and_reap(*child_);
    note_end(child_->native_exit_code());
  }
  child_.reset();
}

std::optional<boost::process::child> ProcessTask::kill_and_release() {
  const bool signalled = child_ && kill_if_running(*child_);
  // The test before the signal may have seen the child end and reaped it:
  // that end is noted like any other before the child is let go.
  if (child_ && !signalled) isRunning();
  std::optional<boost::process::child> released = release();
  if (!signalled) released.reset();
  return released;
}

std::optional<boost::process::child> ProcessTask::release() {
  std::optional<boost::process::child> released;
  released.swap(child_);
  return released;
}

bool ProcessTask::isRunning() {
  if (!child_) return false;
  if (child_->running()) return true;
  note_end(child_->native_exit_code());
  return false;
}

void ProcessTask::note_end(int wait_status) {
  if (exit_record_.has_ended()) return;
  exit_record_.note_end(wait_status);
  // The counters hear of the end before the chain, which may restart at once.
  if (end_observer_) end_observer_(*this);
  if (chain_) chain_->child_ended(exit_record_);
}

int ProcessTask::pid() const {
  return child_ ? child_->id() : -1;
}

boost::process::child ProcessTask::launch(CapturedPipes& pipes) const {
  ChildOutput output = ChildOutput::Inherit;
  if (output_ == Output::Discard) output = ChildOutput::Discard;
  if (output_ == Output::Capture) output = ChildOutput::Capture;
  return launch_child(resolve_program(program_), args_, output, &pipes);
}

}  // namespace vesk
