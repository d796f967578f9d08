#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "output/output_store.h"
#include "output/sending_thread.h"

namespace vesk::output {

// Where the start-up script's output goes besides the store: the daemon's
// own standard output and error, where it wrote before its output was kept.
// Written by a thread of its own from a bounded queue, so that a daemon
// whose own output blocks (a pipe nobody reads, a terminal on hold) never
// holds up the reader, and with it every captured script: past the bound
// the copy drops, and a log line says how much once it catches up.
class DaemonEcho {
 public:
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
  static constexpr std::size_t kMaxQueuedPieces = 1024;

  // Starts the writing thread; raises std::system_error when it cannot.
  DaemonEcho();

  // Reader's thread only: `bytes` the start-up script wrote on `stream`.
  void write(Stream stream, std::string_view bytes);
  // Pieces (what one read brought) that were not copied.
  std::uint64_t lost() const { return sending_.lost(); }

 private:
  struct Piece {
    Stream stream;
    std::string bytes;
  };
  static std::size_t cost(const Piece& piece);
  static bool copy(const Piece& piece);

  std::vector<Piece> batch_;
  SendingThread<Piece> sending_;  // last: its thread starts once the members above exist
};

}  // namespace vesk::output
