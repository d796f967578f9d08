/*
 * Checks how text from the command line and from hosts files becomes Target values, and which
 * targets a set of options yields. Three helpers build the expected targets, for TCP, ssh and
 * local sockets, and whole values are compared with what the parsers return. Tests of single
 * targets come first, then hosts files, then resolve_targets, which combines the sources and picks
 * a default when none is given.
 */
#include "ctl/target.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ctl/target_options.h"
#include "support/temp_dir.h"

namespace {

using vesk::ctl::Target;

// Leaves the transport at Target's own default, which is what a plain host must parse to.
Target tcp(const std::string& host, int port) {
  Target t;
  t.host = host;
  t.port = port;
  return t;
}

// An ssh_port of 0 means that none was given. port is the daemon's port on the far side, and a
// non-empty socket_path names a socket there.
Target ssh(const std::string& user, const std::string& host, int ssh_port, int port = 8086,
           const std::string& socket_path = "") {
  Target t;
  t.transport = Target::Transport::kSsh;
  t.ssh_user = user;
  t.host = host;
  t.ssh_port = ssh_port;
  t.port = port;
  t.socket_path = socket_path;
  return t;
}

// Host and port keep their defaults, so the parser must leave them alone for a "unix:" target to
// compare equal.
Target local_socket(const std::string& path) {
  Target t;
  t.transport = Target::Transport::kUnix;
  t.socket_path = path;
  return t;
}

TEST(TargetTest, ParsesHostsWithAndWithoutPorts) {
  // A TCP label spells out the port even when it was defaulted. Brackets are dropped from the
  // stored host but come back in the label, where they keep the address's colons apart from the
  // port's. 1 and 65535 are the ends of the port range.
  const struct {
    std::string text;
    Target expected;
    std::string label;
  } cases[] = {
      {"web1", tcp("web1", 8086), "web1:8086"},
      {"web1:9000", tcp("web1", 9000), "web1:9000"},
      {"10.0.0.7:1", tcp("10.0.0.7", 1), "10.0.0.7:1"},
      {"[::1]:65535", tcp("::1", 65535), "[::1]:65535"},
      {"[fe80::2]", tcp("fe80::2", 8086), "[fe80::2]:8086"},
      {"unix:/run/orvd/orvd.sock", local_socket("/run/orvd/orvd.sock"), "unix:/run/orvd/orvd.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Target parsed = vesk::ctl::parse_host(c.text);
    EXPECT_EQ(parsed, c.expected);
    EXPECT_EQ(parsed.label(), c.label);
  }
}

TEST(TargetTest, ParsesSshTargets) {
  // The last '@' before the path ends the user name, so "a@b@db1:22" has the user "a@b". After the
  // first '/', characters such as '@' and spaces simply belong to the path.
  const struct {
    std::string text;
    Target expected;
    std::string label;
    std::string destination;
  } cases[] = {
      {"db1", ssh("", "db1", 0), "ssh://db1", "db1"},
      {"ssh://ops@db1:2222", ssh("ops", "db1", 2222), "ssh://ops@db1:2222", "ops@db1"},
      {"ops@db1", ssh("ops", "db1", 0), "ssh://ops@db1", "ops@db1"},
      {"a@b@db1:22", ssh("a@b", "db1", 22), "ssh://a@b@db1:22", "a@b@db1"},
      // A socket on the far side: the path from the first '/' on.
      {"ops@web1/run/orvd/orvd.sock", ssh("ops", "web1", 0, 8086, "/run/orvd/orvd.sock"),
       "ssh://ops@web1/run/orvd/orvd.sock", "ops@web1"},
      {"ssh://web1:2222/srv/o@d d.sock", ssh("", "web1", 2222, 8086, "/srv/o@d d.sock"),
       "ssh://web1:2222/srv/o@d d.sock", "web1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Target parsed = vesk::ctl::parse_ssh(c.text);
    EXPECT_EQ(parsed, c.expected);
    EXPECT_EQ(parsed.label(), c.label);
    // The destination leaves out the ssh port, which ssh_forward_argv passes separately with -p.
    EXPECT_EQ(parsed.ssh_destination(), c.destination);
  }
}

TEST(TargetTest, RejectsMalformedTargetsNamingThem) {
  // 0 and 65536 lie just outside the port range. Text after the number or the closing bracket is
  // refused, and a "unix:" path must be absolute and not empty.
  const std::vector<std::string> hosts = {
      "",        ":8086", "web:",   "web:0",  "web:x",           "web:65536",
      "web:80x", "[::1",  "[::1]x", "web:-1", "unix:run/x.sock", "unix:"};
  for (const auto& text : hosts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(vesk::ctl::parse_host(text), std::invalid_argument);
  }
  // A far path that the far side's shell could not be handed whole.
  const std::vector<std::string> ssh_targets = {
      "@db1",     "db1:0",    "-oProxyCommand=x", "ssh://",
      "db1/it's", "db1/a\nb", "db1/caf\xC3\xA9",  "/run/x.sock"};
  // A target that begins with a dash would read as an ssh option. In paths, a quote, a newline and
  // non-ASCII bytes are refused, and "/run/x.sock" has no host before it.
  for (const auto& text : ssh_targets) {
    SCOPED_TRACE(text);
    EXPECT_THROW(vesk::ctl::parse_ssh(text), std::invalid_argument);
  }
}

TEST(TargetTest, HostsFileSkipsCommentsAndBlanksAndNamesABadLine) {
  // Covers surrounding spaces, a Windows line ending and a comment behind a tab; none of these may
  // end up in a host name.
  const std::string text =
      "# fleet\n"
      "\n"
      "  web1  \n"
      "web2:9000\r\n"
      "\t# indented comment\n"
      "ssh://ops@db1:2222\n"
      "unix:/run/orvd/orvd.sock\n"
      "ssh://db2/run/orvd/orvd.sock\n";
  const std::vector<Target> expected = {
      tcp("web1", 7000), tcp("web2", 9000), ssh("ops", "db1", 2222, 7000),
      local_socket("/run/orvd/orvd.sock"), ssh("", "db2", 0, 7000, "/run/orvd/orvd.sock")};
  EXPECT_EQ(vesk::ctl::parse_hosts_text(text, 7000), expected);
  EXPECT_TRUE(vesk::ctl::parse_hosts_text("# nothing\n\n").empty());
  try {
    vesk::ctl::parse_hosts_text("web1\n\nweb2:nope\n");
    FAIL() << "a bad line was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("line 3"), std::string::npos) << e.what();
  }
}

TEST(TargetTest, ResolvesTheCommandLineTargetsInOrder) {
  orv_test::TempDir dir;
  const std::string file = dir.write_file("hosts", "web3\nssh://db2\n");
  vesk::ctl::TargetOptions options;
  options.port = 9001;
  options.port_given = true;
  // With no hosts named, a given port means the loopback address on that port.
  EXPECT_EQ(vesk::ctl::resolve_targets(options), std::vector<Target>{tcp("127.0.0.1", 9001)});

  options.hosts = {"web1", "web2:7"};
  options.hosts_files = {file};
  options.ssh = {"ops@db1"};
  // The order is hosts, then the entries of hosts files, then ssh targets. Port 9001 applies to
  // all but "web2:7", which brings its own.
  const std::vector<Target> expected = {tcp("web1", 9001), tcp("web2", 7), tcp("web3", 9001),
                                        ssh("", "db2", 0, 9001), ssh("ops", "db1", 0, 9001)};
  EXPECT_EQ(vesk::ctl::resolve_targets(options), expected);

  options.address = "10.1.1.1";
  options.address_given = true;
  // An address given as well goes ahead of all the others.
  EXPECT_EQ(vesk::ctl::resolve_targets(options).front(), tcp("10.1.1.1", 9001));

  options.hosts_files = {dir.str() + "/missing"};
  // A file that cannot be read is a std::runtime_error, while a malformed target is a
  // std::invalid_argument.
  EXPECT_THROW(vesk::ctl::resolve_targets(options), std::runtime_error);
}

// With no target at all, the local daemon: the package's socket alone
// whenever its directory exists, socket or not (the daemon may be down, hung,
// or out of the caller's reach: never a reason to ask whatever listens on
// TCP), else TCP with both to name, the socket first; -a or -p still mean
// TCP, as scripts written before the socket expect.
TEST(TargetTest, TheDefaultTargetIsThePackagesSocketAloneWhenItsDirectoryExists) {
  orv_test::TempDir dir;
  vesk::ctl::TargetOptions options;
  options.package_socket = dir.str() + "/run/orvd.sock";
  const Target socket = local_socket(options.package_socket);
  const Target loopback = tcp("127.0.0.1", 8086);
  // Takes the target by value, so socket and loopback stay without candidates and can be reused
  // below.
  const auto local = [&](Target target, std::vector<Target> candidates) {
    target.candidates = std::move(candidates);
    return std::vector<Target>{target};
  };
  EXPECT_EQ(vesk::ctl::resolve_targets(options), local(loopback, {socket, loopback}));
  // Only the directory is created at this point; there is no socket file in it yet.
  std::filesystem::create_directory(dir.path() / "run");
  EXPECT_EQ(vesk::ctl::resolve_targets(options), local(socket, {socket}));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit in sun_path, 108 bytes on Linux, so the temporary directory's name must
  // stay short.
  std::strcpy(address.sun_path, options.package_socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Closing the descriptor does not remove the socket file, so the path now exists with nobody
  // listening. The answer stays the same.
  EXPECT_EQ(vesk::ctl::resolve_targets(options), local(socket, {socket}));
  // The port's value is unchanged; it is the record that one was given that switches to TCP and
  // drops the candidates.
  options.port_given = true;
  EXPECT_EQ(vesk::ctl::resolve_targets(options), std::vector<Target>{loopback});
  // Reset so that the address alone decides the last case: a "unix:" address replaces the
  // package's socket.
  options.port_given = false;
  options.address = "unix:/elsewhere.sock";
  options.address_given = true;
  EXPECT_EQ(vesk::ctl::resolve_targets(options),
            std::vector<Target>{local_socket("/elsewhere.sock")});
}

}  // namespace
