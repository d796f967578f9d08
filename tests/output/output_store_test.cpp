#include "output/output_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using vesk::output::Clock;
using vesk::output::Limits;
using vesk::output::Millis;
using vesk::output::OutputStore;
using vesk::output::Page;
using vesk::output::Stream;

constexpr std::size_t kBlock = OutputStore::kBlockBytes;

Millis at_ms(long long ms) {
  return Millis(std::chrono::milliseconds(ms));
}

// Everything a page holds, streams and times left out.
std::string bytes_of(const Page& page) {
  std::string all;
  for (const auto& chunk : page.chunks) all += chunk.bytes;
  return all;
}

struct Opened {
  std::shared_ptr<OutputStore> store;
  std::unique_ptr<vesk::OutputClaim> claim;
};

class Store : public testing::Test {
 protected:
  std::shared_ptr<OutputStore> make(Limits limits = {}) {
    store_ = std::make_shared<OutputStore>(limits);
    return store_;
  }
  std::unique_ptr<vesk::OutputClaim> open(int pid, long long started_ms,
                                          const std::string& module = "web") {
    return store_->open(pid, Clock::time_point(std::chrono::milliseconds(started_ms)), module);
  }
  Page read(int pid, long long started_ms, std::uint64_t from = 0) {
    auto page = store_->read(pid, at_ms(started_ms), from, 1 << 30);
    EXPECT_TRUE(page.has_value());
    return page.value_or(Page{});
  }

  std::shared_ptr<OutputStore> store_;
};

TEST_F(Store, KeepsBothStreamsInTheOrderTheyCameWithTheirTimes) {
  make();
  const auto claim = open(10, 1000);
  const auto time = Clock::time_point(std::chrono::milliseconds(5000));
  store_->append(claim->id(), Stream::kStdout, "one\n", time);
  store_->append(claim->id(), Stream::kStderr, "oops\n", time);
  store_->append(claim->id(), Stream::kStdout, "two\n", time + std::chrono::milliseconds(1));
  // The same stream in the same millisecond is one chunk.
  store_->append(claim->id(), Stream::kStdout, "three\n", time + std::chrono::milliseconds(1));

  const Page page = read(10, 1000);
  ASSERT_EQ(page.chunks.size(), 3u);
  EXPECT_EQ(page.chunks[0].stream, Stream::kStdout);
  EXPECT_EQ(page.chunks[0].bytes, "one\n");
  EXPECT_EQ(page.chunks[0].time, at_ms(5000));
  EXPECT_EQ(page.chunks[1].stream, Stream::kStderr);
  EXPECT_EQ(page.chunks[1].offset, 4u);
  EXPECT_EQ(page.chunks[2].bytes, "two\nthree\n");
  EXPECT_EQ(page.chunks[2].time, at_ms(5001));
  EXPECT_EQ(page.next, 19u);
  EXPECT_EQ(page.script.bytes, 19u);
  EXPECT_EQ(page.script.dropped, 0u);
  EXPECT_EQ(page.script.module, "web");
}

TEST_F(Store, GivesBackEveryByteExactlyAcrossBlocks) {
  make();
  const auto claim = open(10, 1000);
  std::string binary;
  for (int i = 0; i < 3 * static_cast<int>(kBlock) + 17; ++i) {
    binary += static_cast<char>((i * 7) & 0xff);  // NUL and invalid UTF-8 among them
  }
  store_->append(claim->id(), Stream::kStdout, binary.substr(0, 5));
  store_->append(claim->id(), Stream::kStdout, binary.substr(5));
  EXPECT_EQ(bytes_of(read(10, 1000)), binary);
  // From an offset inside a block, and inside a chunk.
  EXPECT_EQ(bytes_of(read(10, 1000, kBlock + 3)), binary.substr(kBlock + 3));
  // From the end: nothing, and the same place to go on from.
  const Page end = read(10, 1000, binary.size());
  EXPECT_TRUE(end.chunks.empty());
  EXPECT_EQ(end.next, binary.size());
}

TEST_F(Store, KeepsTheLastRingBytesAndCountsWhatItDropped) {
  Limits limits;
  limits.ring_bytes = 2 * kBlock;
  make(limits);
  const auto claim = open(10, 1000);
  std::string written;
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    written += line;
    store_->append(claim->id(), i % 3 == 0 ? Stream::kStderr : Stream::kStdout, line);
  }
  const Page page = read(10, 1000);
  EXPECT_EQ(page.script.bytes, written.size());
  EXPECT_EQ(page.script.dropped, written.size() - limits.ring_bytes);
  EXPECT_EQ(page.script.evicted, 0u);
  EXPECT_EQ(page.from, page.script.dropped);
  EXPECT_EQ(bytes_of(page), written.substr(written.size() - limits.ring_bytes));
  // Asked from a dropped offset, the page starts where the kept bytes do.
  EXPECT_EQ(read(10, 1000, 5).from, page.script.dropped);
  EXPECT_EQ(store_->totals().modules.at("web").dropped, page.script.dropped);
  // The blocks, and room for up to a power of two of headers.
  EXPECT_LE(store_->totals().held_bytes, 3 * kBlock + 1024 * 16);
}

