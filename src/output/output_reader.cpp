#include "output/output_reader.h"

#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "runtime/write_all.h"

namespace vesk::output {

namespace {

constexpr Stream kStreams[] = {Stream::kStdout, Stream::kStderr};

// pidfd_open(2), Linux 5.3; glibc 2.36 has no wrapper of its own.
int pidfd_of(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

OutputReader::OutputReader(std::shared_ptr<OutputStore> store, EventLoop& loop, Journal* journal)
    : store_(std::move(store)), loop_(loop), journal_(journal) {}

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
  child->pipes[0] = std::move(pipes.out);
  child->pipes[1] = std::move(pipes.err);
  // Here, not on the loop: the caller holds the child unreaped until this
  // returns, and later its pid may name another process. Without pidfds (a
  // kernel before 5.3) the end counts as the pipes' end.
  child->pidfd = UniqueFd(pidfd_of(pid));
  // The task owns the child: a function the loop runs must be copyable.
  auto handed = std::make_shared<std::unique_ptr<Child>>(std::move(child));
  if (!loop_.post([this, handed] { watch(std::move(*handed)); })) {
    for (const Stream stream : kStreams) store_->close_stream(id, stream);
    store_->note_end(id);
  }
}

void OutputReader::watch(std::unique_ptr<Child> owned) {
  Child& child = *owned;
  children_.emplace(child.id, std::move(owned));
  for (const Stream stream : kStreams) {
    const int fd = child.pipes[static_cast<int>(stream)].get();
    loop_.watch(fd, EPOLLIN, [this, &child, stream](std::uint32_t) { on_readable(child, stream); });
  }
  if (child.pidfd) {
    loop_.watch(child.pidfd.get(), EPOLLIN, [this, &child](std::uint32_t) { on_ended(child); });
  }
}

void OutputReader::on_readable(Child& child, Stream stream) {
  UniqueFd& pipe = child.pipes[static_cast<int>(stream)];
  const bool to_journal = journal_ != nullptr && child.echo == Echo::kNo;
  const bool echoed = child.echo == Echo::kToDaemon;
  copy_.clear();
  const OutputStore::Fill fill =
      store_->fill(child.id, stream, pipe.get(), to_journal || echoed ? &copy_ : nullptr);
  if (fill.bytes > 0) {
    if (to_journal) journal_->write(child.id, child.module, child.pid, stream, copy_);
    // Where the script wrote before its output was kept. A daemon whose own
    // output blocks is stuck anyway: its log lines wait there too.
    if (echoed) write_all(stream == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO, copy_);
  }
  if (!fill.ended) return;
  loop_.unwatch(pipe.get());
  pipe.reset();
  store_->close_stream(child.id, stream);
  if (to_journal) journal_->close(child.id, stream);
  forget_if_done(child);
}

void OutputReader::on_ended(Child& child) {
  loop_.unwatch(child.pidfd.get());
  child.pidfd.reset();
  store_->note_end(child.id);
  forget_if_done(child);
}

void OutputReader::forget_if_done(Child& child) {
  if (child.pipes[0] || child.pipes[1]) return;
  // Without a pidfd, the end of the output stands for the script's.
  if (child.pidfd) return;
  store_->note_end(child.id);
  // Last: `child` is gone after this.
  children_.erase(child.id);
}

}  // namespace vesk::output
