// orvctl logs against real daemons: what a script wrote, exactly, filtered,
// followed until its output ends, and from several daemons at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using orv_test::contains;
using orv_test::Daemon;
using orv_test::RunResult;
using namespace std::chrono_literals;

// One daemon per test, or two, each on a port of its own.
class Logs : public testing::Test {
 protected:
  // Both modules exist before the first daemon starts, so that any test can start them. `talk`
  // ends at once, having written 4 + 5 = 9 bytes to standard output and 5 to standard error; `job`
  // stays running and writes nothing.
  void SetUp() override {
    // The last piece has no newline and holds a NUL and a byte that is not valid UTF-8, so a path
    // that handles the output as C strings, as text or as whole lines would alter it.
    inst_.add_module("talk", "echo one\necho warn >&2\nprintf 'raw\\000\\377'\n");
    inst_.add_module("job", "exec sleep 300\n");
    ports_.push_back(start_daemon());
  }
  void TearDown() override {
    // Every daemon must exit with 0 on SIGTERM, also when a test leaves a script such as `job`
    // running; otherwise the daemon's own standard error explains the failure.
    for (auto& daemon : daemons_) EXPECT_EQ(daemon->stop(SIGTERM), 0) << daemon->err();
  }

  // Returns only after the daemon has been given time to listen, so the caller can send requests
  // straight away. The caller must add the port to `ports_` itself: the helpers reach only the
  // ports listed there. All daemons run on the one installation, hence with the same modules and
  // key.
  int start_daemon() {
    const int port = orv_test::free_port();
    daemons_.push_back(std::make_unique<Daemon>(inst_.dir().str(), inst_.service_args(port)));
    EXPECT_TRUE(daemons_.back()->wait_listening(port)) << daemons_.back()->err();
    return port;
  }
  std::vector<std::string> argv(const std::vector<std::string>& words,
                                const std::vector<int>& ports) const {
    std::vector<std::string> all = {ORVCTL_PATH, "-k", inst_.private_key()};
    for (const int port : ports) all.insert(all.end(), {"-H", "127.0.0.1:" + std::to_string(port)});
    all.insert(all.end(), words.begin(), words.end());
    return all;
  }
  RunResult orvctl(const std::vector<std::string>& words) const {
    return orv_test::run_program(inst_.dir().str(), argv(words, {ports_.front()}));
  }
  RunResult on_all(const std::vector<std::string>& words) const {
    return orv_test::run_program(inst_.dir().str(), argv(words, ports_));
  }
  // Waits until the module's latest script and everything holding its
  // output have ended.
  void wait_closed(const std::string& module) const {
    EXPECT_TRUE(orv_test::eventually(10s, [&] {
      // A listing that fails counts as "not yet" and is asked for again until the ten seconds are
      // over. The condition is the output being closed, not the script having exited, because a
      // child left behind could still write.
      const RunResult listed = orvctl({"--json", "list"});
      if (listed.status != 0) return false;
      for (const json& task : json::parse(listed.out)) {
        // `contains` has to come before the lookup: indexing a const json object with a key it
        // lacks is undefined behaviour.
        if (task["module"] == module && task.contains("output") && !task["output"]["open"]) {
          return true;
        }
      }
      return false;
    }));
  }
  // Takes the first entry of the module in the listing, so it suits tests that have started the
  // module once. With no entry the answer is 0, which is no script's pid.
  int started_pid(const std::string& module) const {
    const json tasks = json::parse(orvctl({"--json", "list"}).out);
    for (const json& task : tasks) {
      if (task["module"] == module) return task["pid"];
    }
    return 0;
  }

  // Members are destroyed in reverse order, so the daemons go before the installation whose
  // directory they run in.
  orv_test::Installation inst_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
  std::vector<int> ports_;
};

