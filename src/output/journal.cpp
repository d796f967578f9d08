#include "output/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

#include "runtime/logger.h"

namespace vesk::output {

namespace {

// The journal's stream as JOURNAL_STREAM writes it: "DEVICE:INODE", both decimal.
bool names_stream(std::string_view value, int fd) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  const auto [d_end, d_error] = std::from_chars(value.data(), value.data() + colon, device);
  const auto [i_end, i_error] =
      std::from_chars(value.data() + colon + 1, value.data() + value.size(), inode);
  if (d_error != std::errc() || d_end != value.data() + colon || i_error != std::errc() ||
      i_end != value.data() + value.size()) {
    return false;
  }
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

iovec field(const std::string& text) {
  return {const_cast<char*>(text.data()), text.size()};
}

}  // namespace

bool Journal::connected() {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  return names_stream(value, STDOUT_FILENO) || names_stream(value, STDERR_FILENO);
}

Journal::Journal(Sender sender)
    : queue_(std::make_shared<Queue>(std::move(sender))),
      thread_([shared = queue_] { run(*shared); }) {}

Journal::~Journal() {
  bool finished = false;
  {
    std::unique_lock lock(queue_->mutex);
    queue_->stopping = true;
    queue_->wake.notify_one();
    finished =
        queue_->finished_wake.wait_for(lock, kStopPatience, [&] { return queue_->finished; });
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void Journal::write(std::uint64_t id, const std::string& module, int pid, Stream stream,
                    std::string_view bytes) {
  auto& partials = partial_[static_cast<int>(stream)];
  auto begun = partials.find(id);
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::size_t pending = begun == partials.end() ? 0 : begun->second.text.size();
    if (newline == std::string_view::npos && pending + bytes.size() < kLineMax) {
      if (begun == partials.end()) begun = partials.emplace(id, Partial{module, pid, {}}).first;
      begun->second.text.append(bytes);
      partial_bytes_ += bytes.size();
      // Thousands of scripts each in the middle of a long line would hold
      // kLineMax each: past the bound, a line begun goes as it is.
      if (partial_bytes_ > kMaxPartialBytes) {
        partial_bytes_ -= begun->second.text.size();
        queue(module, pid, stream, begun->second.text);
        partials.erase(begun);
      }
      return;
    }
    // A whole line, or a piece of kLineMax bytes of one that is longer.
    const std::size_t take = newline == std::string_view::npos || pending + newline > kLineMax
                                 ? kLineMax - pending
                                 : newline;
    const bool ends_line = newline != std::string_view::npos && take == newline;
    if (begun != partials.end()) {
      partial_bytes_ -= begun->second.text.size();
      begun->second.text.append(bytes.substr(0, take));
      queue(module, pid, stream, begun->second.text);
      partials.erase(begun);
      begun = partials.end();
    } else {
      queue(module, pid, stream, bytes.substr(0, take));
    }
    bytes.remove_prefix(take + (ends_line ? 1 : 0));
  }
}

void Journal::close(std::uint64_t id, Stream stream) {
  auto& partials = partial_[static_cast<int>(stream)];
  const auto begun = partials.find(id);
  if (begun == partials.end()) return;
  partial_bytes_ -= begun->second.text.size();
  queue(begun->second.module, begun->second.pid, stream, begun->second.text);
  partials.erase(begun);
}

void Journal::queue(const std::string& module, int pid, Stream stream, std::string_view text) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->queued_bytes + text.size() > kMaxQueuedBytes) {
      ++queue_->dropped_since_told;
      ++queue_->lost_lines;
      return;
    }
    queue_->queued_bytes += text.size();
    queue_->lines.push_back(Line{module, pid, stream, std::string(text)});
  }
  queue_->wake.notify_one();
}

void Journal::run(Queue& queue) {
  std::unique_lock lock(queue.mutex);
  for (;;) {
    queue.wake.wait(lock, [&] { return queue.stopping || !queue.lines.empty(); });
    if (queue.lines.empty()) break;
    Line line = std::move(queue.lines.front());
    queue.lines.pop_front();
    queue.queued_bytes -= line.text.size();
    const std::uint64_t dropped =
        queue.lines.empty() ? std::exchange(queue.dropped_since_told, 0) : 0;
    lock.unlock();

    if (!queue.sender(line)) ++queue.lost_lines;
    if (dropped > 0) {
      Logger::getInstance().log(INFO, std::to_string(dropped) +
                                          " lines of scripts' output did not reach the journal "
                                          "(it was not taking them fast enough)");
    }
    lock.lock();
  }
  queue.finished = true;
  queue.finished_wake.notify_all();
}

bool Journal::send_to_journal(const Line& line) {
  const std::string message = "MESSAGE=" + line.text;
  const std::string priority = line.stream == Stream::kStderr ? "PRIORITY=4" : "PRIORITY=6";
  const std::string module = "ORVD_MODULE=" + line.module;
  const std::string identifier = "SYSLOG_IDENTIFIER=" + line.module;
  const std::string pid = "ORVD_PID=" + std::to_string(line.pid);
  const std::string object_pid = "OBJECT_PID=" + std::to_string(line.pid);
  const std::string syslog_pid = "SYSLOG_PID=" + std::to_string(line.pid);
  const std::string stream = std::string("ORVD_STREAM=") + stream_name(line.stream);
  const iovec fields[] = {field(message), field(priority),   field(module),     field(identifier),
                          field(pid),     field(object_pid), field(syslog_pid), field(stream)};
  // The function itself, not the macro of the same name, which would add
  // this file's name and line as the entry's code location.
  return (sd_journal_sendv)(fields, static_cast<int>(std::size(fields))) >= 0;
}

}  // namespace vesk::output
