#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::output {

// A thread of its own that hands items to a sender that may be slow or hang
// (the journal's socket, the daemon's own standard output), from a queue
// bounded in items and in what they cost in memory. Whoever queues never
// waits: what finds no room is dropped and counted, and `told` hears how
// many once the queue has emptied again.
//
// A stop waits at most kStopPatience for what is queued to be sent; a sender
// that takes longer is left to the thread, which holds what it needs, so
// that the daemon's stop never waits for it.
template <class Item>
class SendingThread {
 public:
  using Sender = std::function<bool(const Item&)>;
  using Cost = std::size_t (*)(const Item&);
  using Told = std::function<void(std::uint64_t dropped)>;
  struct Bounds {
    std::size_t items = 0;
    std::size_t cost = 0;
  };

  static constexpr std::chrono::milliseconds kStopPatience{200};

  // Starts the thread; raises std::system_error when it cannot.
  SendingThread(Sender sender, Cost cost, Bounds bounds, Told told)
      : shared_(std::make_shared<Shared>(std::move(sender), cost, bounds, std::move(told))),
        thread_([shared = shared_] { run(*shared); }) {}
  ~SendingThread() {
    bool finished = false;
    {
      std::unique_lock lock(shared_->mutex);
      shared_->stopping = true;
      shared_->wake.notify_one();
      finished =
          shared_->finished_wake.wait_for(lock, kStopPatience, [&] { return shared_->finished; });
    }
    if (finished) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  SendingThread(const SendingThread&) = delete;
  SendingThread& operator=(const SendingThread&) = delete;

  // Queues what fits of `items`, in their order, and empties it.
  void queue(std::vector<Item>& items) {
    if (items.empty()) return;
    {
      std::lock_guard lock(shared_->mutex);
      std::uint64_t dropped = 0;
      for (Item& item : items) {
        const std::size_t cost = shared_->cost(item);
        if (shared_->items.size() >= shared_->bounds.items ||
            shared_->queued + cost > shared_->bounds.cost) {
          ++dropped;
          continue;
        }
        shared_->queued += cost;
        shared_->items.push_back(std::move(item));
      }
      shared_->note_dropped(dropped);
      shared_->full.store(shared_->items.size() >= shared_->bounds.items ||
                              shared_->queued + sizeof(Item) > shared_->bounds.cost,
                          std::memory_order_relaxed);
    }
    items.clear();
    shared_->wake.notify_one();
  }
  // `count` more were dropped before they were queued.
  void dropped(std::uint64_t count) {
    if (count == 0) return;
    std::lock_guard lock(shared_->mutex);
    shared_->note_dropped(count);
  }
  // Whether even the smallest item would find no room now. Read without the
  // lock: a hint, so that a flood is dropped before it is cut into items.
  bool full() const { return shared_->full.load(std::memory_order_relaxed); }
  // Dropped, and refused by the sender.
  std::uint64_t lost() const { return shared_->lost.load(); }

 private:
  // What the thread shares with the object, and keeps should the object go first.
  struct Shared {
    Shared(Sender send, Cost cost_of, Bounds limits, Told tell)
        : sender(std::move(send)), cost(cost_of), bounds(limits), told(std::move(tell)) {}
    void note_dropped(std::uint64_t count) {
      dropped_since_told += count;
      lost += count;
    }

    const Sender sender;
    const Cost cost;
    const Bounds bounds;
    const Told told;
    std::mutex mutex;  // guards the members below
    std::condition_variable wake;
    std::condition_variable finished_wake;
    std::deque<Item> items;
    std::size_t queued = 0;  // what the items cost
    std::uint64_t dropped_since_told = 0;
    bool stopping = false;
    bool finished = false;
    std::atomic<bool> full{false};
    std::atomic<std::uint64_t> lost{0};
  };

  static void run(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
      shared.wake.wait(lock, [&] { return shared.stopping || !shared.items.empty(); });
      if (shared.items.empty()) break;
      Item item = std::move(shared.items.front());
      shared.items.pop_front();
      shared.queued -= shared.cost(item);
      shared.full.store(false, std::memory_order_relaxed);
      const std::uint64_t dropped =
          shared.items.empty() ? std::exchange(shared.dropped_since_told, 0) : 0;
      lock.unlock();

      if (!shared.sender(item)) ++shared.lost;
      if (dropped > 0 && shared.told) shared.told(dropped);
      lock.lock();
    }
    shared.finished = true;
    shared.finished_wake.notify_all();
  }

  const std::shared_ptr<Shared> shared_;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace vesk::output
