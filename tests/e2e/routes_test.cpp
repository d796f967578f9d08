// The nine routes of the control interface, driven against the real orvd.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "client/orv_client.h"
#include "crypto/aes_cbc.h"
#include "crypto/private_key.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/served.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orv_test::process_gone;
using orv_test::read_file;
using orv_test::reaped;
using orv_test::task_command;
using Answer = vesk::client::OrvClient::Answer;

constexpr auto kPatience = 20s;
const std::string kOddLength = "十六进制字符串长度必须为偶数";
// The daemon appends the offending character itself, so for the body zz the whole answer ends in a
// single z.
const std::string kInvalidHex = "无效的十六进制字符：";
// Given both when the decryption fails and when the decrypted text is not JSON, so the answer does
// not tell the two apart.
const std::string kUndecryptable = "解密结束失败";
const std::string kCreateFailed = "模块创建失败";
// Has no line feed at the end. Its 58 bytes are checked against the size of the created file.
const std::string kNewRunScript =
    "#!/bin/bash\ncd \"$(dirname \"$0\")\" || exit\n\nexec echo hello!";

// The JSON library words its own messages; the daemon must pass them on as
// they are, so the expectation comes from the same library.
template <typename Operation>
std::string json_error(Operation operation) {
  try {
    operation();
  } catch (const json::exception& e) {
    return e.what();
  }
  // Reached only if the operation did not throw. The text then appears in the failed comparison
  // instead of an empty expectation.
  return "(the JSON library raised nothing)";
}

// Also stands for a missing member, by passing null: reading a member that an object lacks yields
// null, and null is not a string.
std::string string_type_error(const json& value) {
  return json_error([&] { (void)value.get<std::string>(); });
}

std::string number_type_error(const json& value) {
  return json_error([&] { (void)value.get<int>(); });
}

std::string member_of_array_error() {
  return json_error([] {
    // Looking up a member by name throws on an array, before the type of any value matters. That
    // is why this message differs from those for a missing or mistyped member.
    json document = json::array({"job"});
    (void)document["module"];
  });
}

bool is_lower_hex(const std::string& text) {
  // The empty text is ruled out on its own because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    // The cast is needed because isdigit is undefined for negative values, which a plain char can
    // hold.
    return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
  });
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  });
  return text;
}

int occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  // Moves on by one character, so overlapping matches count: aa occurs twice in aaa.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++count;
  }
  return count;
}

std::string log_line(const std::string& message) {
  return "[INFO] " + message + "\n";
}

