#include "ssh/forward_loop.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace vesk::ssh {

namespace {

constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

std::uint64_t key_of(int fd, std::uint32_t generation) {
  return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

ForwardLoop& ForwardLoop::instance() {
  // Never destroyed: its thread runs until the process ends, and exit() must
  // not destroy what it uses. A child forked after the loop started (a test's
  // death test) has no loop thread and gets a loop of its own.
  static std::mutex mutex;
  static ForwardLoop* loop = nullptr;
  std::lock_guard lock(mutex);
  if (loop == nullptr || loop->owner_ != getpid()) loop = new ForwardLoop;
  return *loop;
}

ForwardLoop::ForwardLoop()
    : owner_(getpid()),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wake_) {
    throw std::runtime_error("cannot make the ssh forwards' loop: " +
                             std::string(std::strerror(errno)));
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeKey;
  epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread thread([this] { loop(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  loop_id_ = thread.get_id();
  thread.detach();
}

void ForwardLoop::watch(int fd, Handler handler) {
  const std::uint32_t generation = next_generation_++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = key_of(fd, generation);
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
    throw std::runtime_error("cannot watch a descriptor: " + std::string(std::strerror(errno)));
  }
  watches_[fd] = Watch{generation, std::move(handler)};
}

void ForwardLoop::watch_listener(int fd, std::function<void(UniqueFd)> accepted) {
  watch(fd, [this, fd, accepted = std::move(accepted)] { accept_from(fd, accepted); });
}

void ForwardLoop::accept_from(int fd, const std::function<void(UniqueFd)>& accepted) {
  UniqueFd connection(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection) {
    accepted(std::move(connection));
  } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
    rest(fd);
  }
}

void ForwardLoop::rest(int fd) {
  const auto found = watches_.find(fd);
  if (found == watches_.end()) return;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  resting_.emplace(Clock::now() + kAcceptPause, key_of(fd, found->second.generation));
}

int ForwardLoop::wake_rested() {
  const auto now = Clock::now();
  while (!resting_.empty() && resting_.begin()->first <= now) {
    const std::uint64_t key = resting_.begin()->second;
    resting_.erase(resting_.begin());
    const int fd = static_cast<int>(key & 0xffffffffU);
    const auto found = watches_.find(fd);
    // Unwatched while it rested, and perhaps the number taken since.
    if (found == watches_.end() || found->second.generation != key >> 32) continue;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
  }
  if (resting_.empty()) return -1;
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(resting_.begin()->first - now).count());
}

void ForwardLoop::unwatch(int fd) {
  if (watches_.erase(fd) > 0) epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void ForwardLoop::run(const std::function<void()>& job) {
  if (std::this_thread::get_id() == loop_id_) return job();
  std::packaged_task<void()> task(job);
  std::future<void> done = task.get_future();
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(wake_.get(), &one, sizeof one);
  done.get();
}

void ForwardLoop::run_jobs() {
  std::uint64_t count = 0;
  [[maybe_unused]] const auto drained = read(wake_.get(), &count, sizeof count);
  std::deque<std::packaged_task<void()>> jobs;
  {
    std::lock_guard lock(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

void ForwardLoop::loop() {
  epoll_event events[64];
  for (;;) {
    const int ready = epoll_wait(epoll_.get(), events, 64, wake_rested());
    if (ready < 0) continue;  // EINTR; nothing else can fail on a valid epoll
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        run_jobs();
        continue;
      }
      const int fd = static_cast<int>(key & 0xffffffffU);
      const auto found = watches_.find(fd);
      // An earlier handler of this round may have unwatched it, and a new
      // watch may have taken the number since.
      if (found == watches_.end() || found->second.generation != key >> 32) continue;
      // A copy: the handler may unwatch, which destroys the stored one.
      const Handler handler = found->second.handler;
      try {
        handler();
      } catch (...) {
        // A handler that failed leaves its forward to report it; the loop
        // serves the others.
      }
    }
  }
}

}  // namespace vesk::ssh
