// What orvd sends to the systemd journal, read from a socket that stands in
// for the journal's: orvd runs in a private mount namespace in which
// /run/systemd/journal/socket is this test's datagram socket (libsystemd
// sends to that path, and to no other), with JOURNAL_STREAM naming its
// standard output as a unit's StandardOutput=journal does. The real
// journal, if the machine has one, is never touched. Needs root and unshare.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/served.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

// The journal's native protocol: "NAME=value\n", or for a value that holds
// a newline (or any byte) "NAME\n", its length in 64 bits little-endian, the
// value and "\n".
Fields parse_entry(const std::string& datagram) {
  Fields fields;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t end = datagram.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = datagram.substr(at, end - at);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      fields[line.substr(0, equals)] = line.substr(equals + 1);
      at = end + 1;
      continue;
    }
    std::uint64_t size = 0;
    if (end + 1 + 8 > datagram.size()) break;
    std::memcpy(&size, datagram.data() + end + 1, 8);
    fields[line] = datagram.substr(end + 1 + 8, size);
    at = end + 1 + 8 + size + 1;
  }
  return fields;
}

// A datagram socket bound in a directory of its own.
class StandInJournal {
 public:
  StandInJournal() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_.str() + "/socket";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  ~StandInJournal() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  const orv_test::TempDir& dir() const { return dir_; }

  // The entries received until `enough` holds for them or 20 seconds pass
  // (a loaded machine under a sanitizer is slow to start a script).
  std::vector<Fields> receive_until(const std::function<bool(const std::vector<Fields>&)>& enough) {
    std::vector<Fields> entries;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!enough(entries) && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 100) != 1) continue;
      std::string datagram(1 << 20, '\0');
      const ssize_t got = recv(fd_, datagram.data(), datagram.size(), 0);
      if (got <= 0) continue;
      datagram.resize(static_cast<std::size_t>(got));
      entries.push_back(parse_entry(datagram));
    }
    return entries;
  }

 private:
  orv_test::TempDir dir_;
  int fd_ = -1;
  bool bound_ = false;
};

std::vector<Fields> of_module(const std::vector<Fields>& entries, const std::string& module) {
  std::vector<Fields> found;
  for (const Fields& entry : entries) {
    const auto it = entry.find("ORVD_MODULE");
    if (it != entry.end() && it->second == module) found.push_back(entry);
  }
  return found;
}

TEST(Journal, EachCapturedLineGoesToTheJournalWithFieldsOfItsOwn) {
  if (geteuid() != 0 || !orv_test::on_path("unshare")) GTEST_SKIP() << "needs root and unshare";
  StandInJournal journal;
  ASSERT_TRUE(journal.bound());
  orv_test::Installation inst;
  inst.add_module("_init", "echo init-line\n");
  inst.add_module("talk", "echo hello\necho oops >&2\nprintf 'bin\\000ary\\nlast'\n");
  // /run of its own, the stand-in's directory as the journal's, and
  // JOURNAL_STREAM naming the standard output the daemon is given.
  const std::vector<std::string> launcher = {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && mount --bind " +
          journal.dir().str() +
          " /run/systemd/journal && export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && "
          "exec \"$0\" \"$@\""};
  const int port = orv_test::free_port();
  orv_test::Daemon daemon(inst.dir().str(), inst.service_args(port), launcher);
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.out() << daemon.err();
  EXPECT_TRUE(daemon.wait_output("scripts' output goes to the journal too")) << daemon.out();

  vesk::client::OrvClient client("127.0.0.1", port, inst.private_key());
  client.handshake();
  ASSERT_EQ(client.start("talk", vesk::client::OrvClient::Output::kKeep).body, "OK");
  const auto entries = journal.receive_until(
      [](const std::vector<Fields>& got) { return of_module(got, "talk").size() >= 4; });
  const auto talk = of_module(entries, "talk");
  ASSERT_EQ(talk.size(), 4u);
  const std::string pid = talk[0].at("ORVD_PID");
  std::map<std::string, Fields> by_message;
  for (const Fields& entry : talk) {
    EXPECT_EQ(entry.at("ORVD_PID"), pid);
    EXPECT_EQ(entry.at("OBJECT_PID"), pid);
    EXPECT_EQ(entry.at("SYSLOG_PID"), pid);
    EXPECT_EQ(entry.at("SYSLOG_IDENTIFIER"), "talk");
    // The function, not its macro: no code location of orvd's own.
    EXPECT_EQ(entry.count("CODE_FILE"), 0u);
    by_message[entry.at("MESSAGE")] = entry;
  }
  ASSERT_EQ(by_message.count("hello"), 1u);
  EXPECT_EQ(by_message["hello"].at("PRIORITY"), "6");
  EXPECT_EQ(by_message["hello"].at("ORVD_STREAM"), "stdout");
  ASSERT_EQ(by_message.count("oops"), 1u);
  EXPECT_EQ(by_message["oops"].at("PRIORITY"), "4");
  EXPECT_EQ(by_message["oops"].at("ORVD_STREAM"), "stderr");
  EXPECT_EQ(by_message.count(std::string("bin\0ary", 7)), 1u);
  // The last line, without its newline, once the script's output has ended.
  EXPECT_EQ(by_message.count("last"), 1u);
  // _init writes where it always did, the daemon's standard output (which
  // the journal reads as the daemon's own lines): not a second time here.
  EXPECT_TRUE(of_module(entries, "_init").empty());
  // Copied there by a thread of its own, which may come after the journal's.
  EXPECT_TRUE(daemon.wait_output("init-line\n")) << daemon.out();
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

}  // namespace
