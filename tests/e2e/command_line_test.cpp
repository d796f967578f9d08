/*
 * Runs orvd with various options and checks its exit status, both output streams and the files it
 * leaves. Option errors end with status 1 and one error line followed by the help text, while
 * failures after the options were accepted end with kExceptionStatus and no help. The expected
 * help is taken from a run with -h, so rewording it does not break the comparisons; its contents
 * are checked by a test of their own. Runs get temporary directories, which keeps them apart.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/log_lines.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace {

// How the daemon ends when an exception stops it; a sanitizer report would
// end it with another status.
constexpr int kExceptionStatus = 2;

using orv_test::Daemon;
using orv_test::Installation;
using orv_test::run_orvd;
using orv_test::TempDir;

const std::string kDescription = "这是一个脚本托管服务。";
const std::string kEpilog = "请使用专门的管理程序进行操作。";
const std::string kPortRange = "PORT must be between 1 and 65535";
const std::string kOnlyPort =
    "orvd: missing -s/--sys, -k/--key and -a/--addr (with -p, it starts the service)";

// True if either file exists, so that half a key pair also counts as generated.
bool has_key_files(const TempDir& dir) {
  return std::filesystem::exists(dir.path() / "private_key.pem") ||
         std::filesystem::exists(dir.path() / "public_key.pem");
}

// Without a newline find() gives npos and substr() returns the whole text; empty text stays empty.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The help text as `-h` prints it; parse errors repeat it on stderr.
std::string help_text() {
  const TempDir dir;
  return run_orvd(dir.str(), {"-h"}).out;
}

TEST(CommandLine, HelpListsDescriptionEpilogAndTheSixOptionsInOrder) {
  const std::string help = help_text();

  EXPECT_NE(help.find(kDescription), std::string::npos) << help;
  EXPECT_NE(help.find(kEpilog), std::string::npos) << help;
  const std::vector<std::vector<std::string>> options = {
      {"-h", "--help", "显示帮助信息"},
      {"-g", "--rsa", "生成RSA密钥"},
      {"-s", "--sys", "SUBSYSTEM", "输入自启动脚本的地址"},
      {"-k", "--key", "KEY_PATH", "输入公钥的地址"},
      {"-a", "--addr", "ADDRESS", "输入orv监听地址"},
      {"-p", "--port", "PORT", "输入orv监听端口"},
  };
  const auto lines = orv_test::output_lines(help);
  // Each option is located by the first line holding its long name, and its other parts must be on
  // that same line. Starting from 0 with a strict comparison means "--help" cannot be on the very
  // first line, and two options cannot share a line.
  std::size_t previous_line = 0;
  for (const auto& option : options) {
    SCOPED_TRACE(option[1]);
    std::size_t found = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(option[1]) != std::string::npos) {
        found = i;
        break;
      }
    }
    // Stops here when the name was not found, since found would then index past the end of lines.
    ASSERT_LT(found, lines.size()) << help;
    for (const auto& part : option) EXPECT_NE(lines[found].find(part), std::string::npos);
    EXPECT_GT(found, previous_line) << "options out of table order";
    previous_line = found;
  }
  // The epilog comparison would also pass for a missing epilog, as npos exceeds any position; the
  // presence checks above rule that out.
  EXPECT_LT(help.find(kDescription), help.find("--help"));
  EXPECT_GT(help.find(kEpilog), help.find("--port"));
  // Only value options show their name, as the value's placeholder.
  EXPECT_EQ(help.find("RSA GEN"), std::string::npos);
  EXPECT_EQ(help.find("HELP"), std::string::npos);
}

// Where the help text is expected. In the first two cases the other stream must be empty; in the
// last, one error line comes before the help.
enum class Help { kOnStdout, kOnStderr, kAfterErrorOnStderr };

struct Case {
  const char* name;
  std::vector<std::string> args;
  int status;
  Help help;
  // The start of the error line: the library's message for a parse error.
  std::string error_start;
};

TEST(CommandLine, ExitStatusAndOutputFollowTheChosenOptions) {
  const std::string help = help_text();
  ASSERT_FALSE(help.empty());
  const std::string port = std::to_string(orv_test::free_port());
  // An empty error_start matches any message, so those cases merely require that there is one.
  // Missing options are named in the order -s, -k, -a, -p, whatever order the given ones came in.
  // The port range is checked before anything is started: 70000 is refused even with the service
  // options complete.
  const std::vector<Case> cases = {
      {"no arguments", {}, 1, Help::kOnStderr, ""},
      {"short help", {"-h"}, 0, Help::kOnStdout, ""},
      {"long help", {"--help"}, 0, Help::kOnStdout, ""},
      {"help wins over key generation", {"-h", "-g"}, 0, Help::kOnStdout, ""},
      {"help wins over key generation, long", {"--rsa", "--help"}, 0, Help::kOnStdout, ""},
      {"help wins over the service",
       {"-a", "127.0.0.1", "-p", port, "-s", "sub", "-k", "public_key.pem", "-h"},
       0,
       Help::kOnStdout,
       ""},
      {"unknown option", {"-x"}, 1, Help::kAfterErrorOnStderr, "Flag could not be matched"},
      {"port with trailing letters", {"-p", "80a"}, 1, Help::kAfterErrorOnStderr, ""},
      {"port that is no number", {"-p", "abc"}, 1, Help::kAfterErrorOnStderr, ""},
      {"port without a value", {"-p"}, 1, Help::kAfterErrorOnStderr, ""},
      {"port 0", {"-p", "0"}, 1, Help::kAfterErrorOnStderr, kPortRange},
      {"port -1", {"-p", "-1"}, 1, Help::kAfterErrorOnStderr, kPortRange},
      {"port 65536", {"-p", "65536"}, 1, Help::kAfterErrorOnStderr, kPortRange},
      {"port 70000", {"-p", "70000"}, 1, Help::kAfterErrorOnStderr, kPortRange},
      {"port 70000 with the service options",
       {"-a", "127.0.0.1", "-p", "70000", "-s", "sub", "-k", "public_key.pem"},
       1,
       Help::kAfterErrorOnStderr,
       kPortRange},
      // In range: what is reported is the rest of the service missing.
      {"port 1 alone", {"-p", "1"}, 1, Help::kAfterErrorOnStderr, kOnlyPort},
      {"port 65535 alone", {"--port", "65535"}, 1, Help::kAfterErrorOnStderr, kOnlyPort},
      {"value given to a flag", {"--rsa=1"}, 1, Help::kAfterErrorOnStderr, ""},
      {"service options without a key",
       {"-a", "127.0.0.1", "-p", port, "-s", "sub"},
       1,
       Help::kAfterErrorOnStderr,
       "orvd: missing -k/--key (with -s, -a and -p, it starts the service)"},
      {"service options without a subsystem",
       {"-k", "public_key.pem", "-a", "127.0.0.1", "-p", port},
       1,
       Help::kAfterErrorOnStderr,
       "orvd: missing -s/--sys (with -k, -a and -p, it starts the service)"},
      {"service options without an address",
       {"-s", "sub", "-k", "public_key.pem", "-p", port},
       1,
       Help::kAfterErrorOnStderr,
       "orvd: missing -a/--addr (with -s, -k and -p, it starts the service)"},
      {"service options without a port, long names",
       {"--sys", "sub", "--key", "public_key.pem", "--addr", "127.0.0.1"},
       1,
       Help::kAfterErrorOnStderr,
       "orvd: missing -p/--port (with -s, -k and -a, it starts the service)"},
      {"an empty value counts as given",
       {"-s", "", "-a", "127.0.0.1"},
       1,
       Help::kAfterErrorOnStderr,
       "orvd: missing -k/--key and -p/--port (with -s and -a, it starts the service)"},
      {"only some service options",
       {"-k", "public_key.pem", "-p", port},
       1,
       Help::kAfterErrorOnStderr,
       "orvd: missing -s/--sys and -a/--addr (with -k and -p, it starts the service)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each case, so key files written by one run cannot be blamed on the
    // next.
    const TempDir dir;
    const auto result = run_orvd(dir.str(), c.args);

    EXPECT_EQ(result.status, c.status) << result.err;
    switch (c.help) {
      case Help::kOnStdout:
        EXPECT_EQ(result.out, help);
        EXPECT_EQ(result.err, "");
        break;
      case Help::kOnStderr:
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, help);
        break;
      case Help::kAfterErrorOnStderr: {
        EXPECT_EQ(result.out, "");
        const std::string message = first_line(result.err);
        EXPECT_FALSE(message.empty()) << result.err;
        // rfind with position 0 can match at the very start and nowhere else, which makes this a
        // prefix test.
        EXPECT_EQ(message.rfind(c.error_start, 0), 0u) << message;
        EXPECT_EQ(result.err, message + "\n" + help);
        break;
      }
    }
    // None of the cases may create keys, including those that pass -g together with -h.
    EXPECT_FALSE(has_key_files(dir));
  }
}

// Checks the wording that the table above leaves open for these two values. The phrase is searched
// for within the line because the text around it is not fixed here.
TEST(CommandLine, PortThatIsNoIntegerIsReportedAsInvalidValue) {
  for (const std::string value : {"80a", "abc"}) {
    SCOPED_TRACE(value);
    const TempDir dir;
    const auto result = run_orvd(dir.str(), {"-p", value});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(first_line(result.err).find("received invalid value type"), std::string::npos)
        << result.err;
  }
}

// The empty value satisfies the check for missing options, so the run goes on to start-up and
// fails there: status 2 instead of 1, and no help text on stderr.
TEST(CommandLine, EmptySubsystemCountsAsGivenAndIsReportedMissing) {
  const Installation inst;
  const int port = orv_test::free_port();
  Daemon daemon(inst.dir().str(),
                {"-a", "127.0.0.1", "-p", std::to_string(port), "-s", "", "-k", inst.public_key()});

  EXPECT_EQ(daemon.wait_exit(std::chrono::seconds(10)), kExceptionStatus) << daemon.err();
  const auto lines = orv_test::output_lines(daemon.out());
  // Must hold before lines[0] and lines[1] are read.
  ASSERT_EQ(lines.size(), 2u) << daemon.out();
  // The two blanks are where the empty path stands.
  EXPECT_EQ(lines[0], "Target subsystem  not exists.");
  EXPECT_EQ(orv_test::info_message(lines[1]), "Clear Orv");
  EXPECT_EQ(daemon.err(), "orvd cannot start: the subsystem directory \"\" does not exist\n");
}

// The subsystem exists here, so the key is the one thing that can stop the start. The error output
// names the path first and then the failed step. Empty stdout shows that the key is read before
// the daemon prints anything, unlike the run with an empty subsystem, which prints two lines.
TEST(CommandLine, MissingKeyFileEndsStartUpWithoutService) {
  const Installation inst;
  const std::string missing = inst.dir().str() + "/no_such_key.pem";
  const int port = orv_test::free_port();

  const auto result = run_orvd(inst.dir().str(), {"-a", "127.0.0.1", "-p", std::to_string(port),
                                                  "-s", inst.subsystem(), "-k", missing});

  EXPECT_EQ(result.status, kExceptionStatus);
  EXPECT_EQ(result.err, "Failed to open file: " + missing + "\n读取公钥失败\n");
  EXPECT_EQ(result.out, "") << "the service must not have started";
}

}  // namespace