// Returns 0 if the path cannot be read, which equals none of the modes expected below. The mask
// keeps the set-id and sticky bits, so an unwanted one would show up.
unsigned permission_bits(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A set makes the comparison independent of the order in which the directory is read, and one
// stray file is enough to make it fail.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

bool is_ok(const Answer& answer) {
  return answer.status == 200 && answer.body == "OK";
}

// A file flagged immutable cannot be unlinked, by root either; the flag is
// taken back before the temporary directory is removed.
class ImmutableFile {
 public:
  // Setting the flag takes a privilege and a file system that supports it. Failure is not an error
  // here; the test asks is_set and skips itself.
  explicit ImmutableFile(const fs::path& path) : path_(path) { set_ = change(true); }
  ~ImmutableFile() {
    if (set_) change(false);
  }
  bool is_set() const { return set_; }

 private:
  bool change(bool on) const {
    // Opening for reading is enough for the flag calls, and it still works once the file is
    // immutable, which the destructor depends on.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are read first so that only the immutable bit changes and the others are
    // written back as they were.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  fs::path path_;
  bool set_ = false;
};

// Ends a process the test's scripts started and the daemon leaves alone.
struct KillOnExit {
  pid_t pid = 0;
  ~KillOnExit() {
    // The check for a positive pid matters: kill with 0 would signal the test's own process group,
    // and a negative number would address a group or every process in reach.
    if (pid > 0 && !process_gone(pid)) ::kill(pid, SIGKILL);
  }
};

// serve starts a daemon on the installation and takes from it a client that holds the session's
// key and iv. Tests go through the client's typed calls, or post bodies made with seal when they
// need to control the exact text. Modules may be added while the daemon runs, but whatever has to
// be in place at its start is set up by derived fixtures before they call serve.
class Routes : public ::testing::Test {
 protected:
  void SetUp() override { serve(); }

  void TearDown() override {
    // The client goes first, so that none is left talking to the daemon when it is stopped. The
    // clean stop is checked after each test.
    client_.reset();
    if (served_) {
      EXPECT_TRUE(served_->stop_cleanly());
    }
  }

  void serve() {
    served_ = std::make_unique<orv_test::Served>(install_);
    client_ = served_->client();
  }

  std::string sub() const { return install_.subsystem(); }
  std::string in_dir(const std::string& name) const { return install_.dir().str() + "/" + name; }
  // Key and iv stay the same for the session, so equal texts give equal hex. Tests rely on this
  // when they compare a sealed answer with one they seal themselves.
  std::string seal(const std::string& plaintext) const {
    return client_->session().encrypt(plaintext);
  }
  std::string log() { return served_->daemon().out(); }

  std::string list_mods() {
    const Answer answer = client_->list_mods();
    EXPECT_EQ(answer.status, 200);
    return answer.body;
  }

  std::vector<orv_test::ListedTask> tasks() {
    const auto parsed = orv_test::parse_task_list(list_mods());
    EXPECT_TRUE(parsed.has_value());
    // A listing that cannot be parsed is recorded as a failure and then treated as empty, so that
    // callers never read an optional without a value.
    return parsed.value_or(std::vector<orv_test::ListedTask>{});
  }

  // Starts `module`, which must be the only task, and returns its pid.
  pid_t start_only_task(const std::string& module) {
    EXPECT_TRUE(is_ok(client_->start(module)));
    const auto listed = tasks();
    EXPECT_EQ(listed.size(), 1u);
    // ASSERT macros cannot be used in a function that returns a value. The -1 makes the caller's
    // check for a positive pid end the test instead.
    return listed.empty() ? -1 : listed.front().pid;
  }

  orv_test::Installation install_;
  std::unique_ptr<orv_test::Served> served_;
  std::unique_ptr<vesk::client::OrvClient> client_;
};

TEST_F(Routes, KeyHandoutsAreStableRsaSealedHexOfTheSessionSecrets) {
  const vesk::MyRSA::Private_Key operator_key(
      vesk::MyRSA::Private_Key::load(install_.private_key()));
  struct Case {
    const char* path;
    std::size_t secret_hex_size;
  };
  // The sizes count hex digits: 64 for a key of 32 bytes and 32 for an iv of 16. The sealed form
  // has 512 digits, or 256 bytes, for both.
  for (const Case& c : {Case{"/api/v1/get_key", 64}, Case{"/api/v1/get_iv", 32}}) {
    SCOPED_TRACE(c.path);
    const Answer first = client_->fetch_plain(c.path);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body.size(), 512u);
    EXPECT_TRUE(is_lower_hex(first.body)) << first.body;
    EXPECT_EQ(client_->fetch_plain(c.path).body, first.body);
    const std::string secret = operator_key.Decrypt(first.body);
    EXPECT_EQ(secret.size(), c.secret_hex_size);
    EXPECT_TRUE(is_lower_hex(secret)) << secret;
  }
}

TEST_F(Routes, ClearAnswersOkWhateverTheBody) {
  // An empty body, one that is not hex and one that is correctly sealed all get the same answer.
  for (const std::string& body : {std::string(), std::string("no hex at all\n"), seal("{}")}) {
    SCOPED_TRACE(body);
    const Answer answer = client_->post_plain("/api/v1/clear", body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "OK");
  }
}

TEST_F(Routes, GetListWithoutStartupChildrenIsTheSealedEmptyText) {
  // The installation's _init ends at once; its record stays until cleared.
  const std::string dead_init = "\tDead\t" + sub() + "/_init/_run.sh";
  // Matches a number, a tab and exactly the rest of the line. In a text that begins with 812 and a
  // tab, the first tab and the first character that is no digit are both at 3. The wait matters
  // because clear leaves a script that is still alive on the list.
  ASSERT_TRUE(orv_test::eventually(kPatience, [&] {
    const std::string text = client_->get_list().body;
    const auto tab = text.find('\t');
    return tab != std::string::npos && tab > 0 && text.find_first_not_of("0123456789") == tab &&
           text.substr(tab) == dead_init;
  }));
  ASSERT_TRUE(is_ok(client_->clear()));

  const Answer sealed = client_->fetch_plain("/api/v1/get_list");
  EXPECT_EQ(sealed.status, 200);
  // Padding turns the empty text into one full block of 16 bytes, which is 32 hex digits.
  EXPECT_EQ(sealed.body.size(), 32u);
  EXPECT_EQ(sealed.body, seal(""));
}

// The _init script records its pid and runs until the test releases it.
class StartupChildren : public Routes {
 protected:
  void SetUp() override {
    // Has to be written before serve, since the daemon runs _init when it starts. The script loops
    // until a file named release appears, so the test decides when it ends.
    install_.add_module("_init", "echo $$ > '" + in_dir("init.pid") + "'\nwhile [ ! -e '" +
                                     in_dir("release") + "' ]; do sleep 0.02; done\n");
    serve();
  }

  pid_t init_pid() const {
    std::string text;
    orv_test::eventually(kPatience, [&] {
      text = read_file(in_dir("init.pid"));
      // The line feed is the last thing echo writes, so its presence means the pid is complete. An
      // empty or partly written file is read again.
      return !text.empty() && text.back() == '\n';
    });
    return text.empty() ? -1 : std::stoi(text);
  }

  std::string init_line(pid_t pid, const std::string& state) const {
    return std::to_string(pid) + "\t" + state + "\t" + sub() + "/_init/_run.sh";
  }
};

TEST_F(StartupChildren, GetListShowsTheInitScriptAliveThenDeadUntilCleared) {
  const pid_t pid = init_pid();
  ASSERT_GT(pid, 0);
  const Answer sealed = client_->fetch_plain("/api/v1/get_list");
  EXPECT_EQ(sealed.status, 200);
  EXPECT_EQ(sealed.body, seal(init_line(pid, "Alive")));
  // Clear succeeds but takes only ended scripts off the list, as the unchanged line shows.
  EXPECT_TRUE(is_ok(client_->clear()));
  EXPECT_EQ(client_->get_list().body, init_line(pid, "Alive"));

  install_.dir().write_file("release", "");
  EXPECT_TRUE(orv_test::eventually(
      kPatience, [&] { return client_->get_list().body == init_line(pid, "Dead"); }));
  // Read once more to show that asking for the list does not itself remove a dead entry; only the
  // clear below does.
  EXPECT_EQ(client_->get_list().body, init_line(pid, "Dead"));
  EXPECT_TRUE(is_ok(client_->clear()));
  EXPECT_EQ(client_->get_list().body, "");
}

TEST_F(StartupChildren, KillDoesNotReachStartupChildren) {
  const pid_t pid = init_pid();
  ASSERT_GT(pid, 0);
  // The answer is OK even though nothing was killed, so the process and the list have to be
  // checked separately.
  EXPECT_TRUE(is_ok(client_->kill(pid)));
  EXPECT_FALSE(process_gone(pid));
  EXPECT_EQ(client_->get_list().body, init_line(pid, "Alive"));
}

TEST_F(Routes, StartRunsTheScriptAsATaskThatKillStopsAndReaps) {
  const std::string script = install_.add_module("job", "exec sleep 300\n");
  const Answer started = client_->start("job");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "OK");
  EXPECT_EQ(occurrences(log(), log_line("ORV-START was called by 127.0.0.1")), 1);

  const auto listed = tasks();
  ASSERT_EQ(listed.size(), 1u);
  const pid_t pid = listed.front().pid;
  EXPECT_EQ(list_mods(), std::to_string(pid) + " " + task_command(script) + "\n");
  EXPECT_FALSE(process_gone(pid));
  // Scripts started on request and children of the startup are kept in separate lists, and the job
  // must not appear in the second.
  EXPECT_EQ(client_->get_list().body.find("job"), std::string::npos);

  const Answer killed = client_->kill(pid);
  EXPECT_EQ(killed.status, 200);
  EXPECT_EQ(killed.body, "OK");
  // It is not enough that the process has ended: the daemon must also have collected it before it
  // answered.
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(list_mods(), "");
}