TEST_F(Logs, WritesExactlyWhatTheScriptWroteOnEachStream) {
  ASSERT_EQ(orvctl({"start", "talk"}).status, 0);
  wait_closed("talk");
  const RunResult out = orvctl({"logs", "--stdout", "talk"});
  EXPECT_EQ(out.status, 0) << out.err;
  // The length is given because a string built from the bare literal would end at the NUL: `one`,
  // a newline, `raw`, the NUL and the last byte make 9. Nothing may be added after the unfinished
  // last line.
  EXPECT_EQ(out.out, std::string("one\nraw\0\377", 9));
  const RunResult err = orvctl({"logs", "--stderr", std::to_string(started_pid("talk"))});
  EXPECT_EQ(err.out, "warn\n");
  const RunResult both = orvctl({"logs", "talk"});
  // 9 bytes of standard output and 5 of standard error. How the two streams interleave is not
  // fixed, so only the total and the unbroken line are checked.
  EXPECT_EQ(both.out.size(), 14u);
  EXPECT_TRUE(contains(both.out, "warn\n"));
  // What follows the last newline counts as a line although it is unfinished, so `-n 1` gives
  // those 5 bytes and not `one`.
  const RunResult last = orvctl({"logs", "-n", "1", "--stdout", "talk"});
  EXPECT_EQ(last.out, std::string("raw\0\377", 5));
}

TEST_F(Logs, JsonIsOneObjectAChunkWithTheExactBytesWhereTextCannotHoldThem) {
  ASSERT_EQ(orvctl({"start", "talk"}).status, 0);
  wait_closed("talk");
  const RunResult result = orvctl({"--json", "logs", "--stdout", "talk"});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string text;
  std::vector<json> chunks;
  // JSON escapes a newline inside a string, so a bare one can only end an object. Text after the
  // last newline would not be parsed at all.
  for (std::size_t at = 0, end; (end = result.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    chunks.push_back(json::parse(result.out.substr(at, end - at)));
  }
  ASSERT_FALSE(chunks.empty()) << result.out;
  for (const json& chunk : chunks) {
    EXPECT_EQ(chunk["stream"], "stdout");
    EXPECT_EQ(chunk["pid"], started_pid("talk"));
    EXPECT_TRUE(chunk["time"].is_string());
  }
  // The first chunk may hold more than the first line, depending on how the daemon read the
  // output, so only its first 4 bytes are compared.
  EXPECT_EQ(chunks.front()["data"].get<std::string>().substr(0, 4), "one\n");
  // The invalid byte: text with U+FFFD, and the bytes themselves in base64.
  EXPECT_TRUE(chunks.back().contains("base64")) << chunks.back();
}

TEST_F(Logs, FollowsUntilTheScriptsOutputEndsAndShowsWhatCameAfterItStarted) {
  // The ticks are spread over some 0.6 s, so the follower normally joins while the script still
  // has lines to write. The last line goes to standard error and must appear as well.
  inst_.add_module("slow", "for i in 1 2 3; do echo \"tick $i\"; sleep 0.2; done\necho done >&2\n");
  ASSERT_EQ(orvctl({"start", "slow"}).status, 0);
  // There is no `wait_closed` before this: the follower itself has to notice the end of the output
  // and return.
  const RunResult followed = orvctl({"logs", "-f", "slow"});
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(followed.out, "tick 1\ntick 2\ntick 3\ndone\n");
}

TEST_F(Logs, AFollowerWhoseReaderWentAwayEnds) {
  // The script never ends, so the reader going away is the only thing that can end the follower.
  inst_.add_module("chatty", "while :; do echo tick; sleep 0.05; done\n");
  ASSERT_EQ(orvctl({"start", "chatty"}).status, 0);
  std::string words;
  // Each word is put in single quotes for bash, which holds as long as no word contains such a
  // quote itself.
  for (const std::string& word : argv({"logs", "-f", "chatty"}, {ports_.front()})) {
    words += "'" + word + "' ";
  }
  // `PIPESTATUS` needs bash, not plain sh. `head` leaves after one line, and a later write of the
  // follower meets the closed pipe: 128 + 13 (SIGPIPE) = 141.
  const RunResult piped = orv_test::run_program(
      inst_.dir().str(), {"bash", "-c", words + "| head -n 1; echo status ${PIPESTATUS[0]}"}, 30s);
  EXPECT_EQ(piped.out, "tick\nstatus 141\n") << piped.err;
}

TEST_F(Logs, SaysWhyThereIsNothingToShow) {
  ASSERT_EQ(orvctl({"start", "--discard", "job"}).status, 0);
  const int pid = started_pid("job");
  const RunResult discarded = orvctl({"logs", std::to_string(pid)});
  EXPECT_EQ(discarded.status, 1);
  EXPECT_EQ(discarded.err, "the script with pid " + std::to_string(pid) +
                               " was started without capture: its standard output went to "
                               "/dev/null and standard error to orvd's own (its log, or the "
                               "journal under the unit) (orvctl start keeps both; other clients "
                               "may not ask for that)\n");
  const RunResult unknown = orvctl({"logs", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(contains(unknown.err,
                       "no script of module nosuch has output kept here: none was "
                       "started with capture since orvd started (is the name "
                       "right?)"))
      << unknown.err;
  // A module whose output was kept once, then forgotten.
  ASSERT_EQ(orvctl({"start", "talk"}).status, 0);
  // The script has to be finished before the prune, which must find something to forget; then the
  // message says "any more", unlike the one for a module that was never captured.
  wait_closed("talk");
  ASSERT_EQ(orvctl({"prune"}).status, 0);
  const RunResult forgotten = orvctl({"logs", "talk"});
  EXPECT_EQ(forgotten.status, 1);
  EXPECT_TRUE(contains(forgotten.err, "no script of module talk has output kept here any more"))
      << forgotten.err;

  // Usage errors end with 2, where a log that is not there ends with 1. The last pid, 99999999999,
  // is beyond the range of a 32-bit integer.
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"logs", "--stdout", "--stderr", "job"},
                                             {"logs", "-n", "-1", "job"},
                                             {"logs", "--since", "yesterday", "job"},
                                             {"logs", "99999999999"}}) {
    SCOPED_TRACE(words[1]);
    EXPECT_EQ(orvctl(words).status, 2);
  }
  // The argument library's wording, said plainly.
  for (const auto& [words, said] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"logs"}, "orvctl: missing PID|MODULE\n"},
           {{"logs", "job", "talk"}, "orvctl: one argument too many: talk\n"},
           {{"logs", "-n", "ten", "job"}, "orvctl: LINES takes a number, not 'ten'\n"}}) {
    const RunResult slip = orvctl(words);
    EXPECT_EQ(slip.status, 2);
    // The comparison covers the whole of standard error, so no other text of the argument library
    // may slip in.
    EXPECT_EQ(slip.err, said + "Try 'orvctl --help'.\n");
  }
}

