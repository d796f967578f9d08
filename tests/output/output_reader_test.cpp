#include "output/output_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/process/child.hpp>
#include <chrono>
#include <future>
#include <string>

#include "process/launch_child.h"
#include "support/bounded.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vesk::output::Echo;
using vesk::output::OutputReader;
using vesk::output::OutputStore;
using vesk::output::ScriptOutput;
using vesk::output::Stream;

// A reader on a loop of its own, and a way to run bash scripts into it.
class Reader : public testing::Test {
 protected:
  Reader() { loop_.start(); }
  ~Reader() override { loop_.stop(); }

  struct Started {
    boost::process::child child;
    std::unique_ptr<vesk::OutputClaim> claim;
  };
  Started start(const std::string& script) {
    vesk::CapturedPipes pipes;
    boost::process::child child =
        vesk::launch_child("/bin/bash", {"-c", script}, vesk::ChildOutput::Capture, &pipes);
    auto claim =
        reader_.sink("web")(child.id(), std::chrono::system_clock::now(), std::move(pipes));
    return {std::move(child), std::move(claim)};
  }
  std::optional<ScriptOutput> facts(const Started& started) {
    return store_->script(started.claim->id());
  }
  bool closed_and_ended(const Started& started) {
    return orv_test::eventually(5s, [&] {
      const auto now = facts(started);
      return now && !now->open && now->ended;
    });
  }
  std::string output_of(const Started& started, Stream only) {
    const auto now = facts(started);
    const auto page = store_->read(now->pid, now->started, 0);
    std::string bytes;
    for (const auto& chunk : page->chunks) {
      if (chunk.stream == only) bytes += chunk.bytes;
    }
    return bytes;
  }

  std::shared_ptr<OutputStore> store_ = std::make_shared<OutputStore>();
  vesk::EventLoop loop_{"test-output"};
  OutputReader reader_{store_, loop_, nullptr};
};

TEST_F(Reader, ReadsBothStreamsUntilTheScriptEndsAndItsPipesClose) {
  Started started = start("echo out; echo err >&2; printf 'no newline'");
  ASSERT_TRUE(closed_and_ended(started));
  EXPECT_EQ(output_of(started, Stream::kStdout), "out\nno newline");
  EXPECT_EQ(output_of(started, Stream::kStderr), "err\n");
  started.child.wait();
  EXPECT_EQ(started.child.exit_code(), 0);
}