TEST_F(Routes, SameModuleStartedTwiceRunsTwoIndependentProcesses) {
  const std::string command = task_command(install_.add_module("job", "exec sleep 300\n"));
  ASSERT_TRUE(is_ok(client_->start("job")));
  ASSERT_TRUE(is_ok(client_->start("job")));
  EXPECT_EQ(occurrences(log(), log_line("ORV-START was called by 127.0.0.1")), 2);

  const auto listed = tasks();
  ASSERT_EQ(listed.size(), 2u);
  const pid_t first = listed[0].pid;
  const pid_t second = listed[1].pid;
  EXPECT_NE(first, second);
  // Each entry ends in a line feed and one more separates them, which leaves a blank line between
  // two tasks.
  EXPECT_EQ(list_mods(), std::to_string(first) + " " + command + "\n\n" + std::to_string(second) +
                             " " + command + "\n");
  EXPECT_FALSE(process_gone(first));
  EXPECT_FALSE(process_gone(second));

  EXPECT_TRUE(is_ok(client_->kill(first)));
  EXPECT_TRUE(reaped(first));
  EXPECT_FALSE(process_gone(second));
  EXPECT_EQ(list_mods(), std::to_string(second) + " " + command + "\n");
}

TEST_F(Routes, StartRefusesWhatItCannotRun) {
  install_.add_module("job", "exec sleep 300\n");
  // Each refused name would lead to a script if it were used as a path.
  install_.add_module("a/b", "exec sleep 300\n");
  // Joined to the subsystem directory, an empty name or a single dot would lead to this script,
  // and two dots to the one written next.
  install_.dir().write_file("sub/_run.sh", "#!/bin/bash\nexec sleep 300\n");
  install_.dir().write_file("_run.sh", "#!/bin/bash\nexec sleep 300\n");
  const std::string job = seal(R"({"module":"job"})");
  std::string bad_digit = job;
  // Replaces a digit instead of adding one, so the length stays even and the check of the
  // characters is reached.
  bad_digit[6] = 'g';

  struct Case {
    std::string what;
    std::string body;
    std::string expected;
  };
  // Well-formed names are answered with the full path that was looked for, refused ones with the
  // bare name, which leaves two blanks for the empty name. The length is checked before the
  // characters: a line feed alone makes the body odd and gets the length message, while a digit
  // and a line feed keep it even and the line feed is reported.
  const std::vector<Case> cases = {
      {"no run script", seal(R"({"module":"nope"})"),
       "Target init script " + sub() + "/nope/_run.sh not exists"},
      {"empty name", seal(R"({"module":""})"), "Target init script  not exists"},
      {"dot", seal(R"({"module":"."})"), "Target init script . not exists"},
      {"dot dot", seal(R"({"module":".."})"), "Target init script .. not exists"},
      {"slash", seal(R"({"module":"a/b"})"), "Target init script a/b not exists"},
      {"no module member", seal(R"({"name":"job"})"), string_type_error(nullptr)},
      {"module a number", seal(R"({"module":7})"), string_type_error(7)},
      {"document an array", seal(R"(["job"])"), member_of_array_error()},
      {"document null", seal("null"), string_type_error(nullptr)},
      {"not JSON", seal("module=job"), kUndecryptable},
      {"JSON then text", seal(R"({"module":"job"} x)"), kUndecryptable},
      {"odd length", job + "0", kOddLength},
      {"non-hex character", bad_digit, kInvalidHex + "g"},
      {"trailing line feed, even length", job + "0\n", kInvalidHex + "\n"},
      {"trailing line feed, odd length", job + "\n", kOddLength},
      {"empty body", "", kUndecryptable},
      {"one byte of ciphertext", "00", kUndecryptable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = client_->post_plain("/api/v1/start", c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.expected);
  }
  // No refused request may leave a task behind, and none may be logged as a start.
  EXPECT_EQ(list_mods(), "");
  EXPECT_EQ(log().find("ORV-START"), std::string::npos);
}

TEST_F(Routes, StartRefusesABodySealedUnderAnotherKey) {
  install_.add_module("job", "exec sleep 300\n");
  vesk::AES_CBC stranger;
  stranger.key = vesk::Bytes(32, 0x5a);
  // Taking over the session's iv leaves the key as the only difference from a valid request.
  stranger.iv = client_->session().iv;
  const Answer answer =
      client_->post_plain("/api/v1/start", stranger.encrypt(R"({"module":"job"})"));
  EXPECT_EQ(answer.status, 400);
  // Also the one time in 256 that the wrong plaintext ends in valid padding:
  // garbage that is not JSON gets the same answer.
  EXPECT_EQ(answer.body, kUndecryptable);
  EXPECT_EQ(list_mods(), "");
}

TEST_F(Routes, StartAcceptsUpperCaseHex) {
  const std::string command = task_command(install_.add_module("job", "exec sleep 300\n"));
  const Answer answer = client_->post_plain("/api/v1/start", upper(seal(R"({"module":"job"})")));
  EXPECT_TRUE(is_ok(answer)) << answer.status << " " << answer.body;
  const auto listed = tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().command, command);
}

