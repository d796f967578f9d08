#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vesk {

// A worker thread driven by a small state and four owner-supplied callbacks.
// States: -1 shut, 0 idle, 1 woken, 2 running. The owner changes the state
// from outside; main() calls the callback that belongs to the current state.
// The owner must shut() and join() before destroying the object.
class Thread {
 public:
  using Callback = std::function<void(Thread&)>;

  static constexpr int kShut = -1;
  static constexpr int kIdle = 0;
  static constexpr int kWoken = 1;
  static constexpr int kRunning = 2;

  Thread(const Callback& on_idle, const Callback& on_start, const Callback& on_run,
         const Callback& on_end);
  virtual ~Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  virtual int check();
  virtual void wake();
  // stop(), shut() and run() also answer a pending launch().
  virtual void stop();
  virtual void shut();
  virtual void run();

  // Sets 0 only while the state is 2, as one step: a shut() that raced with
  // the end of serving is never overwritten. Returns whether it changed.
  bool stop_if_running();

  // The worker loop; runs on the worker thread only.
  void main();
  // Blocks until the state changes. Also returns at once for a change the
  // worker has not seen yet, made after its last check() but before this
  // call: a wake() or shut() landing in that gap is never slept through.
  // Meant for the worker's own callbacks.
  void wait_change();
  // Starts the worker on first use, wakes it and blocks until it answers.
  // Returns at once after shut(), which no answer would follow.
  void launch();
  void join();
  // join() if the worker loop ends within `patience`; false, with the worker
  // left running, when it does not (a callback stuck in a call that no
  // signal ends). Also true when no worker was ever started.
  bool join_for(std::chrono::milliseconds patience);

 private:
  // Sets `value` unless the state is `keep`; returns whether it changed.
  bool set_state(int value, int keep);
  // Answers launch(): sets the state as set_state() does, then `acked`.
  bool answer(int value, int keep);
  // Records, when called on the worker, that it has seen every change so far.
  void note_seen_locked();

  std::mutex state_mutex;     // guards state, changes, worker_id, seen_by_worker and loop_ended
  std::uint64_t changes = 0;  // counts every state change
  std::condition_variable state_cv;
  int state = kIdle;
  std::thread::id worker_id;
  std::uint64_t seen_by_worker = 0;  // `changes` when the worker last read or set the state
  bool loop_ended = false;           // main() has returned; state_cv tells
  std::thread worker;
  std::mutex ack_mutex;  // guards acked; taken before state_mutex
  std::condition_variable ack_cv;
  bool acked = false;
  std::unique_ptr<Callback> on_idle;
  std::unique_ptr<Callback> on_start;
  std::unique_ptr<Callback> on_run;
  std::unique_ptr<Callback> on_end;
};

}  // namespace vesk
