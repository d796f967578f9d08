#include "output/output_store.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vesk::output {

namespace {

// Spare blocks kept for the next reads rather than handed back to malloc:
// two full reads' worth, so that a script writing flat out, whose ring drops
// as many blocks as each read fills, allocates nothing.
constexpr std::size_t kMaxSpareBlocks = 2 * OutputStore::kMaxRead / OutputStore::kBlockBytes;
constexpr std::size_t kMaxReadBlocks = OutputStore::kMaxRead / OutputStore::kBlockBytes + 1;

// A queue in a ring of its own, which costs nothing while empty: a record of
// a script that writes nothing is a few hundred bytes, where a std::deque
// would allocate a kilobyte for each of its two queues at once. It grows by
// doubling, never past the limit given, and halves once it is a quarter
// full, so that what it holds is what capacity() says: the budget counts
// that.
template <class T>
class Ring {
 public:
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return items_.size(); }
  T& front() { return items_[head_]; }
  T& back() { return (*this)[size_ - 1]; }
  T& operator[](std::size_t i) { return items_[(head_ + i) % items_.size()]; }
  const T& operator[](std::size_t i) const { return items_[(head_ + i) % items_.size()]; }
  // Room is made for it, up to `limit` items (never fewer than it holds).
  void push_back(T item, std::size_t limit = SIZE_MAX) {
    if (size_ == items_.size()) {
      resize(std::max(size_ + 1, std::min(2 * size_, limit)));
    }
    items_[(head_ + size_) % items_.size()] = std::move(item);
    ++size_;
  }
  void pop_front() {
    head_ = (head_ + 1) % items_.size();
    --size_;
    if (size_ == 0) {
      clear();
    } else if (size_ <= items_.size() / 4) {
      resize(items_.size() / 2);
    }
  }
  void clear() {
    std::vector<T>().swap(items_);
    head_ = size_ = 0;
  }

 private:
  void resize(std::size_t capacity) {
    std::vector<T> items(capacity);
    for (std::size_t i = 0; i < size_; ++i) items[i] = std::move((*this)[i]);
    items_.swap(items);
    head_ = 0;
  }

  std::vector<T> items_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

Millis millis_of(Clock::time_point time) {
  return std::chrono::floor<std::chrono::milliseconds>(time);
}

}  // namespace

const char* stream_name(Stream stream) {
  return stream == Stream::kStdout ? "stdout" : "stderr";
}

struct OutputStore::Block {
  std::uint64_t seq = 0;  // when it was filled first, among all blocks and ends
  char data[kBlockBytes];
};

// 16 bytes: what the budget counts for each chunk the ring of headers has room for.
struct OutputStore::Header {
  std::int64_t time_ms;
  std::uint32_t length;
  Stream stream;
};

struct OutputStore::Record {
  std::uint64_t id = 0;
  int pid = 0;
  Millis started{};
  std::string module;
  ModuleTotals* totals = nullptr;         // its module's, in modules_ (map nodes stay put)
  std::size_t* module_records = nullptr;  // its module's count of records
  // The blocks hold the bytes [base, total); those before `kept` are dropped.
  Ring<Block*> blocks;
  std::uint64_t base = 0;
  std::uint64_t kept = 0;
  std::uint64_t total = 0;
  // The chunks cover [chunks_base, total), none wholly before `kept`.
  Ring<Header> chunks;
  std::uint64_t chunks_base = 0;
  std::uint64_t evicted = 0;  // of the dropped bytes, those the budget took
  bool open[2] = {true, true};
  bool ended = false;
  std::uint64_t end_seq = 0;
  bool findable = true;  // not forgotten
  bool listed = true;
  std::list<std::uint64_t>::iterator unlisted_at;
};

class OutputStore::StoreClaim final : public OutputClaim {
 public:
  StoreClaim(std::weak_ptr<OutputStore> store, std::uint64_t id)
      : store_(std::move(store)), id_(id) {}
  ~StoreClaim() override {
    if (const auto store = store_.lock()) store->unlist(id_);
  }
  std::uint64_t id() const override { return id_; }
  void forget() override {
    if (const auto store = store_.lock()) store->forget(id_);
  }