TEST_F(Routes, ModuleNameWithBlanksAndShellCharactersReachesBashAsOneArgument) {
  // Holds blanks, a semicolon, a command substitution, both kinds of quotes and a backslash. If a
  // shell read the name as code, the substitution would create a file named x.
  const std::string name = "a b;$(touch x) \"q\" 'r' \\";
  const std::string record = in_dir("argv");
  const std::string script =
      install_.add_module(name, "printf '%s|%s' \"$0\" \"$#\" > '" + record + "'\n");
  EXPECT_TRUE(is_ok(client_->start(name)));
  // The redirection creates the file before printf fills it, so the wait is for content and not
  // for existence.
  ASSERT_TRUE(orv_test::eventually(kPatience, [&] { return !read_file(record).empty(); }));
  // The script's full path arrives as $0 and the argument count is 0, so the name was neither
  // split nor shortened.
  EXPECT_EQ(read_file(record), script + "|0");
  EXPECT_FALSE(fs::exists(in_dir("x")));
  EXPECT_FALSE(fs::exists(sub() + "/x"));
  const auto listed = tasks();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.front().command, task_command(script));
}

TEST_F(Routes, ScriptStandardOutputIsDiscarded) {
  const std::string done = in_dir("done");
  // The marker file is created after the echo, so once it exists the output has been written and
  // its absence from the log means something.
  install_.add_module("chatty", "echo orv-script-says-hi\ntouch '" + done + "'\n");
  EXPECT_TRUE(is_ok(client_->start("chatty")));
  ASSERT_TRUE(orv_test::eventually(kPatience, [&] { return fs::exists(done); }));
  EXPECT_EQ(log().find("orv-script-says-hi"), std::string::npos);
  EXPECT_EQ(served_->daemon().err().find("orv-script-says-hi"), std::string::npos);
}

