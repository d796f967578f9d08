#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "output/output_store.h"
#include "output/sending_thread.h"

namespace vesk::output {

// Sends what captured scripts write to the systemd journal, a line an entry,
// with fields of its own: ORVD_MODULE, ORVD_PID, ORVD_STREAM, OBJECT_PID
// (which the journal honours for root senders), SYSLOG_IDENTIFIER (the
// module) and SYSLOG_PID, and PRIORITY 6 (info) for standard output, 4
// (warning) for standard error. It goes through libsystemd's
// sd_journal_sendv, to the journal's own socket.
//
// Lines are cut from the bytes on the reader's thread, which never waits for
// the journal: they queue for a thread of this object that sends them,
// within kMaxQueuedLines and kMaxQueuedBytes of what they really cost (each
// line its entry and its text, so that a flood of empty lines is bounded as
// well as one of long lines). Once the queue is full, what comes is dropped
// as bytes, before it is cut into lines, and counted in lines; a log line
// says so once the journal takes lines again. The daemon's stop waits for
// a journal that hangs no longer than kStopPatience (see SendingThread).
class Journal {
 public:
  // A line longer than this is sent in pieces of this size.
  static constexpr std::size_t kLineMax = 16 * 1024;
  static constexpr std::size_t kMaxQueuedBytes = 4 * 1024 * 1024;
  // The journal's own default rate limit lets a unit log 10,000 lines in 30 s.
  static constexpr std::size_t kMaxQueuedLines = 16 * 1024;
  // Lines begun and not ended, all scripts together.
  static constexpr std::size_t kMaxPartialBytes = 4 * 1024 * 1024;

  // Whether this process's standard output or error is the journal's stream
  // (JOURNAL_STREAM names its device and inode), as under a unit with the
  // default StandardOutput=journal.
  static bool connected();

  // One line as it goes to the journal.
  struct Line {
    std::string module;
    int pid;
    Stream stream;
    std::string text;
  };
  // Hands one line to the journal; false when it refused it.
  using Sender = std::function<bool(const Line&)>;
  // sd_journal_sendv with the fields above.
  static bool send_to_journal(const Line& line);

  // How long a stop waits for what is queued to be sent.
  static constexpr std::chrono::milliseconds kStopPatience = SendingThread<Line>::kStopPatience;

  // Starts the sending thread; raises std::system_error when it cannot.
  explicit Journal(Sender sender = send_to_journal);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Reader's thread only. Bytes that record `id` read on `stream`; whole
  // lines go to the journal, the rest waits for its newline.
  void write(std::uint64_t id, const std::string& module, int pid, Stream stream,
             std::string_view bytes);
  // Reader's thread only. The stream has ended: a last line without newline
  // goes too.
  void close(std::uint64_t id, Stream stream);

  // Lines that did not reach the journal: dropped from a full queue, or
  // refused by the journal.
  std::uint64_t lost_lines() const { return sending_.lost(); }

 private:
  struct Partial {
    std::string module;
    int pid = 0;
    std::string text;
    // Its beginning was dropped: the rest of the line goes too.
    bool lost = false;
  };

  // What a queued line costs in memory: its entry and its text's.
  static std::size_t cost(const Line& line);
  // Adds a line to `batch_`, which is queued at once at the end of a write.
  void add(const std::string& module, int pid, Stream stream, std::string_view text);
  // The queue is full: `bytes` go uncut, their lines counted as lost.
  void drop(std::uint64_t id, const std::string& module, int pid, Stream stream,
            std::string_view bytes);

  // Reader's thread only: lines begun and not ended, by record and stream.
  std::unordered_map<std::uint64_t, Partial> partial_[2];
  std::size_t partial_bytes_ = 0;
  std::vector<Line> batch_;  // the lines of one write(), to be queued

  SendingThread<Line> sending_;  // last: its thread starts once the members above exist
};

}  // namespace vesk::output