 private:
  const std::weak_ptr<OutputStore> store_;
  const std::uint64_t id_;
};

OutputStore::OutputStore(Limits limits) : limits_(limits) {}

OutputStore::~OutputStore() {
  for (auto& [id, record] : records_) {
    for (std::size_t i = 0; i < record->blocks.size(); ++i) delete record->blocks[i];
  }
  for (Block* block : spare_) delete block;
}

std::unique_ptr<OutputClaim> OutputStore::open(int pid, Clock::time_point started,
                                               std::string module) {
  std::lock_guard lock(mutex_);
  auto record = std::make_unique<Record>();
  record->id = next_id_++;
  record->pid = pid;
  record->started = millis_of(started);
  auto found = modules_.find(module);
  if (found == modules_.end()) {
    bound_modules();
    found = modules_.emplace(module, Module{}).first;
  }
  found->second.opened = ++opens_;
  ++found->second.records;
  record->totals = &found->second.totals;
  record->module_records = &found->second.records;
  record->module = std::move(module);
  const std::uint64_t id = record->id;
  by_key_[{pid, record->started}] = id;
  records_.emplace(id, std::move(record));
  return std::make_unique<StoreClaim>(weak_from_this(), id);
}

OutputStore::Record* OutputStore::findable(std::uint64_t id) const {
  const auto found = records_.find(id);
  return found != records_.end() && found->second->findable ? found->second.get() : nullptr;
}

OutputStore::Block* OutputStore::take_block() {
  if (spare_.empty()) return new Block;
  Block* block = spare_.back();
  spare_.pop_back();
  return block;
}

void OutputStore::give_back(Block* block) {
  if (spare_.size() < kMaxSpareBlocks) {
    spare_.push_back(block);
  } else {
    delete block;
  }
}

OutputStore::Fill OutputStore::fill(std::uint64_t id, Stream stream, int fd, std::string* copy) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  Record* const record = found == records_.end() ? nullptr : found->second.get();
  const auto ended_by = [](ssize_t got) {
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
  };

  if (record == nullptr || !record->findable) {
    // Forgotten: drained all the same, so that the script never meets a
    // full pipe (or a closed one, whose SIGPIPE would kill it).
    if (spare_.empty()) spare_.push_back(new Block);
    char* const scratch = spare_.back()->data;
    const ssize_t got = ::read(fd, scratch, kBlockBytes);
    if (got > 0) {
      if (copy != nullptr) copy->append(scratch, static_cast<std::size_t>(got));
      if (record != nullptr) {
        record->total += static_cast<std::uint64_t>(got);
        record->kept = record->total;
        record->totals->bytes += static_cast<std::uint64_t>(got);
      }
    }
    return {got > 0 ? static_cast<std::size_t>(got) : 0, ended_by(got)};
  }

  // Read straight into the ring: the tail block's free room, then fresh
  // blocks, enough for a whole pipe.
  std::size_t tail_free = 0;
  if (!record->blocks.empty()) {
    const std::uint64_t used =
        record->total - record->base - (record->blocks.size() - 1) * kBlockBytes;
    tail_free = kBlockBytes - static_cast<std::size_t>(used);
  }
  iovec iov[kMaxReadBlocks];
  int count = 0;
  if (tail_free > 0) {
    iov[count++] = {record->blocks.back()->data + (kBlockBytes - tail_free), tail_free};
  }
  const std::size_t fresh = (kMaxRead - tail_free + kBlockBytes - 1) / kBlockBytes;
  while (spare_.size() < fresh) spare_.push_back(new Block);
  for (std::size_t i = 0; i < fresh; ++i) {
    iov[count++] = {spare_[spare_.size() - 1 - i]->data, kBlockBytes};
  }
  const Millis now = millis_of(Clock::now());
  const ssize_t got = ::readv(fd, iov, count);
  if (got <= 0) return {0, ended_by(got)};

  const auto bytes = static_cast<std::size_t>(got);
  if (copy != nullptr) {
    std::size_t left = bytes;
    for (int i = 0; i < count && left > 0; ++i) {
      const std::size_t part = std::min(left, iov[i].iov_len);
      copy->append(static_cast<const char*>(iov[i].iov_base), part);
      left -= part;
    }
  }
  if (bytes > tail_free) {
    const std::size_t used_fresh = (bytes - tail_free + kBlockBytes - 1) / kBlockBytes;
    unqueue(*record);
    if (record->blocks.empty()) record->base = record->total;
    for (std::size_t i = 0; i < used_fresh; ++i) {
      Block* const block = spare_.back();
      spare_.pop_back();
      block->seq = next_seq_++;
      record->blocks.push_back(block);
      held_bytes_ += kBlockBytes;
    }
    enqueue(*record);
  }
  append_locked(*record, stream, bytes, now);
  return {bytes, false};
}