TEST_F(Routes, StartOfARunScriptThatIsADirectoryKeepsTheTaskUntilKilled) {
  // The path exists, so start accepts it, but bash cannot run a directory and ends soon after. The
  // task must still be listed with an unchanged line until it is killed.
  fs::create_directories(sub() + "/hollow/_run.sh");
  const pid_t pid = start_only_task("hollow");
  ASSERT_GT(pid, 0);
  const std::string listing =
      std::to_string(pid) + " " + task_command(sub() + "/hollow/_run.sh") + "\n";
  EXPECT_EQ(list_mods(), listing);
  EXPECT_TRUE(orv_test::eventually(kPatience, [&] { return process_gone(pid); }));
  EXPECT_EQ(list_mods(), listing);
  EXPECT_TRUE(is_ok(client_->kill(pid)));
  EXPECT_EQ(list_mods(), "");
}

TEST_F(Routes, TaskWhoseScriptEndedStaysListedUntilKillRemovesIt) {
  const std::string script = install_.add_module("brief", "exit 0\n");
  const pid_t pid = start_only_task("brief");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(orv_test::eventually(kPatience, [&] { return process_gone(pid); }));
  EXPECT_EQ(list_mods(), std::to_string(pid) + " " + task_command(script) + "\n");

  // The process has already ended, so this kill has nothing to stop. It collects the process and
  // removes its entry.
  EXPECT_TRUE(is_ok(client_->kill(pid)));
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(list_mods(), "");
}

TEST_F(Routes, KillLeavesTheProcessesAScriptStartedItself) {
  const std::string record = in_dir("grandchild.pid");
  // The wait keeps the script alive beside its background child, whose pid it records through $!.
  install_.add_module("parent", "sleep 300 &\necho $! > '" + record + "'\nwait\n");
  const pid_t pid = start_only_task("parent");
  ASSERT_GT(pid, 0);
  std::string text;
  ASSERT_TRUE(orv_test::eventually(kPatience, [&] {
    text = read_file(record);
    return !text.empty() && text.back() == '\n';
  }));
  // Created before the kill and the checks, so the background process is ended whichever way the
  // test leaves this scope.
  const KillOnExit grandchild{std::stoi(text)};

  EXPECT_TRUE(is_ok(client_->kill(pid)));
  EXPECT_TRUE(reaped(pid));
  EXPECT_FALSE(process_gone(grandchild.pid));
}