TEST_F(Reader, InterleavesTheStreamsInTheOrderItReadThem) {
  // The script writes each piece only once the one before has been read:
  // it waits on a FIFO that the test writes to when the store has it. The
  // test holds the FIFO open throughout, so that the script's second read
  // can never open it in the moment between a write and a close and take
  // the close for an end.
  orv_test::TempDir dir;
  const std::string fifo = (dir.path() / "go").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const vesk::UniqueFd go(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(go.get(), 0);
  Started started =
      start("echo a; read x < " + fifo + "; echo b >&2; read x < " + fifo + "; echo c");
  for (std::uint64_t seen : {2u, 4u}) {
    ASSERT_TRUE(orv_test::eventually(5s, [&] { return facts(started)->bytes == seen; }))
        << facts(started)->bytes;
    ASSERT_EQ(::write(go.get(), "\n", 1), 1);
  }
  ASSERT_TRUE(closed_and_ended(started));
  const auto now = facts(started);
  const auto page = store_->read(now->pid, now->started, 0);
  ASSERT_EQ(page->chunks.size(), 3u);
  EXPECT_EQ(page->chunks[0].bytes, "a\n");
  EXPECT_EQ(page->chunks[1].stream, Stream::kStderr);
  EXPECT_EQ(page->chunks[1].bytes, "b\n");
  EXPECT_EQ(page->chunks[2].bytes, "c\n");
  EXPECT_LE(page->chunks[0].time, page->chunks[2].time);
  started.child.wait();
}

TEST_F(Reader, ReadsTheFullerPipeFirstSoThatALastLineIsNotPushedOut) {
  // Pipes of the test's own, watched by the reader, with the loop held
  // while both fill: a line on standard error, then a whole pipe of
  // standard output, waiting together.
  int out[2];
  int err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  vesk::CapturedPipes pipes{vesk::UniqueFd(out[0]), vesk::UniqueFd(err[0])};
  const auto claim = store_->open(getpid(), std::chrono::system_clock::now(), "web");
  reader_.take(claim->id(), getpid(), "web", std::move(pipes), Echo::kNo);
  std::promise<void> release;
  std::promise<void> held;
  loop_.post([&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  ASSERT_EQ(write(err[1], "why\n", 4), 4);
  const std::string flood(64 * 1024, 'x');
  ASSERT_EQ(write(out[1], flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  release.set_value();
  ASSERT_TRUE(
      orv_test::eventually(5s, [&] { return store_->script(claim->id())->bytes == 65540; }));
  const auto facts = store_->script(claim->id());
  const auto page = store_->read(facts->pid, facts->started, 0);
  ASSERT_FALSE(page->chunks.empty());
  EXPECT_EQ(page->chunks.back().stream, Stream::kStderr);
  EXPECT_EQ(page->chunks.back().bytes, "why\n");
  close(out[1]);
  close(err[1]);
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return !store_->script(claim->id())->open; }));
}

TEST_F(Reader, ReadsWhatALargePipeHoldsInOneWakeUpWhenItsBytesAreCopied) {
  // A reader that copies every byte to the journal, on a loop of its own,
  // stopped before the reader goes.
  vesk::EventLoop loop{"test-copying"};
  vesk::output::Journal journal([](const vesk::output::Journal::Line&) { return true; });
  OutputReader copying{store_, loop, &journal};
  loop.start();
  int out[2];
  int err[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
  constexpr int kBytes = OutputReader::kLargePipeBytes;
  if (fcntl(out[1], F_SETPIPE_SZ, kBytes) < kBytes) GTEST_SKIP() << "no pipe of 1 MiB here";
  const auto claim = store_->open(getpid(), std::chrono::system_clock::now(), "web");
  copying.take(claim->id(), getpid(), "web",
               vesk::CapturedPipes{vesk::UniqueFd(out[0]), vesk::UniqueFd(err[0])}, Echo::kNo);
  // With the loop held, the pipe fills, then an eventfd that the loop
  // watches becomes ready: the loop sees the pipe first, and the eventfd's
  // handler, right after the pipe's, finds what the pipe still holds.
  const vesk::UniqueFd ready(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::promise<void> release;
  std::promise<void> held;
  std::promise<int> left;
  loop.post([&] {
    loop.watch(ready.get(), EPOLLIN, [&](std::uint32_t) {
      int queued = -1;
      ioctl(out[1], FIONREAD, &queued);
      loop.unwatch(ready.get());
      left.set_value(queued);
    });
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::string lines;
  while (lines.size() < static_cast<std::size_t>(kBytes)) lines += std::string(1023, 'x') + "\n";
  ASSERT_EQ(write(out[1], lines.data(), kBytes), kBytes);
  const std::uint64_t one = 1;
  ASSERT_EQ(write(ready.get(), &one, sizeof one), 8);
  release.set_value();
  EXPECT_EQ(left.get_future().get(), 0);
  close(out[1]);
  close(err[1]);
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return !store_->script(claim->id())->open; }));
  loop.stop();
}

TEST_F(Reader, ADaemonOutputThatBlocksHoldsUpNoScript) {
  // The daemon's own standard output a pipe that nobody reads: once it is
  // full, the start-up script's copy there cannot go on, and must not hold
  // up the reading of any other script. Until standard output is back,
  // nothing is asserted (a failure would be printed there), and what is
  // copied later goes to /dev/null.
  signal(SIGPIPE, SIG_IGN);
  int blocked[2];
  ASSERT_EQ(pipe2(blocked, O_CLOEXEC), 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(blocked[1], STDOUT_FILENO);
  close(blocked[1]);
  bool other_done = false;
  std::uint64_t other_bytes = 0;
  {
    vesk::EventLoop loop{"test-echo"};
    OutputReader reader{store_, loop, nullptr};
    loop.start();
    const auto run = [&](const std::string& script, Echo echo) {
      vesk::CapturedPipes pipes;
      boost::process::child child =
          vesk::launch_child("/bin/bash", {"-c", script}, vesk::ChildOutput::Capture, &pipes);
      auto claim = reader.sink(echo == Echo::kNo ? "web" : "_init", echo)(
          child.id(), std::chrono::system_clock::now(), std::move(pipes));
      return Started{std::move(child), std::move(claim)};
    };
    Started echoed = run("head -c 300000 /dev/zero", Echo::kToDaemon);
    Started other = run("head -c 300000 /dev/zero", Echo::kNo);
    other_done = closed_and_ended(other);
    other_bytes = facts(other)->bytes;
    const vesk::UniqueFd null_fd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    dup2(null_fd.get(), STDOUT_FILENO);
    close(blocked[0]);
    echoed.child.wait();
    other.child.wait();
    loop.stop();
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  signal(SIGPIPE, SIG_DFL);
  EXPECT_TRUE(other_done);
  EXPECT_EQ(other_bytes, 300000u);
}

TEST_F(Reader, NeverLetsAScriptThatWritesFlatOutWait) {
  // 8 MiB through a ring of 64 KiB: the script ends because its pipe is
  // drained, whatever the ring keeps.
  Started started = start("head -c 8388608 /dev/zero; echo done >&2");
  ASSERT_TRUE(closed_and_ended(started));
  const auto now = facts(started);
  EXPECT_EQ(now->bytes, 8388608u + 5);
  EXPECT_EQ(output_of(started, Stream::kStderr), "done\n");
  started.child.wait();
}

TEST_F(Reader, EndsWhenTheScriptEndsButReadsWhatItsChildrenWriteUntilTheyCloseThePipe) {
  // The background child holds the pipes after the script has gone.
  Started started = start("(sleep 1; echo late) & echo early");
  started.child.wait();
  // The end is known from the script's pidfd, before its pipes close.
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return facts(started)->ended; }));
  EXPECT_TRUE(facts(started)->open);
  ASSERT_TRUE(closed_and_ended(started));
  EXPECT_EQ(output_of(started, Stream::kStdout), "early\nlate\n");
}

TEST_F(Reader, ReadsAndDropsWhatAForgottenScriptStillWrites) {
  Started started = start("echo first; sleep 0.2; echo second");
  ASSERT_TRUE(orv_test::eventually(5s, [&] { return facts(started)->bytes > 0; }));
  const std::uint64_t id = started.claim->id();
  started.claim->forget();
  started.child.wait();
  // A pipe the daemon had closed would have ended it with SIGPIPE.
  EXPECT_EQ(started.child.exit_code(), 0);
  EXPECT_FALSE(store_->script(id).has_value());
  EXPECT_TRUE(
      orv_test::eventually(5s, [&] { return store_->totals().modules.at("web").bytes == 13; }));
}

}  // namespace