void OutputStore::append(std::uint64_t id, Stream stream, std::string_view bytes,
                         Clock::time_point time) {
  // Nothing makes no chunk: one of no bytes could never be dropped.
  if (bytes.empty()) return;
  std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) return;
  Record& record = *found->second;
  if (!record.findable) {
    record.total += bytes.size();
    record.kept = record.total;
    record.totals->bytes += bytes.size();
    return;
  }
  // The bytes are placed first, so that the bounds below judge the ring
  // with them in it.
  std::size_t placed = 0;
  std::uint64_t at = record.total;
  unqueue(record);
  while (placed < bytes.size()) {
    const std::uint64_t held = record.blocks.size() * kBlockBytes;
    if (record.blocks.empty() || at - record.base == held) {
      if (record.blocks.empty()) record.base = at;
      Block* const block = take_block();
      block->seq = next_seq_++;
      record.blocks.push_back(block);
      held_bytes_ += kBlockBytes;
    }
    const std::size_t offset = static_cast<std::size_t>((at - record.base) % kBlockBytes);
    const std::size_t part = std::min(bytes.size() - placed, kBlockBytes - offset);
    std::memcpy(record.blocks.back()->data + offset, bytes.data() + placed, part);
    placed += part;
    at += part;
  }
  enqueue(record);
  append_locked(record, stream, bytes.size(), millis_of(time));
}

std::size_t OutputStore::append_locked(Record& record, Stream stream, std::size_t bytes,
                                       Millis time) {
  const std::uint64_t at = record.total;
  record.total += bytes;
  record.totals->bytes += bytes;
  const std::int64_t time_ms = time.time_since_epoch().count();
  // What one stream wrote within one millisecond is one chunk: the time
  // stays true to the millisecond, and a script writing many small lines
  // costs a header per millisecond rather than per line.
  if (!record.chunks.empty() && record.chunks.back().stream == stream &&
      record.chunks.back().time_ms == time_ms &&
      record.chunks.back().length <= UINT32_MAX - bytes) {
    record.chunks.back().length += static_cast<std::uint32_t>(bytes);
  } else {
    // At its bound of chunks, the oldest goes first: the ring of headers
    // never grows past the bound.
    while (!record.chunks.empty() && record.chunks.size() >= limits_.max_chunks) {
      drop_until(record, record.chunks_base + record.chunks.front().length);
    }
    if (record.chunks.empty()) record.chunks_base = at;
    const std::size_t had = record.chunks.capacity();
    record.chunks.push_back(Header{time_ms, static_cast<std::uint32_t>(bytes), stream},
                            std::max<std::size_t>(limits_.max_chunks, 1));
    held_bytes_ += (record.chunks.capacity() - had) * sizeof(Header);
  }
  bound(record);
  keep_within_budget();
  return bytes;
}

void OutputStore::bound(Record& record) {
  if (record.total - record.kept > limits_.ring_bytes) {
    drop_until(record, record.total - limits_.ring_bytes);
  }
  while (record.chunks.size() > limits_.max_chunks) {
    drop_until(record, record.chunks_base + record.chunks.front().length);
  }
}