TEST_F(Store, BytesSkippedUnreadAreCountedAndDropWhatCameBefore) {
  make();
  const auto claim = open(10, 1000);
  store_->append(claim->id(), Stream::kStderr, "before\n");
  store_->skip(claim->id(), 100000);
  store_->append(claim->id(), Stream::kStdout, "after\n");
  const Page page = read(10, 1000);
  EXPECT_EQ(bytes_of(page), "after\n");
  EXPECT_EQ(page.from, 100007u);
  EXPECT_EQ(page.chunks.at(0).offset, 100007u);
  EXPECT_EQ(page.script.bytes, 100013u);
  EXPECT_EQ(page.script.dropped, 100007u);
  EXPECT_EQ(store_->totals().held_bytes, kBlock + 16);
}

TEST_F(Store, BoundsTheChunksOfAScript) {
  Limits limits;
  limits.max_chunks = 8;
  make(limits);
  const auto claim = open(10, 1000);
  for (int i = 0; i < 20; ++i) {
    store_->append(claim->id(), Stream::kStdout, std::string(1, static_cast<char>('a' + i)),
                   Clock::time_point(std::chrono::milliseconds(i)));
  }
  const Page page = read(10, 1000);
  EXPECT_EQ(page.chunks.size(), 8u);
  EXPECT_EQ(bytes_of(page), "mnopqrst");
  EXPECT_EQ(page.script.dropped, 12u);
  // Nothing appended makes no chunk, which the bound could never drop.
  const auto empty = open(11, 1000);
  for (int i = 0; i < 20; ++i) {
    store_->append(empty->id(), i % 2 == 0 ? Stream::kStdout : Stream::kStderr,
                   i % 3 == 0 ? "" : "e", Clock::time_point(std::chrono::milliseconds(i)));
  }
  EXPECT_EQ(read(11, 1000).chunks.size(), 8u);
}

TEST_F(Store, PastTheBudgetTheFirstEndedScriptGoesFirstThenTheOldestRunningOutput) {
  Limits limits;
  // Eight blocks, and room for their chunks' headers.
  limits.budget_bytes = 8 * kBlock + 512;
  limits.ring_bytes = 4 * kBlock;
  make(limits);
  const auto running = open(1, 1000);
  const auto ended_second = open(2, 1000);
  const auto ended_first = open(3, 1000);
  const std::string block(kBlock, 'x');
  for (int i = 0; i < 2; ++i) store_->append(running->id(), Stream::kStdout, block);
  for (int i = 0; i < 3; ++i) store_->append(ended_second->id(), Stream::kStdout, block);
  for (int i = 0; i < 3; ++i) store_->append(ended_first->id(), Stream::kStdout, block);
  store_->note_end(ended_first->id());
  store_->note_end(ended_second->id());
  // Within the budget, with the headers: nothing dropped yet.
  EXPECT_EQ(read(3, 1000).script.dropped, 0u);

  // Three blocks more than the budget allows: the script that ended first
  // gives up its oldest, and more.
  const auto late = open(4, 1000);
  for (int i = 0; i < 3; ++i) store_->append(late->id(), Stream::kStdout, block);
  EXPECT_GE(read(3, 1000).script.dropped, 2 * kBlock);
  EXPECT_EQ(read(2, 1000).script.dropped, 0u);
  EXPECT_EQ(read(1, 1000).script.dropped, 0u);

  // Everything ended gone, then the oldest running output goes.
  const auto later = open(5, 1000);
  for (int i = 0; i < 4; ++i) store_->append(later->id(), Stream::kStdout, block);
  EXPECT_EQ(read(3, 1000).script.dropped, 3 * kBlock);
  EXPECT_EQ(read(2, 1000).script.dropped, 3 * kBlock);
  EXPECT_EQ(read(1, 1000).script.dropped, kBlock);
  EXPECT_LE(store_->totals().held_bytes, limits.budget_bytes);
  EXPECT_EQ(read(4, 1000).script.dropped, 0u);
  EXPECT_EQ(bytes_of(read(5, 1000)), std::string(4 * kBlock, 'x'));
  // Dropped to the budget, and said so: none of it to a ring.
  EXPECT_EQ(read(3, 1000).script.evicted, 3 * kBlock);
  EXPECT_EQ(read(1, 1000).script.evicted, kBlock);
}