TEST_F(Routes, KillOfAPidNoTaskHasChangesNothing) {
  const std::string script = install_.add_module("job", "exec sleep 300\n");
  const pid_t pid = start_only_task("job");
  ASSERT_GT(pid, 0);
  const std::string listing = std::to_string(pid) + " " + task_command(script) + "\n";
  struct Case {
    std::string what;
    json pid;
  };
  // None of these values may be taken for the task's pid. For a pid of 4321 the last one is
  // 4320.5, which is cut to 4320. All are answered with OK, so only the unchanged listing and the
  // living process show that nothing happened.
  const std::vector<Case> cases = {
      {"the daemon's own pid", served_->daemon().pid()},
      {"largest int", INT_MAX},
      {"smallest int", INT_MIN},
      {"minus one", -1},
      {"true, read as 1", true},
      {"false, read as 0", false},
      {"a fraction below the task's pid, cut toward zero", pid - 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(is_ok(client_->send("/api/v1/kill", {{"pid", c.pid}})));
    EXPECT_EQ(list_mods(), listing);
    EXPECT_FALSE(process_gone(pid));
  }
}

TEST_F(Routes, KillCutsAFractionalPidTowardZero) {
  install_.add_module("job", "exec sleep 300\n");
  const pid_t pid = start_only_task("job");
  ASSERT_GT(pid, 0);
  // For a pid of 4321 this sends 4321.7, which is cut to 4321 and so names the task.
  EXPECT_TRUE(is_ok(client_->send("/api/v1/kill", {{"pid", pid + 0.7}})));
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(list_mods(), "");
}

// Narrowed to 32 bits, such a number would name another process: it is
// refused like a pid of the wrong type, and nothing is killed.
TEST_F(Routes, KillRefusesAPidOutsideTheRangeOfPids) {
  const std::string script = install_.add_module("job", "exec sleep 300\n");
  const pid_t pid = start_only_task("job");
  ASSERT_GT(pid, 0);
  const std::string listing = std::to_string(pid) + " " + task_command(script) + "\n";
  // The first two and the last carry the task's pid in their low 32 bits: 4294967296 + 4321 cut to
  // 32 bits is 4321 again. The second fits only an unsigned 64-bit integer. The third and fourth
  // are the nearest integers beyond either end of int, computed in 64 bits so that the test itself
  // does not overflow.
  const std::vector<json> values = {
      json((1LL << 32) + pid),
      json(std::uint64_t{1} << 63 | static_cast<unsigned>(pid)),
      json(std::int64_t{INT_MAX} + 1),
      json(std::int64_t{INT_MIN} - 1),
      json(1e300),
      json(-1e300),
      json(4294967296.0 + pid),
  };
  for (const json& value : values) {
    SCOPED_TRACE(value.dump());
    const Answer answer = client_->send("/api/v1/kill", {{"pid", value}});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body,
              "[json.exception.type_error.302] type must be number in the range of a pid, but is " +
                  value.dump());
    EXPECT_EQ(list_mods(), listing);
    EXPECT_FALSE(process_gone(pid));
  }
}

TEST_F(Routes, KillRefusesARequestWithoutANumericPid) {
  const std::string script = install_.add_module("job", "exec sleep 300\n");
  const pid_t pid = start_only_task("job");
  ASSERT_GT(pid, 0);
  const std::string listing = std::to_string(pid) + " " + task_command(script) + "\n";
  const std::string pid_text = std::to_string(pid);

  struct Case {
    std::string what;
    std::string body;
    std::string expected;
  };
  // These bodies carry the pid of the running task where they can, so a daemon that converted a
  // string or unpacked an array would kill it. The expected text for the array comes from an empty
  // one because the library's message names only the type. The same envelope faults that start
  // answers with 400 give 500 here.
  const std::vector<Case> cases = {
      {"pid a string", seal(R"({"pid":")" + pid_text + R"("})"), number_type_error(pid_text)},
      {"no pid member", seal(R"({"module":"job"})"), number_type_error(nullptr)},
      {"pid an array", seal(R"({"pid":[)" + pid_text + "]}"), number_type_error(json::array())},
      {"document an array", seal(R"(["job"])"), member_of_array_error()},
      {"not JSON", seal("pid=" + pid_text), kUndecryptable},
      {"odd length", seal(R"({"pid":)" + pid_text + "}") + "f", kOddLength},
      {"non-hex character", "zz", kInvalidHex + "z"},
      {"empty body", "", kUndecryptable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = client_->post_plain("/api/v1/kill", c.body);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, c.expected);
  }
  EXPECT_EQ(list_mods(), listing);
  EXPECT_FALSE(process_gone(pid));
}

