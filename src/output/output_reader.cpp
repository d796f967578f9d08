#include "output/output_reader.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vesk::output {

namespace {

constexpr Stream kStreams[] = {Stream::kStdout, Stream::kStderr};
// A pipe that gathers less than this within the longest wait is read at
// once: batching it would save next to nothing.
constexpr double kSlowBytes = 1024;
// A wait this short is not worth a timer.
constexpr std::chrono::microseconds kShortestWait{5};
// Filled faster than this (64 MB/s), a pipe gets kLargePipeBytes.
constexpr double kFastBytesPerMicrosecond = 64;
// A pipe's capacity unless it was made larger: Linux's default.
constexpr std::size_t kDefaultPipeBytes = 64 * 1024;

// pidfd_open(2), Linux 5.3; glibc 2.36 has no wrapper of its own.
int pidfd_of(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

OutputReader::OutputReader(std::shared_ptr<OutputStore> store, EventLoop& loop, Journal* journal)
    : store_(std::move(store)),
      loop_(loop),
      journal_(journal),
      // Without it nothing is skipped: every byte is read.
      devnull_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}

OutputReader::~OutputReader() = default;

OutputSink OutputReader::sink(std::string module, Echo echo) {
  return [this, module = std::move(module), echo](
             pid_t pid, std::chrono::system_clock::time_point started, CapturedPipes pipes) {
    std::unique_ptr<OutputClaim> claim = store_->open(pid, started, module);
    take(claim->id(), pid, module, std::move(pipes), echo);
    return claim;
  };
}

void OutputReader::take(std::uint64_t id, pid_t pid, std::string module, CapturedPipes pipes,
                        Echo echo) {
  auto child = std::make_unique<Child>();
  child->id = id;
  child->pid = pid;
  child->module = std::move(module);
  child->echo = echo;
  child->pipes[0].fd = std::move(pipes.out);
  child->pipes[1].fd = std::move(pipes.err);
  // Here, not on the loop: the caller holds the child unreaped until this
  // returns, and later its pid may name another process. Without pidfds (a
  // kernel before 5.3) the end counts as the pipes' end.
  child->pidfd = UniqueFd(pidfd_of(pid));
  const std::size_t held = child->pidfd ? kDescriptorsPerScript : kDescriptorsPerScript - 1;
  descriptors_ += held;
  // The task owns the child: a function the loop runs must be copyable.
  auto handed = std::make_shared<std::unique_ptr<Child>>(std::move(child));
  if (!loop_.post([this, handed] { watch(std::move(*handed)); })) {
    descriptors_ -= held;
    for (const Stream stream : kStreams) store_->close_stream(id, stream);
    store_->note_end(id);
  }
}

bool OutputReader::has_room() const {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return true;
  return descriptors() + kDescriptorsPerScript <= static_cast<std::size_t>(limit.rlim_cur) / 2;
}

void OutputReader::watch(std::unique_ptr<Child> owned) {
  Child& child = *owned;
  children_.emplace(child.id, std::move(owned));
  for (const Stream stream : kStreams) {
    Pipe& pipe = child.pipes[static_cast<int>(stream)];
    pipe.read_at = EventLoop::Clock::now();
    loop_.watch(pipe.fd.get(), EPOLLIN,
                [this, &child, stream](std::uint32_t) { on_readable(child, stream); });
  }
  if (child.pidfd) {
    loop_.watch(child.pidfd.get(), EPOLLIN, [this, &child](std::uint32_t) { on_ended(child); });
  }
}

void OutputReader::on_readable(Child& child, Stream stream) {
  // The two pipes are read apart, and the ring keeps what was read last:
  // a line on one stream read before the other's backlog (a script that
  // floods standard output, then says why it stops on standard error)
  // would be pushed out by bytes written before it. Whichever holds more
  // is read first, so that the short one comes last and stays.
  const Stream other = stream == Stream::kStdout ? Stream::kStderr : Stream::kStdout;
  const UniqueFd& other_fd = child.pipes[static_cast<int>(other)].fd;
  int other_queued = 0;
  int queued = 0;
  if (other_fd && ::ioctl(other_fd.get(), FIONREAD, &other_queued) == 0 && other_queued > 0 &&
      ::ioctl(child.pipes[static_cast<int>(stream)].fd.get(), FIONREAD, &queued) == 0 &&
      other_queued > queued) {
    read_pipe(child, other);
  }
  // Last: the child may be gone after it.
  read_pipe(child, stream);
}

void OutputReader::read_pipe(Child& child, Stream stream) {
  Pipe& pipe = child.pipes[static_cast<int>(stream)];
  const bool to_journal = journal_ != nullptr && child.echo == Echo::kNo;
  const bool echoed = child.echo == Echo::kToDaemon;
  const bool copied = to_journal || echoed;
  const std::size_t skipped = pipe.large && !copied ? skip_beyond_ring(child, pipe.fd.get()) : 0;
  // Until the pipe is empty, up to a large pipe's worth: a batch gathered in
  // a large pipe is more than one fill() takes, and bytes that are copied
  // cannot be skipped.
  std::size_t bytes = 0;
  OutputStore::Fill fill;
  do {
    copy_.clear();
    fill = store_->fill(child.id, stream, pipe.fd.get(), copied ? &copy_ : nullptr);
    bytes += fill.bytes;
    if (fill.bytes > 0) {
      if (to_journal) journal_->write(child.id, child.module, child.pid, stream, copy_);
      // Where the script wrote before its output was kept.
      if (echoed) echo_.write(stream, copy_);
    }
  } while (!fill.ended && fill.bytes == OutputStore::kMaxRead &&
           bytes < static_cast<std::size_t>(kLargePipeBytes));
  if (!fill.ended) {
    read_again(child, stream, bytes + skipped);
    return;
  }
  close_pipe(child, stream);
  if (to_journal) journal_->close(child.id, stream);
  forget_if_done(child);
}

void OutputReader::close_pipe(Child& child, Stream stream) {
  Pipe& pipe = child.pipes[static_cast<int>(stream)];
  loop_.unwatch(pipe.fd.get());
  pipe.fd.reset();
  --descriptors_;
  if (pipe.large) --large_pipes_;
  pipe.large = false;
  store_->close_stream(child.id, stream);
}

std::size_t OutputReader::skip_beyond_ring(const Child& child, int fd) {
  int queued = 0;
  const std::size_t ring = store_->ring_bytes();
  if (!devnull_ || ::ioctl(fd, FIONREAD, &queued) != 0 ||
      static_cast<std::size_t>(queued) <= ring) {
    return 0;
  }
  const ssize_t skipped = ::splice(fd, nullptr, devnull_.get(), nullptr,
                                   static_cast<std::size_t>(queued) - ring, SPLICE_F_NONBLOCK);
  if (skipped <= 0) return 0;
  store_->skip(child.id, static_cast<std::size_t>(skipped));
  return static_cast<std::size_t>(skipped);
}

void OutputReader::read_again(Child& child, Stream stream, std::size_t bytes) {
  using namespace std::chrono;
  Pipe& pipe = child.pipes[static_cast<int>(stream)];
  const int fd = pipe.fd.get();
  const auto now = EventLoop::Clock::now();
  const auto since = duration<double, std::micro>(now - pipe.read_at).count();
  pipe.read_at = now;
  // Bytes a microsecond, as the pipe was just filled.
  const double rate = since > 0 ? static_cast<double>(bytes) / since : 0;
  if (!pipe.large && rate >= kFastBytesPerMicrosecond && large_pipes_ < kMaxLargePipes &&
      ::fcntl(fd, F_SETPIPE_SZ, kLargePipeBytes) >= 0) {
    pipe.large = true;
    ++large_pipes_;
  }
  const double batch = (pipe.large ? kLargePipeBytes : kDefaultPipeBytes) / 4.0;
  const double gathered = rate * static_cast<double>(kMaxBatchWait.count());
  const auto wait =
      gathered < kSlowBytes
          ? microseconds(0)
          : std::min(kMaxBatchWait, microseconds(static_cast<long long>(batch / rate)));
  if (wait < kShortestWait) {
    if (!pipe.armed) loop_.rearm(fd, EPOLLIN);
    pipe.armed = true;
    return;
  }
  // Only an end (EPOLLHUP) or an error wakes the loop for it meanwhile.
  if (pipe.armed) loop_.rearm(fd, 0);
  pipe.armed = false;
  // By id: the timer must find the child, and the pipe, still there.
  loop_.call_at(now + wait, [this, id = child.id, stream] {
    const auto found = children_.find(id);
    if (found == children_.end()) return;
    Pipe& waited = found->second->pipes[static_cast<int>(stream)];
    if (!waited.fd || waited.armed) return;
    loop_.rearm(waited.fd.get(), EPOLLIN);
    waited.armed = true;
  });
}

void OutputReader::on_ended(Child& child) {
  loop_.unwatch(child.pidfd.get());
  child.pidfd.reset();
  --descriptors_;
  store_->note_end(child.id);
  forget_if_done(child);
}

void OutputReader::forget_if_done(Child& child) {
  if (child.pipes[0].fd || child.pipes[1].fd) return;
  // Without a pidfd, the end of the output stands for the script's.
  if (child.pidfd) return;
  store_->note_end(child.id);
  // Last: `child` is gone after this.
  children_.erase(child.id);
}

}  // namespace vesk::output
