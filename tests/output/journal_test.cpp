/*
 * Runs a Journal against senders supplied by the tests: one that collects each line, and others
 * that block on a mutex as a stalled destination would. Bytes go in through write(), keyed by
 * script id and stream, and come out as whole lines handed to the sender on another thread. State
 * shared with a sender is therefore locked or atomic, and is declared before the journal so that
 * it outlives it.
 */
#include "output/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/scoped_environment.h"

namespace {

using vesk::output::Journal;
using vesk::output::Stream;

// Collects what the journal would have been sent.
class Sent {
 public:
  // The returned function keeps a pointer to this object, so a Sent must outlive the journal it is
  // given to.
  Journal::Sender sender() {
    return [this](const Journal::Line& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      return true;
    };
  }
  // Returns a copy made under the lock, so a test can look while the journal is still sending.
  std::vector<Journal::Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> texts;
    for (const auto& line : lines()) texts.push_back(line.text);
    return texts;
  }

 private:
  std::mutex mutex_;
  std::vector<Journal::Line> lines_;
};

TEST(Journal, SendsALineAnEntryWhateverPiecesTheBytesCameIn) {
  Sent sent;
  {
    // The inner scope destroys the journal before the checks, which count on everything queued
    // having been sent by then.
    Journal journal(sent.sender());
    journal.write(1, "web", 42, Stream::kStdout, "one\ntw");
    journal.write(1, "web", 42, Stream::kStderr, "warn\n");
    // Completes the "tw" left over from the first write, although a line on the other stream came
    // between. The second newline makes an empty line, and "three" stays begun.
    journal.write(1, "web", 42, Stream::kStdout, "o\n\nthree");
    // The length is given because the text holds a NUL: 3 + 1 + 4 bytes and the newline make 9.
    journal.write(2, "job", 43, Stream::kStdout, std::string("nul\0byte\n", 9));
    journal.close(1, Stream::kStdout);
  }
  const auto lines = sent.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[1].text, "warn");
  EXPECT_EQ(lines[1].stream, Stream::kStderr);
  EXPECT_EQ(lines[2].text, "two");
  EXPECT_EQ(lines[3].text, "");
  EXPECT_EQ(lines[4].text, std::string("nul\0byte", 8));
  EXPECT_EQ(lines[4].module, "job");
  EXPECT_EQ(lines[4].pid, 43);
  // The last line, without its newline, once the stream has ended.
  EXPECT_EQ(lines[5].text, "three");
}

TEST(Journal, SendsALongLineInPiecesOfTheLineMaximum) {
  Sent sent;
  {
    Journal journal(sent.sender());
    const std::string long_line(Journal::kLineMax * 2 + 10, 'x');
    // Splitting at 100 bytes shows that pieces are measured from the start of the line, not of a
    // write.
    journal.write(1, "web", 42, Stream::kStdout, long_line.substr(0, 100));
    journal.write(1, "web", 42, Stream::kStdout, long_line.substr(100) + "\nend\n");
  }
  const auto texts = sent.texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].size(), Journal::kLineMax);
  EXPECT_EQ(texts[1].size(), Journal::kLineMax);
  EXPECT_EQ(texts[2], std::string(10, 'x'));
  EXPECT_EQ(texts[3], "end");
}

TEST(Journal, LinesBegunByManyScriptsTakeNoMoreThanTheirBound) {
  Sent sent;
  // One byte short of the line maximum, so length alone never sends it; only the bound on begun
  // lines can.
  const std::string begun(Journal::kLineMax - 1, 'p');
  // If q such lines fit the bound, q + 10 are begun, so at least ten must be sent to stay within
  // it.
  const std::size_t scripts = Journal::kMaxPartialBytes / begun.size() + 10;
  {
    Journal journal(sent.sender());
    for (std::size_t id = 1; id <= scripts; ++id) {
      journal.write(id, "web", 42, Stream::kStdout, begun);
    }
    // Sent as they were, once they are past the bound.
    EXPECT_TRUE(
        orv_test::eventually(std::chrono::seconds(5), [&] { return sent.lines().size() >= 10; }));
  }
  for (const auto& text : sent.texts()) EXPECT_EQ(text, begun);
}

TEST(Journal, AJournalThatHangsDoesNotHoldUpTheStop) {
  // Never unlocked: the sender stays blocked, as on a journal that takes
  // nothing, until the test program ends.
  static std::mutex hung;
  // Static, since the blocked sender may still be waiting on it after this test has returned.
  hung.lock();
  auto journal = std::make_unique<Journal>([](const Journal::Line&) {
    std::lock_guard wait(hung);
    return true;
  });
  journal->write(1, "web", 42, Stream::kStdout, "one\ntwo\n");
  const auto began = std::chrono::steady_clock::now();
  journal.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, Journal::kStopPatience * 5);
}