void OutputStore::drop_until(Record& record, std::uint64_t kept) {
  if (kept <= record.kept) return;
  record.totals->dropped += kept - record.kept;
  record.kept = kept;
  while (!record.blocks.empty() && record.base + kBlockBytes <= record.kept) {
    drop_front_block(record);
  }
  while (!record.chunks.empty() &&
         record.chunks_base + record.chunks.front().length <= record.kept) {
    record.chunks_base += record.chunks.front().length;
    const std::size_t had = record.chunks.capacity();
    record.chunks.pop_front();
    held_bytes_ -= (had - record.chunks.capacity()) * sizeof(Header);
  }
}

void OutputStore::drop_front_block(Record& record) {
  unqueue(record);
  Block* const block = record.blocks.front();
  record.blocks.pop_front();
  held_bytes_ -= kBlockBytes;
  give_back(block);
  // The block was the last (the tail, perhaps partly filled): nothing of the
  // output is held any more.
  record.base = record.blocks.empty() ? record.total : record.base + kBlockBytes;
  enqueue(record);
  if (record.kept < record.base) drop_until(record, record.base);
}

void OutputStore::keep_within_budget() {
  while (held_bytes_ > limits_.budget_bytes) {
    Record* victim = nullptr;
    if (!ended_.empty()) {
      victim = ended_.begin()->second;
    } else if (!running_.empty()) {
      victim = running_.begin()->second;
    }
    // Headers without blocks do not exist: a record without blocks keeps no
    // bytes, so no chunk either.
    if (victim == nullptr) return;
    const std::uint64_t kept = victim->kept;
    drop_front_block(*victim);
    victim->evicted += victim->kept - kept;
  }
}

// An ended record goes by when it ended, a running one by its oldest block.
void OutputStore::unqueue(Record& record) {
  if (record.blocks.empty()) return;
  (record.ended ? ended_ : running_).erase(queue_key(record));
}

void OutputStore::enqueue(Record& record) {
  if (record.blocks.empty()) return;
  (record.ended ? ended_ : running_).insert(queue_key(record));
}

std::pair<std::uint64_t, OutputStore::Record*> OutputStore::queue_key(Record& record) {
  return {record.ended ? record.end_seq : record.blocks.front()->seq, &record};
}

void OutputStore::skip(std::uint64_t id, std::size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) return;
  Record& record = *found->second;
  record.total += bytes;
  record.totals->bytes += bytes;
  if (!record.findable) {
    record.kept = record.total;
    return;
  }
  drop_until(record, record.total);
  // The tail block's bytes are before the skip too.
  while (!record.blocks.empty()) drop_front_block(record);
}

void OutputStore::close_stream(std::uint64_t id, Stream stream) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end()) return;
  found->second->open[static_cast<int>(stream)] = false;
  remove_if_done(*found->second);
}

void OutputStore::note_end(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto found = records_.find(id);
  if (found == records_.end() || found->second->ended) return;
  Record& record = *found->second;
  unqueue(record);
  record.ended = true;
  record.end_seq = next_seq_++;
  enqueue(record);
}

void OutputStore::bound_modules() {
  if (modules_.size() < limits_.max_modules) return;
  auto oldest = modules_.end();
  for (auto it = modules_.begin(); it != modules_.end(); ++it) {
    if (it->second.records == 0 &&
        (oldest == modules_.end() || it->second.opened < oldest->second.opened)) {
      oldest = it;
    }
  }
  if (oldest != modules_.end()) modules_.erase(oldest);
}

void OutputStore::forget_module(std::string_view module) {
  std::lock_guard lock(mutex_);
  const auto found = modules_.find(module);
  if (found != modules_.end() && found->second.records == 0) modules_.erase(found);
}

void OutputStore::unlist(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  Record* const record = findable(id);
  if (record == nullptr || !record->listed) return;
  record->listed = false;
  record->unlisted_at = unlisted_.insert(unlisted_.end(), id);
  while (unlisted_.size() > limits_.max_unlisted) forget_locked(*findable(unlisted_.front()));
}

void OutputStore::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (Record* const record = findable(id)) forget_locked(*record);
}