// Module files must come out with fixed modes whatever the daemon's umask.
class RoutesUnderStrictUmask : public Routes {
 protected:
  void SetUp() override {
    // A child process inherits the umask, so it is set only while the daemon is being started. It
    // is restored afterwards so that files the test writes itself are not affected.
    const mode_t previous = ::umask(077);
    serve();
    ::umask(previous);
  }
};

TEST_F(RoutesUnderStrictUmask, CrtModWritesTheFixedRunScriptAndTheReadme) {
  const std::vector<std::string> names = {"web", "my module", "模块 ü"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Answer answer = client_->crt_mod(name);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "OK");
    const fs::path module = fs::path(sub()) / name;
    EXPECT_EQ(entries(module), (std::set<std::string>{"_run.sh", "README.md"}));
    EXPECT_EQ(read_file(module / "_run.sh"), kNewRunScript);
    EXPECT_EQ(fs::file_size(module / "_run.sh"), 58u);
    // A file created under umask 077 would have no bits for group and others, so the daemon has to
    // set this mode explicitly.
    EXPECT_EQ(permission_bits(module / "_run.sh"), 0755u);
    EXPECT_EQ(read_file(module / "README.md"), "# " + name + "\n");
    EXPECT_EQ(permission_bits(module / "README.md"), 0600u);
    EXPECT_EQ(permission_bits(module), 0700u);
  }
  EXPECT_EQ(occurrences(log(), log_line("ORV.crt_mod was called by 127.0.0.1")), 3);
}

TEST_F(Routes, ModuleMadeByCrtModCanBeStarted) {
  ASSERT_TRUE(is_ok(client_->crt_mod("web")));
  const pid_t pid = start_only_task("web");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(tasks().front().command, task_command(sub() + "/web/_run.sh"));
  EXPECT_TRUE(orv_test::eventually(kPatience, [&] { return process_gone(pid); }));
  // The new module's script prints hello!, but the output of scripts does not reach the daemon's
  // log.
  EXPECT_EQ(log().find("hello!"), std::string::npos);
}

TEST_F(Routes, CrtModRefusesExistingModulesAndInvalidNames) {
  const std::string taken = install_.add_module("taken", "exit 7\n");
  // An ordinary file also counts as taken: it must be neither replaced nor turned into a
  // directory.
  install_.dir().write_file("sub/plain", "not a module");
  for (const std::string name : {"taken", "plain", "", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    const Answer answer = client_->crt_mod(name);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, kCreateFailed);
  }
  EXPECT_EQ(read_file(taken), "#!/bin/bash\nexit 7\n");
  EXPECT_EQ(read_file(sub() + "/plain"), "not a module");
  EXPECT_EQ(entries(sub()), (std::set<std::string>{"_init", "taken", "plain"}));
  EXPECT_EQ(entries(sub() + "/taken"), std::set<std::string>{"_run.sh"});
  // A README would have been written here if two dots had been accepted as a module name.
  EXPECT_FALSE(fs::exists(in_dir("README.md")));
  EXPECT_EQ(log().find("ORV.crt_mod"), std::string::npos);
}

TEST_F(Routes, ModuleRoutesAnswerEnvelopeAndJsonFailuresWith500) {
  const std::string named = seal(R"({"module":"m"})");
  struct Case {
    std::string what;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"odd length", named + "0", kOddLength},
      {"non-hex character", "zz" + named.substr(2), kInvalidHex + "z"},
      {"empty body", "", kUndecryptable},
      {"no module member", seal(R"({"name":"m"})"), string_type_error(nullptr)},
      {"module a number", seal(R"({"module":7})"), string_type_error(7)},
      {"document an array", seal(R"(["job"])"), member_of_array_error()},
      {"not JSON", seal("module=m"), kUndecryptable},
  };
  // Both routes open the envelope and read the name under the same rules, but answer with 500
  // where start answers with 400.
  for (const std::string route : {"/api/v1/crt_mod", "/api/v1/del_mod"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route + ": " + c.what);
      const Answer answer = client_->post_plain(route, c.body);
      EXPECT_EQ(answer.status, 500);
      EXPECT_EQ(answer.body, c.expected);
    }
  }
  // Only the installation's own _init is left, so no rejected request created or removed a module.
  EXPECT_EQ(entries(sub()), std::set<std::string>{"_init"});
  EXPECT_EQ(log().find("ORV.crt_mod"), std::string::npos);
  EXPECT_EQ(log().find("ORV.del_mod"), std::string::npos);
}