// Bytes the heap hands out now, or 0 where a sanitizer's allocator keeps
// its own books (the test then has nothing to weigh).
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST_F(Store, TheBudgetCountsWhatTheHeadersReallyHold) {
  // Each byte on the other stream than the last: a header each, up to each
  // script's bound of chunks, and the budget passed.
  const std::size_t before = heap_in_use();
  const std::vector<char> probe(1 << 20, 'p');
  if (heap_in_use() < before + probe.size()) GTEST_SKIP() << "the heap is not glibc's here";
  constexpr std::size_t kBudget = 8 * 1024 * 1024;
  Limits limits;
  limits.budget_bytes = kBudget;
  make(limits);
  std::vector<std::unique_ptr<vesk::OutputClaim>> claims;
  for (int pid = 1; pid <= 200; ++pid) claims.push_back(open(pid, 1000));
  const std::size_t opened = heap_in_use();
  for (int k = 0; k < 6000; ++k) {
    for (const auto& claim : claims) {
      store_->append(claim->id(), k % 2 == 0 ? Stream::kStdout : Stream::kStderr, "x",
                     Clock::time_point(std::chrono::milliseconds(1000 + k)));
    }
  }
  EXPECT_LE(store_->totals().held_bytes, kBudget);
  // Beyond what the budget counts, at most the spare blocks and a little
  // of each allocation's own.
  EXPECT_LE(heap_in_use() - opened, kBudget + kBudget / 8 + 32 * kBlock);
}

TEST_F(Store, FindsAScriptByPidAndStartOnlyAndForgetsIt) {
  make();
  const auto old_claim = open(10, 1000, "job");
  const auto new_claim = open(10, 2000, "job");
  store_->append(old_claim->id(), Stream::kStdout, "old\n");
  store_->append(new_claim->id(), Stream::kStdout, "new\n");
  EXPECT_EQ(bytes_of(read(10, 1000)), "old\n");
  EXPECT_EQ(bytes_of(read(10, 2000)), "new\n");
  EXPECT_FALSE(store_->read(10, at_ms(1500), 0).has_value());
  EXPECT_EQ(store_->with_pid(10).size(), 2u);
  EXPECT_EQ(store_->of_module("job").back().started, at_ms(2000));

  old_claim->forget();
  EXPECT_FALSE(store_->read(10, at_ms(1000), 0).has_value());
  EXPECT_EQ(store_->with_pid(10).size(), 1u);
  // Forgotten is not dropped: nothing was lost to a bound.
  EXPECT_EQ(store_->totals().modules.at("job").dropped, 0u);
  EXPECT_EQ(store_->totals().held_bytes, kBlock + 16);
}

TEST_F(Store, KeepsAnUnlistedScriptWithinItsBound) {
  Limits limits;
  limits.max_unlisted = 2;
  make(limits);
  std::vector<std::unique_ptr<vesk::OutputClaim>> claims;
  for (int pid = 1; pid <= 3; ++pid) claims.push_back(open(pid, 1000));
  // Dropping the claim is what a kill does: the script is no longer listed.
  for (auto& claim : claims) claim.reset();
  EXPECT_FALSE(store_->read(1, at_ms(1000), 0).has_value());
  ASSERT_TRUE(store_->read(3, at_ms(1000), 0).has_value());
  EXPECT_FALSE(store_->read(3, at_ms(1000), 0)->script.listed);
}

TEST_F(Store, KeepsTheSumsOfABoundedNumberOfModulesAndForgetsADeletedOne) {
  Limits limits;
  limits.max_modules = 3;
  make(limits);
  const auto write = [&](const std::string& module, int pid) {
    auto claim = open(pid, 1000, module);
    store_->append(claim->id(), Stream::kStdout, "x\n");
    store_->close_stream(claim->id(), Stream::kStdout);
    store_->close_stream(claim->id(), Stream::kStderr);
    return claim;
  };
  const auto kept = write("kept", 1);
  for (const std::string module : {"a", "b", "c", "d"}) write(module, 2)->forget();
  // The one started longest ago goes, never one whose output is kept.
  std::vector<std::string> names;
  for (const auto& [name, sums] : store_->totals().modules) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "d", "kept"}));
  store_->forget_module("d");
  store_->forget_module("kept");
  names.clear();
  for (const auto& [name, sums] : store_->totals().modules) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"c", "kept"}));
}

TEST_F(Store, AClaimMayOutliveItsStore) {
  make();
  auto claim = open(1, 1000);
  store_.reset();
  claim->forget();
  claim.reset();
}

TEST_F(Store, FillsFromAPipeAndDrainsOneThatWasForgotten) {
  make();
  auto claim = open(1, 1000);
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
  ASSERT_EQ(write(ends[1], "hello\n", 6), 6);
  std::string copy;
  auto fill = store_->fill(claim->id(), Stream::kStderr, ends[0], &copy);
  EXPECT_EQ(fill.bytes, 6u);
  EXPECT_FALSE(fill.ended);
  EXPECT_EQ(copy, "hello\n");
  EXPECT_FALSE(store_->fill(claim->id(), Stream::kStderr, ends[0]).ended) << "EAGAIN is no end";
  EXPECT_EQ(read(1, 1000).chunks.at(0).stream, Stream::kStderr);

  const std::uint64_t id = claim->id();
  claim->forget();
  ASSERT_EQ(write(ends[1], "more", 4), 4);
  EXPECT_EQ(store_->fill(id, Stream::kStderr, ends[0]).bytes, 4u) << "read and dropped";
  close(ends[1]);
  EXPECT_TRUE(store_->fill(id, Stream::kStderr, ends[0]).ended);
  close(ends[0]);
  EXPECT_EQ(store_->totals().modules.at("web").bytes, 10u);
}

}  // namespace
