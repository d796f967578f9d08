#include "runtime/event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace vesk {
namespace {

[[noreturn]] void fail(int error, const char* what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Never a watch's id: the eventfd's events carry it.
constexpr std::uint64_t kWakeId = 0;
constexpr int kEventsPerWait = 64;

}  // namespace

EventLoop::EventLoop(std::string thread_name) : thread_name_(std::move(thread_name)) {}

EventLoop::~EventLoop() {
  stop();
}

void EventLoop::start() {
  std::lock_guard lock(mutex_);
  if (started_ || stopping_) return;
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) fail(errno, "epoll_create1");
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) fail(errno, "eventfd");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeId;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event) != 0) fail(errno, "epoll_ctl");
  epoll_ = std::move(epoll);
  wake_ = std::move(wake);
  thread_ = std::thread(&EventLoop::run, this);
  started_ = true;
}

void EventLoop::stop() {
  std::thread finished;
  std::map<std::pair<Clock::time_point, TimerId>, Task> unrun;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    finished = std::move(thread_);
  }
  if (finished.joinable()) {
    wake();
    finished.join();
  }
  {
    // Destroyed outside the lock: a task may own what takes it.
    std::lock_guard lock(mutex_);
    unrun.swap(timers_);
    timer_due_.clear();
  }
  // The loop thread is gone: nothing else touches the watches now.
  watches_.clear();
  watch_of_fd_.clear();
}

bool EventLoop::on_loop_thread() const {
  return std::this_thread::get_id() == loop_thread_id_;
}

void EventLoop::watch(int fd, std::uint32_t events, Handler handler) {
  const std::uint64_t id = next_watch_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) fail(errno, "epoll_ctl");
  watches_.emplace(id, Watch{fd, std::move(handler)});
  watch_of_fd_[fd] = id;
}

void EventLoop::unwatch(int fd) {
  const auto found = watch_of_fd_.find(fd);
  if (found == watch_of_fd_.end()) return;
  // Fails only for a descriptor already closed, which epoll has dropped.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(found->second);
  watch_of_fd_.erase(found);
}

void EventLoop::rearm(int fd, std::uint32_t events) {
  const auto found = watch_of_fd_.find(fd);
  if (found == watch_of_fd_.end()) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = found->second;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) != 0) fail(errno, "epoll_ctl");
}

bool EventLoop::post(Task task) {
  return call_at(Clock::time_point::min(), std::move(task)) != 0;
}

EventLoop::TimerId EventLoop::call_at(Clock::time_point when, Task task) {
  TimerId id = 0;
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return 0;
    id = next_timer_++;
    first = timers_.empty() || when < timers_.begin()->first.first;
    timers_.emplace(std::make_pair(when, id), std::move(task));
    timer_due_.emplace(id, when);
  }
  // The loop waits for the earliest timer it knew of; only an earlier one
  // changes how long that is. From the loop's own thread the wait has not
  // begun yet.
  if (first && !on_loop_thread()) wake();
  return id;
}

bool EventLoop::cancel(TimerId id) {
  Task cancelled;
  std::lock_guard lock(mutex_);
  const auto due = timer_due_.find(id);
  if (due == timer_due_.end()) return false;
  const auto timer = timers_.find({due->second, id});
  cancelled = std::move(timer->second);
  timers_.erase(timer);
  timer_due_.erase(due);
  return true;
}

void EventLoop::wake() {
  const std::uint64_t one = 1;
  // Cannot fail for a valid eventfd far below its maximum count.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

std::optional<std::chrono::nanoseconds> EventLoop::run_due_timers() {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || timers_.empty()) return std::nullopt;
      const auto next = timers_.begin();
      const Clock::time_point now = Clock::now();
      if (next->first.first > now) return next->first.first - now;
      task = std::move(next->second);
      timer_due_.erase(next->first.second);
      timers_.erase(next);
    }
    try {
      task();
    } catch (const std::exception&) {
      // A task that fails has nobody to tell; the loop serves the others.
    }
  }
}

int EventLoop::wait_for_events(epoll_event* events, int count,
                               std::optional<std::chrono::nanoseconds> timeout) {
  if (has_pwait2_) {
    timespec wait{};
    if (timeout) {
      wait.tv_sec = static_cast<time_t>(timeout->count() / 1000000000);
      wait.tv_nsec = static_cast<long>(timeout->count() % 1000000000);
    }
    const int ready =
        ::epoll_pwait2(epoll_.get(), events, count, timeout ? &wait : nullptr, nullptr);
    if (ready >= 0 || errno != ENOSYS) return ready;
    has_pwait2_ = false;
  }
  int milliseconds = -1;
  if (timeout) {
    milliseconds = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        std::chrono::ceil<std::chrono::milliseconds>(*timeout).count(), 60000));
  }
  return ::epoll_wait(epoll_.get(), events, count, milliseconds);
}

void EventLoop::run() {
  loop_thread_id_ = std::this_thread::get_id();
  ::pthread_setname_np(::pthread_self(), thread_name_.c_str());
  // Timers microseconds away are kept to the microsecond rather than the
  // default 50 of slack, which a handler's short wait would otherwise add.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  std::vector<epoll_event> events(kEventsPerWait);
  for (;;) {
    const auto timeout = run_due_timers();
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    const int ready = wait_for_events(events.data(), kEventsPerWait, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        std::uint64_t count;
        [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      // Unwatched by a handler that ran before it in this batch.
      const auto watch = watches_.find(id);
      if (watch == watches_.end()) continue;
      // A copy: the handler may unwatch its own descriptor.
      const Handler handler = watch->second.handler;
      try {
        handler(events[i].events);
      } catch (const std::exception&) {
        // As for tasks: the loop goes on for the other descriptors.
      }
    }
  }
}

}  // namespace vesk