TEST_F(Routes, DelModRemovesTheModuleWithEverythingInIt) {
  install_.add_module("old", "exit 0\n");
  fs::create_directories(sub() + "/old/data/deep");
  install_.dir().write_file("sub/old/data/deep/file.txt", "content");
  install_.dir().write_file("sub/old/README.md", "# old\n");

  const Answer answer = client_->del_mod("old");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  // symlink_status does not follow links, so even a dangling link left under this name would count
  // as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub() + "/old")));
  EXPECT_EQ(entries(sub()), std::set<std::string>{"_init"});
  EXPECT_EQ(occurrences(log(), log_line("ORV.del_mod was called by 127.0.0.1")), 1);
}

TEST_F(Routes, DelModOfAMissingModuleSucceeds) {
  const Answer answer = client_->del_mod("never-made");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "OK");
  // Deleting what is not there counts as a completed call and is logged like any other.
  EXPECT_EQ(occurrences(log(), log_line("ORV.del_mod was called by 127.0.0.1")), 1);
}

TEST_F(Routes, DelModRefusesInvalidNamesWithTheNameAsBody) {
  install_.add_module("a/b", "exit 0\n");
  for (const std::string name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    const Answer answer = client_->del_mod(name);
    EXPECT_EQ(answer.status, 400);
    // For the empty name the body is therefore empty too, and only the status shows the refusal.
    EXPECT_EQ(answer.body, name);
  }
  // These paths show that a refused name was not used anyway: a/b would have removed the nested
  // module, and an empty name or a dot the whole subsystem directory.
  EXPECT_TRUE(fs::exists(sub() + "/a/b/_run.sh"));
  EXPECT_TRUE(fs::exists(sub() + "/_init/_run.sh"));
  EXPECT_TRUE(fs::exists(install_.public_key()));
  EXPECT_EQ(log().find("ORV.del_mod"), std::string::npos);
}

TEST_F(Routes, DelModOfASymlinkedModuleRemovesOnlyTheLink) {
  fs::create_directory(in_dir("outside"));
  install_.dir().write_file("outside/keep.txt", "kept");
  fs::create_directory_symlink(in_dir("outside"), sub() + "/linked");

  EXPECT_TRUE(is_ok(client_->del_mod("linked")));
  // The link itself has to be gone, while the file in the directory it pointed to must keep its
  // content.
  EXPECT_FALSE(fs::exists(fs::symlink_status(sub() + "/linked")));
  EXPECT_EQ(read_file(in_dir("outside/keep.txt")), "kept");
}

TEST_F(Routes, DelModReportsAFileThatCannotBeRemoved) {
  install_.add_module("stuck", "exit 0\n");
  const std::string kept = install_.dir().write_file("sub/stuck/keep", "kept");
  // Lives until the end of the test body, so the flag is taken back before the fixture removes its
  // directory.
  const ImmutableFile immutable(kept);
  if (!immutable.is_set()) GTEST_SKIP() << "the file system cannot flag files immutable";

  const Answer answer = client_->del_mod("stuck");
  EXPECT_EQ(answer.status, 400);
  // The wording around the system's error text is left open; only the reason for the failure has
  // to be in the answer.
  EXPECT_NE(answer.body.find(std::strerror(EPERM)), std::string::npos) << answer.body;
  EXPECT_EQ(read_file(kept), "kept");
  EXPECT_EQ(log().find("ORV.del_mod"), std::string::npos);
}

TEST_F(Routes, UnknownPathsAndMethodsGetTheHttpLibrarysAnswer) {
  struct Case {
    const char* method;
    const char* path;
  };
  const std::vector<Case> cases = {
      {"GET", "/"},
      {"GET", "/api/v1/nothing"},
      {"POST", "/api/v1/nothing"},
      {"GET", "/api/v2/get_key"},
      {"POST", "/api/v1/get_key"},
      {"POST", "/api/v1/list_mods"},
      {"GET", "/api/v1/start"},
      {"GET", "/api/v1/clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Answer answer = std::string(c.method) == "GET" ? client_->fetch_plain(c.path)
                                                         : client_->post_plain(c.path, "");
    // Either status is accepted, because it is the HTTP library that decides how to answer a known
    // path asked for with the wrong method.
    EXPECT_TRUE(answer.status == 404 || answer.status == 405) << answer.status;
  }
}

}  // namespace
