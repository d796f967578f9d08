#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "process/captured_output.h"

namespace vesk::output {

// How a captured script's command text ends, after "bash PATH", where one
// whose output is discarded has " 1>/dev/null": both streams go to orvd.
inline constexpr const char* kCapturedRedirections = " 1>[orvd] 2>[orvd]";

enum class Stream : std::uint8_t { kStdout = 0, kStderr = 1 };
// "stdout", "stderr".
const char* stream_name(Stream stream);

using Clock = std::chrono::system_clock;
// Times are kept, and shown, to the millisecond.
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// What the store keeps at most. Memory is counted as the blocks that hold
// bytes and the room held for the headers of the chunks; a record's own few
// hundred bytes are bounded by how many records there are.
struct Limits {
  // Per script: its last bytes, whatever it writes.
  std::size_t ring_bytes = 64 * 1024;
  // All scripts together. Past it, the output of ended scripts goes first,
  // the script that ended first first; then the oldest output of the
  // running ones.
  std::size_t budget_bytes = 64 * 1024 * 1024;
  // Per script: a script writing a byte a millisecond would otherwise keep
  // more headers than bytes.
  std::size_t max_chunks = 4096;
  // Scripts whose owner no longer lists them (a kill took them off the
  // list), kept for a later look; the first to be unlisted goes first.
  std::size_t max_unlisted = 1000;
  // Modules whose lifetime sums are kept, besides those with output kept
  // now: past it, the one whose script started longest ago goes.
  std::size_t max_modules = 10000;
};

// A stretch of one stream's bytes, read at one moment (to the millisecond).
struct Chunk {
  Stream stream = Stream::kStdout;
  Millis time{};
  std::uint64_t offset = 0;  // of its first byte in the script's output
  std::string bytes;
};

// What the store knows of one script's output.
struct ScriptOutput {
  std::uint64_t id = 0;
  int pid = 0;
  Millis started{};
  std::string module;
  std::uint64_t bytes = 0;    // written, both streams together
  std::uint64_t dropped = 0;  // of those, the first ones no longer kept
  std::uint64_t evicted = 0;  // of those, the ones the budget for all scripts took
  bool ended = false;         // the script's process has ended
  bool open = true;           // a pipe is still open: more may come
  bool listed = true;         // its owner still lists the script
};

// An answer to a read: the chunks from `from` on, and where to go on.
struct Page {
  ScriptOutput script;
  // The offset of the first byte returned: later than asked when the bytes
  // asked for were dropped meanwhile.
  std::uint64_t from = 0;
  std::uint64_t next = 0;
  std::vector<Chunk> chunks;
};

// The lifetime sums of a module's scripts, forgotten ones included.
struct ModuleTotals {
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
};

struct StoreTotals {
  std::size_t budget_bytes = 0;
  std::size_t ring_bytes = 0;
  std::size_t held_bytes = 0;
  std::map<std::string, ModuleTotals, std::less<>> modules;
};

// Every captured script's output: per script a ring of its last bytes in
// fixed blocks, with the stream and time of each chunk, within one budget
// for all. Records are found by pid and start, as the status route names a
// script, so that a newer script the kernel gave the same pid is never read
// by mistake. Safe to use from several threads; its lock is a leaf.
class OutputStore : public std::enable_shared_from_this<OutputStore> {
 public:
  // Bytes a block holds: what is dropped at once, and what one read of a
  // pipe (the pipe's default 64 KiB) fills at most 16 of.
  static constexpr std::size_t kBlockBytes = 4096;
  // The most one fill() reads: a pipe's default capacity.
  static constexpr std::size_t kMaxRead = 64 * 1024;

  explicit OutputStore(Limits limits = {});
  ~OutputStore();
  OutputStore(const OutputStore&) = delete;
  OutputStore& operator=(const OutputStore&) = delete;

  // A new record for a script's output, and the claim its owner holds on it
  // (which keeps a weak reference: it may outlive the store). `started` is
  // cut to the millisecond. A record of the same pid and start replaces the
  // older one as what a look-up finds.
  std::unique_ptr<OutputClaim> open(int pid, Clock::time_point started, std::string module);

