#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "output/daemon_echo.h"
#include "output/journal.h"
#include "output/output_store.h"
#include "process/captured_output.h"
#include "runtime/event_loop.h"
#include "runtime/unique_fd.h"

namespace vesk::output {

// Whether what a script writes also goes where the daemon's own output goes
// (the start-up script, which writes there as it always did), through a
// DaemonEcho that never holds up the reader.
enum class Echo { kNo, kToDaemon };

// Drains the pipes of every captured script on one event loop, into the
// store (and to the journal, and the daemon's own streams, where asked). It
// reads whatever is there whenever it is there and never stops reading, so
// a script never waits for the daemon beyond the pipe's own capacity; past
// the store's bounds bytes are dropped, never held back. A pidfd per script
// tells the store when it has ended, without reaping it (its owner does).
//
// A script's pipes are read until their writers are all gone: the script,
// and whatever it started that still holds them.
//
// A pipe that a script keeps writing to is read in batches: after a read,
// its next read waits as long as the pipe takes to gather a quarter of its
// capacity at the rate it was just filled, never more than kMaxBatchWait. A
// script writing line by line then wakes the reader about once a
// millisecond rather than once a line, which costs the script itself the
// most (each write that wakes a reader pays for the wake-up). A script
// writing flat out gets a pipe of kLargePipeBytes (at most kMaxLargePipes of
// them at once: they count against the user's share of pipe memory), whose
// bytes beyond what the ring can keep are dropped without being copied
// (spliced to /dev/null) unless the journal or the daemon's own output needs
// them. A script writing now and then is read at once, every time.
class OutputReader {
 public:
  static constexpr std::chrono::microseconds kMaxBatchWait{1000};
  static constexpr int kLargePipeBytes = 1024 * 1024;
  static constexpr std::size_t kMaxLargePipes = 16;

  // The loop must outlive the reader, and run its tasks only while both
  // live (stop it before destroying the reader). `journal` may be null.
  OutputReader(std::shared_ptr<OutputStore> store, EventLoop& loop, Journal* journal);
  ~OutputReader();
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  // A sink for ProcessTask and ProcessList: opens a record of `module` in
  // the store for each child and reads its pipes from then on.
  OutputSink sink(std::string module, Echo echo = Echo::kNo);

  // Any thread: reads the pipes of child `pid` into record `id`. When the
  // loop has stopped the pipes are closed (the daemon is stopping).
  void take(std::uint64_t id, pid_t pid, std::string module, CapturedPipes pipes, Echo echo);

  // What a captured script holds of the daemon's descriptors while it (or
  // what it started) writes: two pipes and a pidfd.
  static constexpr std::size_t kDescriptorsPerScript = 3;
  // Any thread: the descriptors the reader holds now, of scripts and of
  // whatever they started that still holds their pipes.
  std::size_t descriptors() const { return descriptors_.load(std::memory_order_relaxed); }
  // Any thread: whether another script may be captured. The reader keeps to
  // half of the process's descriptors (RLIMIT_NOFILE), so that the front
  // door, which leaves it that half, keeps the other for connections.
  bool has_room() const;

 private:
  struct Pipe {
    UniqueFd fd;
    EventLoop::Clock::time_point read_at;  // when it was last read
    bool armed = true;                     // its events are watched now
    bool large = false;                    // it has kLargePipeBytes
  };
  struct Child {
    std::uint64_t id = 0;
    pid_t pid = 0;
    std::string module;
    Echo echo = Echo::kNo;
    Pipe pipes[2];
    UniqueFd pidfd;
  };

  // Loop thread only, below.
  void watch(std::unique_ptr<Child> child);
  void on_readable(Child& child, Stream stream);
  // Reads what the pipe holds now; closes it at its end (and the child may
  // then be gone).
  void read_pipe(Child& child, Stream stream);
  void on_ended(Child& child);
  // Arms the pipe again, at once or once a batch has had time to gather.
  void read_again(Child& child, Stream stream, std::size_t bytes);
  // Drops, uncopied, what the pipe holds beyond what the ring keeps.
  std::size_t skip_beyond_ring(const Child& child, int fd);
  void close_pipe(Child& child, Stream stream);
  void forget_if_done(Child& child);

  std::shared_ptr<OutputStore> store_;
  EventLoop& loop_;
  Journal* const journal_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Child>> children_;
  DaemonEcho echo_;
  std::string copy_;  // what one read brought, for the journal and the echo
  UniqueFd devnull_;  // where skipped bytes go
  std::size_t large_pipes_ = 0;
  std::atomic<std::size_t> descriptors_{0};
};

}  // namespace vesk::output
