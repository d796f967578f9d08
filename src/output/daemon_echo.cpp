/*
 * Turns each chunk of output into one queued piece, which the sending thread writes whole to
 * descriptor 1 or 2 according to its stream.
 */
#include "output/daemon_echo.h"

#include <unistd.h>

#include "runtime/logger.h"
#include "runtime/write_all.h"

namespace vesk::output {

DaemonEcho::DaemonEcho()
    : sending_(copy, cost, {kMaxQueuedPieces, kMaxQueuedBytes}, [](std::uint64_t dropped) {
        Logger::getInstance().log(INFO, std::to_string(dropped) +
                                            " pieces of the start-up script's output were not "
                                            "copied to orvd's own output (it was not taking "
                                            "them); they are kept with the script's output");
      }) {}

void DaemonEcho::write(Stream stream, std::string_view bytes) {
  if (sending_.full()) {
    // Counts one piece whatever its size, and comes before the bytes are copied, so a drop
    // allocates no string.
    sending_.dropped(1);
    return;
  }
  batch_.push_back(Piece{stream, std::string(bytes)});
  sending_.queue(batch_);
}

// Capacity, not size, is what the string holds in memory; text short enough to sit inside the
// Piece is counted twice, so the estimate errs high.
std::size_t DaemonEcho::cost(const Piece& piece) {
  return sizeof(Piece) + piece.bytes.capacity();
}

bool DaemonEcho::copy(const Piece& piece) {
  return write_all(piece.stream == Stream::kStdout ? STDOUT_FILENO : STDERR_FILENO, piece.bytes);
}

}  // namespace vesk::output