  struct Fill {
    std::size_t bytes = 0;  // read
    bool ended = false;     // the pipe is at its end (or failed): close it
  };
  // Reads what `fd` (non-blocking) holds, up to kMaxRead, straight into the
  // record's blocks, without waiting; appends what it read to `*copy` when
  // given. A forgotten record's bytes are read and counted, not kept.
  Fill fill(std::uint64_t id, Stream stream, int fd, std::string* copy = nullptr);
  // Appends bytes as fill() would, read at `time`; none is nothing.
  void append(std::uint64_t id, Stream stream, std::string_view bytes,
              Clock::time_point time = Clock::now());
  // `bytes` more were written and dropped unread (more than the ring could
  // keep): counted, and with them everything kept so far, which is older.
  void skip(std::uint64_t id, std::size_t bytes);
  // The stream's pipe has ended: nothing more comes on it.
  void close_stream(std::uint64_t id, Stream stream);
  // The script's process has ended; its output is now among the first to go.
  void note_end(std::uint64_t id);
  // The module was deleted: its lifetime sums go, unless output of its
  // scripts is still kept.
  void forget_module(std::string_view module);

  // The script's output from `from` on, at most `max_bytes` of it; nullopt
  // when no record has that pid and start. `from` past the end of the
  // output gives no chunks.
  std::optional<Page> read(int pid, Millis started, std::uint64_t from,
                           std::size_t max_bytes = kMaxRead) const;
  // Every record of that pid, or of that module, oldest start first.
  std::vector<ScriptOutput> with_pid(int pid) const;
  std::vector<ScriptOutput> of_module(std::string_view module) const;
  // The record behind a claim's id, when it is not forgotten.
  std::optional<ScriptOutput> script(std::uint64_t id) const;
  StoreTotals totals() const;
  std::size_t ring_bytes() const { return limits_.ring_bytes; }

 private:
  class StoreClaim;
  struct Block;
  struct Header;
  struct Record;
  using Key = std::pair<int, Millis>;

  // The claims' side, under the lock.
  void unlist(std::uint64_t id);
  void forget(std::uint64_t id);

  Record* findable(std::uint64_t id) const;
  ScriptOutput facts_of(const Record& record) const;
  std::size_t append_locked(Record& record, Stream stream, std::size_t bytes, Millis time);
  // Makes the record keep nothing before `kept` (never less than it keeps).
  void drop_until(Record& record, std::uint64_t kept);
  void drop_front_block(Record& record);
  void bound(Record& record);
  void keep_within_budget();
  void forget_locked(Record& record);
  void remove_if_done(Record& record);
  // Where the record stands in the eviction order.
  void unqueue(Record& record);
  void enqueue(Record& record);
  static std::pair<std::uint64_t, Record*> queue_key(Record& record);
  Block* take_block();
  void give_back(Block* block);

  const Limits limits_;
  mutable std::mutex mutex_;  // guards everything below
  std::uint64_t next_id_ = 1;
  std::uint64_t next_seq_ = 1;  // blocks and ends, in the order they come
  std::unordered_map<std::uint64_t, std::unique_ptr<Record>> records_;
  std::map<Key, std::uint64_t> by_key_;
  // Records holding blocks, in the order they go when the budget is
  // passed: ended ones by when they ended, running ones by their oldest block.
  std::set<std::pair<std::uint64_t, Record*>> ended_;
  std::set<std::pair<std::uint64_t, Record*>> running_;
  std::list<std::uint64_t> unlisted_;
  std::vector<Block*> spare_;
  std::size_t held_bytes_ = 0;
  // A module's sums, how many records of it the store has, and when its
  // last script started (in open()'s order): which module goes first.
  struct Module {
    ModuleTotals totals;
    std::size_t records = 0;
    std::uint64_t opened = 0;
  };
  // Room for one more module, by the one opened longest ago without records.
  void bound_modules();
  std::map<std::string, Module, std::less<>> modules_;
  std::uint64_t opens_ = 0;
};

}  // namespace vesk::output