void OutputStore::forget_locked(Record& record) {
  // What a forgotten script keeps goes without being counted as dropped:
  // nothing was lost to a bound.
  unqueue(record);
  for (std::size_t i = 0; i < record.blocks.size(); ++i) give_back(record.blocks[i]);
  held_bytes_ -= record.blocks.size() * kBlockBytes + record.chunks.capacity() * sizeof(Header);
  record.blocks.clear();
  record.chunks.clear();
  record.base = record.kept = record.chunks_base = record.total;
  const auto key = by_key_.find({record.pid, record.started});
  if (key != by_key_.end() && key->second == record.id) by_key_.erase(key);
  if (!record.listed) unlisted_.erase(record.unlisted_at);
  record.findable = false;
  remove_if_done(record);
}

void OutputStore::remove_if_done(Record& record) {
  // A forgotten record stays while a pipe is open, for what its script
  // still writes to be counted.
  if (record.findable || record.open[0] || record.open[1]) return;
  --*record.module_records;
  records_.erase(record.id);
}

ScriptOutput OutputStore::facts_of(const Record& record) const {
  return ScriptOutput{record.id,      record.pid,   record.started,
                      record.module,  record.total, record.kept,
                      record.evicted, record.ended, record.open[0] || record.open[1],
                      record.listed};
}

std::optional<Page> OutputStore::read(int pid, Millis started, std::uint64_t from,
                                      std::size_t max_bytes) const {
  std::lock_guard lock(mutex_);
  const auto key = by_key_.find({pid, started});
  if (key == by_key_.end()) return std::nullopt;
  const Record& record = *records_.at(key->second);
  Page page;
  page.script = facts_of(record);
  page.from = std::min(std::max(from, record.kept), record.total);
  page.next = page.from;
  std::uint64_t at = record.chunks_base;
  for (std::size_t i = 0; i < record.chunks.size(); ++i) {
    const Header& header = record.chunks[i];
    const std::uint64_t end = at + header.length;
    if (end > page.next && page.next - page.from < max_bytes) {
      const std::uint64_t begin = std::max(at, page.next);
      const std::uint64_t stop =
          std::min<std::uint64_t>(end, begin + (max_bytes - (page.next - page.from)));
      Chunk chunk{header.stream, Millis(std::chrono::milliseconds(header.time_ms)), begin, {}};
      chunk.bytes.reserve(static_cast<std::size_t>(stop - begin));
      for (std::uint64_t o = begin; o < stop;) {
        const auto index = static_cast<std::size_t>((o - record.base) / kBlockBytes);
        const auto offset = static_cast<std::size_t>((o - record.base) % kBlockBytes);
        const auto part =
            static_cast<std::size_t>(std::min<std::uint64_t>(stop - o, kBlockBytes - offset));
        chunk.bytes.append(record.blocks[index]->data + offset, part);
        o += part;
      }
      page.next = stop;
      page.chunks.push_back(std::move(chunk));
    }
    at = end;
  }
  return page;
}

std::vector<ScriptOutput> OutputStore::with_pid(int pid) const {
  std::lock_guard lock(mutex_);
  std::vector<ScriptOutput> found;
  for (auto it = by_key_.lower_bound({pid, Millis::min()});
       it != by_key_.end() && it->first.first == pid; ++it) {
    found.push_back(facts_of(*records_.at(it->second)));
  }
  return found;
}

std::vector<ScriptOutput> OutputStore::of_module(std::string_view module) const {
  std::lock_guard lock(mutex_);
  std::vector<ScriptOutput> found;
  for (const auto& [key, id] : by_key_) {
    const Record& record = *records_.at(id);
    if (record.module == module) found.push_back(facts_of(record));
  }
  std::stable_sort(found.begin(), found.end(), [](const ScriptOutput& a, const ScriptOutput& b) {
    return a.started < b.started;
  });
  return found;
}

std::optional<ScriptOutput> OutputStore::script(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  if (const Record* record = findable(id)) return facts_of(*record);
  return std::nullopt;
}

StoreTotals OutputStore::totals() const {
  std::lock_guard lock(mutex_);
  StoreTotals totals{limits_.budget_bytes, limits_.ring_bytes, held_bytes_, {}};
  for (const auto& [name, module] : modules_) totals.modules.emplace(name, module.totals);
  return totals;
}

}  // namespace vesk::output
