#include "runtime/thread.h"

#include <exception>
#include <iostream>

namespace vesk {

namespace {
constexpr int kNoState = -2;  // a value the state never takes: answer() keeps nothing
}

Thread::Thread(const Callback& idle, const Callback& start, const Callback& run,
               const Callback& end)
    : on_idle(std::make_unique<Callback>(idle)),
      on_start(std::make_unique<Callback>(start)),
      on_run(std::make_unique<Callback>(run)),
      on_end(std::make_unique<Callback>(end)) {
  set_state(kIdle, kNoState);
}

int Thread::check() {
  std::lock_guard lock(state_mutex);
  note_seen_locked();
  return state;
}

void Thread::note_seen_locked() {
  if (std::this_thread::get_id() == worker_id) seen_by_worker = changes;
}

bool Thread::set_state(int value, int keep) {
  bool changed = false;
  {
    std::lock_guard lock(state_mutex);
    changed = state != keep;
    if (changed) {
      state = value;
      ++changes;
    }
    note_seen_locked();
  }
  state_cv.notify_all();
  return changed;
}

bool Thread::answer(int value, int keep) {
  bool changed = false;
  {
    std::lock_guard ack_lock(ack_mutex);
    changed = set_state(value, keep);
    acked = true;
  }
  ack_cv.notify_all();
  return changed;
}

void Thread::wake() {
  set_state(kWoken, kNoState);
}
void Thread::run() {
  answer(kRunning, kNoState);
}
void Thread::stop() {
  answer(kIdle, kNoState);
}
void Thread::shut() {
  answer(kShut, kNoState);
}

bool Thread::stop_if_running() {
  bool changed = false;
  {
    std::lock_guard ack_lock(ack_mutex);
    {
      std::lock_guard lock(state_mutex);
      changed = state == kRunning;
      if (changed) {
        state = kIdle;
        ++changes;
      }
      note_seen_locked();
    }
    state_cv.notify_all();
    acked = true;
  }
  ack_cv.notify_all();
  return changed;
}

void Thread::main() {
  {
    std::lock_guard lock(state_mutex);
    worker_id = std::this_thread::get_id();
  }
  while (check() != kShut) {
    try {
      while (check() == kIdle) (*on_idle)(*this);
      if (check() == kWoken) (*on_start)(*this);
      while (check() == kRunning) (*on_run)(*this);
      (*on_end)(*this);
    } catch (const std::exception& e) {
      // The protocol's text: peers and log readers match it byte for byte; do not correct it.
      std::cout << "Thread throw a exception: " << e.what() << std::endl;
      // Back to idle, but a shut() issued before the exception must stand,
      // or the loop would never end and join() would hang.
      answer(kIdle, kShut);
    }
  }
  {
    std::lock_guard lock(state_mutex);
    loop_ended = true;
  }
  state_cv.notify_all();
}

void Thread::wait_change() {
  std::unique_lock lock(state_mutex);
  state_cv.wait(lock, [&] { return changes != seen_by_worker; });
  seen_by_worker = changes;
}

void Thread::launch() {
  if (!worker.joinable()) worker = std::thread([this] { main(); });
  std::unique_lock lock(ack_mutex);
  // A shut worker leaves its loop without answering; a wake would even undo
  // the shut, so that the worker, if still there, would start serving.
  if (!set_state(kWoken, kShut)) return;
  acked = false;
  ack_cv.wait(lock, [&] { return acked; });
}

void Thread::join() {
  if (worker.joinable()) worker.join();
}

bool Thread::join_for(std::chrono::milliseconds patience) {
  if (!worker.joinable()) return true;
  {
    std::unique_lock lock(state_mutex);
    if (!state_cv.wait_for(lock, patience, [&] { return loop_ended; })) return false;
  }
  worker.join();
  return true;
}

}  // namespace vesk
