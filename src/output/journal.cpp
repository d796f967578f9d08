#include "output/journal.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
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
    : sending_(
          std::move(sender), cost, {kMaxQueuedLines, kMaxQueuedBytes}, [](std::uint64_t dropped) {
            Logger::getInstance().log(INFO, std::to_string(dropped) +
                                                " lines of scripts' output did not reach the "
                                                "journal (it was not taking them fast enough)");
          }) {}

void Journal::write(std::uint64_t id, const std::string& module, int pid, Stream stream,
                    std::string_view bytes) {
  if (sending_.full()) {
    drop(id, module, pid, stream, bytes);
    return;
  }
  auto& partials = partial_[static_cast<int>(stream)];
  auto begun = partials.find(id);
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const std::size_t pending = begun == partials.end() ? 0 : begun->second.text.size();
    if (begun != partials.end() && begun->second.lost) {
      // The rest of a line whose beginning was dropped: it ends here, or later.
      if (newline == std::string_view::npos) break;
      partials.erase(begun);
      begun = partials.end();
      sending_.dropped(1);
      bytes.remove_prefix(newline + 1);
      continue;
    }
    if (newline == std::string_view::npos && pending + bytes.size() < kLineMax) {
      if (begun == partials.end()) begun = partials.emplace(id, Partial{module, pid, {}}).first;
      begun->second.text.append(bytes);
      partial_bytes_ += bytes.size();
      // Thousands of scripts each in the middle of a long line would hold
      // kLineMax each: past the bound, a line begun goes as it is.
      if (partial_bytes_ > kMaxPartialBytes) {
        partial_bytes_ -= begun->second.text.size();
        add(module, pid, stream, begun->second.text);
        partials.erase(begun);
      }
      break;
    }
    // A whole line, or a piece of kLineMax bytes of one that is longer.
    const std::size_t take = newline == std::string_view::npos || pending + newline > kLineMax
                                 ? kLineMax - pending
                                 : newline;
    const bool ends_line = newline != std::string_view::npos && take == newline;
    if (begun != partials.end()) {
      partial_bytes_ -= begun->second.text.size();
      begun->second.text.append(bytes.substr(0, take));
      add(module, pid, stream, begun->second.text);
      partials.erase(begun);
      begun = partials.end();
    } else {
      add(module, pid, stream, bytes.substr(0, take));
    }
    bytes.remove_prefix(take + (ends_line ? 1 : 0));
  }
  sending_.queue(batch_);
}

void Journal::drop(std::uint64_t id, const std::string& module, int pid, Stream stream,
                   std::string_view bytes) {
  auto& partials = partial_[static_cast<int>(stream)];
  auto begun = partials.find(id);
  const auto lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  // Each newline ends a line that is lost; one not ended yet is counted
  // when it ends.
  const std::uint64_t lost = lines;
  if (begun != partials.end()) {
    partial_bytes_ -= begun->second.text.size();
    begun->second.text.clear();
    begun->second.text.shrink_to_fit();
  }
  if (bytes.empty() || bytes.back() != '\n') {
    // What follows the last newline begins a line that goes too.
    if (begun == partials.end()) begun = partials.emplace(id, Partial{module, pid, {}}).first;
    begun->second.lost = true;
  } else if (begun != partials.end()) {
    partials.erase(begun);
  }
  sending_.dropped(lost);
}

void Journal::close(std::uint64_t id, Stream stream) {
  auto& partials = partial_[static_cast<int>(stream)];
  const auto begun = partials.find(id);
  if (begun == partials.end()) return;
  partial_bytes_ -= begun->second.text.size();
  if (begun->second.lost) {
    sending_.dropped(1);
  } else if (!begun->second.text.empty()) {
    add(begun->second.module, begun->second.pid, stream, begun->second.text);
  }
  partials.erase(begun);
  sending_.queue(batch_);
}

std::size_t Journal::cost(const Line& line) {
  // A string's text is its own allocation only past what fits in it.
  static const std::size_t kInPlace = std::string().capacity();
  const auto heap = [](const std::string& text) {
    return text.capacity() > kInPlace ? text.capacity() + 1 : 0;
  };
  return sizeof(Line) + heap(line.module) + heap(line.text);
}

void Journal::add(const std::string& module, int pid, Stream stream, std::string_view text) {
  batch_.push_back(Line{module, pid, stream, std::string(text)});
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