TEST_F(Logs, SeveralDaemonsEachLineUnderItsDaemonsLabel) {
  ports_.push_back(start_daemon());
  ASSERT_EQ(on_all({"start", "talk"}).status, 0);
  wait_closed("talk");
  const RunResult result = on_all({"logs", "--stderr", "talk"});
  EXPECT_EQ(result.status, 0) << result.err;
  for (const int port : ports_) {
    EXPECT_TRUE(contains(result.out, "127.0.0.1:" + std::to_string(port) + ": warn\n"))
        << result.out;
  }
  // The summary goes to standard error, which leaves only labelled log lines on standard output.
  EXPECT_TRUE(contains(result.err, "orvctl: 2 daemons: 2 done, 0 refused, 0 unreachable"));
  // A pid names a script on one host only: on several, digits are a module.
  const RunResult digits = on_all({"logs", "123"});
  EXPECT_EQ(digits.status, 1);
  EXPECT_TRUE(contains(digits.err, "no script of module 123 has output kept here")) << digits.err;
}

TEST_F(Logs, AModuleNamedByDigitsIsFoundWhereNoScriptHasThatPid) {
  inst_.add_module("2025", "echo year\n");
  ASSERT_EQ(orvctl({"start", "2025"}).status, 0);
  wait_closed("2025");
  const RunResult result = orvctl({"logs", "2025"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "year\n");
}

TEST_F(Logs, SaysThatBytesWereDroppedWheneverWhatWasAskedForReachesBackIntoThem) {
  // About 80 KB of lines: the ring keeps the last 64 KiB, some 2,400 lines.
  inst_.add_module("many",
                   "for ((i = 0; i < 3000; ++i)); do echo \"line $i of forty bytes..\"; done\n");
  // Lines of 24 to 27 bytes each add up to 79,890 bytes against the 65,536 kept, so at least
  // 14,354 are dropped.
  ASSERT_EQ(orvctl({"start", "many"}).status, 0);
  wait_closed("many");
  const std::string note =
      "bytes of output are not kept (past what the daemon keeps of each "
      "script: its last 64 KiB)";
  // Each of these asks for something older than what is kept: everything, more lines than the
  // 2,400 or so that remain, or a time before the script began. The note goes to standard error
  // and the command still succeeds.
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"logs", "many"},
                                             {"logs", "-n", "3000", "many"},
                                             {"logs", "--since", "1h", "many"},
                                             {"logs", "-n", "3000", "--since", "1h", "many"}}) {
    SCOPED_TRACE(words[1]);
    const RunResult result = orvctl(words);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(contains(result.err, note)) << result.err;
  }
  // The last lines are all there.
  const RunResult last = orvctl({"logs", "-n", "2", "many"});
  EXPECT_EQ(last.out, "line 2998 of forty bytes..\nline 2999 of forty bytes..\n");
  // Two lines lie wholly within what is kept, so nothing that was asked for is missing and the
  // note must not appear.
  EXPECT_EQ(last.err, "");
}