TEST(Journal, DropsAndCountsWhatItCannotQueueWithoutEverWaiting) {
  std::mutex held;
  std::unique_lock hold(held);
  std::size_t sent = 0;
  Journal journal([&](const Journal::Line&) {
    // The journal taking nothing while the writer goes on.
    std::lock_guard wait(held);
    ++sent;
    return true;
  });
  const std::string line(64 * 1024 - 1, 'y');
  // About twice what the queue may hold. Were the bound 1 MiB, this would be 32 lines, of which at
  // least 15 must be counted as lost.
  const std::size_t lines = 2 * Journal::kMaxQueuedBytes / line.size();
  for (std::size_t i = 0; i < lines; ++i) {
    journal.write(1, "web", 42, Stream::kStdout, line + "\n");
  }
  EXPECT_GE(journal.lost_lines(), lines / 2 - 1);
  // Must come before the journal is destroyed at the end of the scope, while its sender still
  // waits for this mutex.
  hold.unlock();
}

TEST(Journal, AFloodOfShortLinesToAJournalThatTakesNothingIsBoundedByWhatItReallyCosts) {
  // Empty and short lines cost the queue far more than their text: each is
  // an entry of its own. Flooded with them, a journal that takes nothing
  // keeps at most its bound of lines and drops the rest, counted.
  for (const std::string& line :
       {std::string("\n"), std::string("x\n"), std::string(100, 'z') + "\n"}) {
    SCOPED_TRACE(line.size());
    std::mutex held;
    std::unique_lock hold(held);
    Journal journal([&](const Journal::Line&) {
      std::lock_guard wait(held);
      return true;
    });
    // Filled with whole lines only, so the division that gives the number written is exact: lines
    // of 101 bytes make 649 lines, 65549 bytes.
    std::string read;
    while (read.size() < 64 * 1024) read += line;
    // The added one makes up for rounding down, so more than four times the queue's bound of lines
    // is written.
    const std::size_t reads = 4 * Journal::kMaxQueuedLines * line.size() / read.size() + 1;
    for (std::size_t i = 0; i < reads; ++i) journal.write(1, "web", 42, Stream::kStdout, read);
    const std::size_t written = reads * (read.size() / line.size());
    // One may be in the sender's hands, the rest queued.
    EXPECT_GE(journal.lost_lines() + Journal::kMaxQueuedLines + 1, written);
    hold.unlock();
  }
}

TEST(Journal, ALineWhoseBeginningFoundTheQueueFullIsNotSentAsAFragment) {
  std::mutex held;
  std::unique_lock hold(held);
  std::atomic<bool> sending{false};
  std::vector<std::string> texts;
  Journal journal([&](const Journal::Line& line) {
    sending = true;
    std::lock_guard wait(held);
    texts.push_back(line.text);
    return true;
  });
  // The sender holds its first line, the queue fills behind it.
  journal.write(1, "web", 42, Stream::kStdout, "first\n");
  // Once the sender has taken "first", that line no longer fills a place in the queue, and the
  // flood alone decides when it is full.
  ASSERT_TRUE(orv_test::eventually(std::chrono::seconds(5), [&] { return sending.load(); }));
  std::string flood;
  // Two lines more than fit, so the queue is already full when "begun" arrives.
  for (std::size_t i = 0; i < Journal::kMaxQueuedLines + 2; ++i) flood += "f\n";
  journal.write(1, "web", 42, Stream::kStdout, flood);
  journal.write(1, "web", 42, Stream::kStdout, "begun");
  hold.unlock();
  // More than kMaxQueuedLines texts means "first" and a full queue of "f" lines have gone out, so
  // there is room again for the rest of the line.
  ASSERT_TRUE(orv_test::eventually(std::chrono::seconds(5), [&] {
    std::lock_guard wait(held);
    return texts.size() > Journal::kMaxQueuedLines;
  }));
  // "next" shows that sending goes on after the lost line, and its arrival means anything queued
  // before it has been seen.
  journal.write(1, "web", 42, Stream::kStdout, " and its end\nnext\n");
  ASSERT_TRUE(orv_test::eventually(std::chrono::seconds(5), [&] {
    std::lock_guard wait(held);
    return texts.back() == "next";
  }));
  std::lock_guard wait(held);
  // Looking for "end" catches both the bare tail and the joined line; no other text here contains
  // it.
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.find("end") != text.npos; }),
            0);
}

TEST(Journal, IsConnectedOnlyWhenJournalStreamNamesStandardOutputOrError) {
  struct stat err {};
  ASSERT_EQ(fstat(STDERR_FILENO, &err), 0);
  // Device and inode joined by a colon, the form in which systemd sets JOURNAL_STREAM.
  const std::string named = std::to_string(err.st_dev) + ":" + std::to_string(err.st_ino);
  orv_test::ScopedEnvironment environment;
  // Another file's inode, a value that is no stream, and the stream itself.
  const struct {
    // The last cases extend the real value: for "8:12" they would be "8:120" and "8:12:", so
    // matching only a prefix would fail.
    std::string value;
    bool connected;
  } cases[] = {{"", false},          {"1:1", false},       {"garbage", false}, {":", false},
               {named + "0", false}, {named + ":", false}, {named, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    environment.set("JOURNAL_STREAM", c.value);
    EXPECT_EQ(Journal::connected(), c.connected);
  }
  ::unsetenv("JOURNAL_STREAM");
  // An unset variable is a case apart from the empty value tried above.
  EXPECT_FALSE(Journal::connected());
}

}  // namespace
