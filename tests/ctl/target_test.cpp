/*
 * Checks how target texts become Target values, from a single host up to the full list a command
 * line yields. The helpers tcp() and ssh() build the expected values, which are compared with what
 * the parsers return. Malformed text must throw std::invalid_argument, an unreadable hosts file
 * std::runtime_error.
 */
#include "ctl/target.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ctl/target_options.h"
#include "support/temp_dir.h"

namespace {

using vesk::ctl::Target;

Target tcp(const std::string& host, int port) {
  Target t;
  t.host = host;
  t.port = port;
  return t;
}

// ssh_port is the number written in the SSH target, 0 when there is none; port never appears in
// that text and comes from the caller's default.
Target ssh(const std::string& user, const std::string& host, int ssh_port, int port = 8086) {
  Target t;
  t.transport = Target::Transport::kSsh;
  t.ssh_user = user;
  t.host = host;
  t.ssh_port = ssh_port;
  t.port = port;
  return t;
}

TEST(TargetTest, ParsesHostsWithAndWithoutPorts) {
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Target parsed = vesk::ctl::parse_host(c.text);
    EXPECT_EQ(parsed, c.expected);
    EXPECT_EQ(parsed.label(), c.label);
  }
}

TEST(TargetTest, ParsesSshTargets) {
  // The user ends at the last @, so "a@b@db1:22" splits into "a@b" and "db1". The destination
  // leaves out the port, which the label keeps.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Target parsed = vesk::ctl::parse_ssh(c.text);
    EXPECT_EQ(parsed, c.expected);
    EXPECT_EQ(parsed.label(), c.label);
    EXPECT_EQ(parsed.ssh_destination(), c.destination);
  }
}

TEST(TargetTest, RejectsMalformedTargetsNamingThem) {
  const std::vector<std::string> hosts = {"",          ":8086",   "web:", "web:0",  "web:x",
                                          "web:65536", "web:80x", "[::1", "[::1]x", "web:-1"};
  for (const auto& text : hosts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(vesk::ctl::parse_host(text), std::invalid_argument);
  }
  const std::vector<std::string> ssh_targets = {"@db1", "db1:0", "-oProxyCommand=x", "ssh://"};
  for (const auto& text : ssh_targets) {
    SCOPED_TRACE(text);
    EXPECT_THROW(vesk::ctl::parse_ssh(text), std::invalid_argument);
  }
}

TEST(TargetTest, HostsFileSkipsCommentsAndBlanksAndNamesABadLine) {
  const std::string text =
      "# fleet\n"
      "\n"
      "  web1  \n"
      "web2:9000\r\n"
      "\t# indented comment\n"
      "ssh://ops@db1:2222\n";
  // The default 7000 fills in for web1 and becomes the SSH target's port, whose ssh_port stays
  // 2222; web2 keeps its own 9000.
  const std::vector<Target> expected = {tcp("web1", 7000), tcp("web2", 9000),
                                        ssh("ops", "db1", 2222, 7000)};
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
  EXPECT_EQ(vesk::ctl::resolve_targets(options), std::vector<Target>{tcp("127.0.0.1", 8086)});

  options.port = 9001;
  options.hosts = {"web1", "web2:7"};
  options.hosts_files = {file};
  options.ssh = {"ops@db1"};
  // The order is hosts, then files, then SSH options, whatever the kind: db2 comes from the file
  // and so precedes db1. The local default is gone once other targets are given.
  const std::vector<Target> expected = {tcp("web1", 9001), tcp("web2", 7), tcp("web3", 9001),
                                        ssh("", "db2", 0, 9001), ssh("ops", "db1", 0, 9001)};
  EXPECT_EQ(vesk::ctl::resolve_targets(options), expected);

  options.address = "10.1.1.1";
  // This flag marks the address as chosen by the user; it then leads the list even beside other
  // targets.
  options.address_given = true;
  EXPECT_EQ(vesk::ctl::resolve_targets(options).front(), tcp("10.1.1.1", 9001));

  options.hosts_files = {dir.str() + "/missing"};
  EXPECT_THROW(vesk::ctl::resolve_targets(options), std::runtime_error);
}

}  // namespace