TEST_F(Logs, FollowsAChainAcrossItsRestartsEachChildMarked) {
  inst_.add_module("crash", "echo \"run $$\"\nexit 1\n");
  // A limit of 3 starts a minute allows the first start and two restarts, after which the chain
  // gives up. That gives the follower an end although the policy is to restart always.
  ASSERT_EQ(orvctl({"start", "--restart=always", "--restart-delay", "50ms", "--start-limit", "3/1m",
                    "crash"})
                .status,
            0);
  const RunResult followed = orvctl({"logs", "-f", "crash"});
  EXPECT_EQ(followed.status, 0) << followed.err;
  // Each child's lines, exactly, with its marker beside them on stderr.
  const auto lines = orv_test::output_lines(followed.out);
  ASSERT_EQ(lines.size(), 3u) << followed.out;
  const auto notes = orv_test::output_lines(followed.err);
  // One marker for each of the three children, and a last one for the chain giving up.
  ASSERT_EQ(notes.size(), 4u) << followed.err;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].rfind("run ", 0), 0u) << lines[i];
    // The script prints its own pid, so `run 4711` becomes `4711` after four characters and must
    // match the marker at the same position.
    EXPECT_TRUE(contains(notes[i], "orvctl: chain 1: pid " + lines[i].substr(4) + " started "))
        << notes[i];
  }
  EXPECT_EQ(notes[3], "orvctl: chain 1 gave up after 2 restarts (the last exited 1)");

  // -n counts across the children; JSON marks each with an object of its own.
  const RunResult last = orvctl({"--json", "logs", "-n", "2", "crash"});
  ASSERT_EQ(last.status, 0) << last.err;
  const auto objects = orv_test::output_lines(last.out);
  // The last two lines come from two different children, so each is preceded by the object that
  // marks its child: 2 + 2 = 4.
  ASSERT_EQ(objects.size(), 4u) << last.out;
  EXPECT_EQ(json::parse(objects[0])["chain"], 1);
  EXPECT_EQ(json::parse(objects[1])["data"], lines[1] + "\n");
  EXPECT_EQ(json::parse(objects[2])["chain"], 1);
  EXPECT_EQ(json::parse(objects[3])["data"], lines[2] + "\n");
}

}  // namespace
