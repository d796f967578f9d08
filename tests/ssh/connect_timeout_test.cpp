/*
 * Checks how the text printed by `ssh -G` becomes a connect timeout, a setup limit and a mastering
 * choice. The first tests feed literal output to the parsing functions; the later ones let
 * SshConnectTimeouts run small scripts in place of ssh. Each script appends a line to a runs file
 * when started, so the tests can check how often ssh was asked as well as what was answered.
 */
#include "ssh/connect_timeout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ssh/destination.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using vesk::ssh::Destination;
using vesk::ssh::SshConnectTimeouts;

// Only a master that persists runs apart from the ssh that started it, and
// only then may orvctl's ssh be the one that starts it.
TEST(SshConnectTimeoutTest, AMasterPersistsOnlyWithControlPersist) {
  // Both settings must agree: "controlmaster false" loses despite a controlpersist of 60, and
  // "controlmaster true" loses because no controlpersist line follows.
  const struct {
    std::string output;
    bool persists;
  } cases[] = {
      {"controlmaster auto\ncontrolpersist yes\n", true},
      {"controlmaster autoask\ncontrolpersist 120\n", true},
      {"controlmaster auto\ncontrolpersist no\n", false},
      {"controlmaster false\ncontrolpersist 60\n", false},
      {"controlmaster no\ncontrolpersist yes\n", false},
      {"controlmaster true\n", false},
      {"user ops\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(vesk::ssh::persists_master_in(c.output), c.persists);
  }
}

TEST(SshConnectTimeoutTest, ReadsTheHostsOwnValueFromSshG) {
  // An explicit 0 is a value and comes back as 0s, whereas "none", a missing line and a number
  // with trailing characters such as 12x all give nullopt.
  const struct {
    std::string output;
    std::optional<std::chrono::seconds> found;
  } cases[] = {
      {"user ops\nhostname 10.0.0.1\nconnecttimeout 2\nport 22\n", 2s},
      {"user ops\nconnecttimeout none\nport 22\n", std::nullopt},
      {"user ops\nport 22\n", std::nullopt},
      {"connecttimeout 0\n", 0s},
      {"connecttimeout 12x\n", std::nullopt},
      {"serveralivecountmax 3\nconnecttimeout 45\n", 45s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(vesk::ssh::connect_timeout_in(c.output), c.found);
  }
  EXPECT_EQ(
      vesk::ssh::ssh_settings_argv({"ssh", "-F", "cfg"}, Destination{"ops", "db1", 2222, 8086, ""}),
      (std::vector<std::string>{"ssh", "-F", "cfg", "-G", "-p", "2222", "--", "ops@db1"}));
}

TEST(SshConnectTimeoutTest, TheUsersSettingWinsAndEachHostIsAskedOnce) {
  // A stand-in for `ssh -G` that counts its runs: db1 has its own value,
  // db2 none, and bad cannot be read at all.
  orv_test::TempDir dir;
  const std::string runs = dir.str() + "/runs";
  // `${@: -1}` is bash's last argument, here the bare host, since the destinations below have no
  // user.
  const std::string path = dir.write_file("fake-ssh", "#!/bin/bash\necho run >> " + runs +
                                                          "\ncase \"${@: -1}\" in\n"
                                                          "  db1) echo 'connecttimeout 2' ;;\n"
                                                          "  db2) echo 'connecttimeout none' ;;\n"
                                                          "  *) exit 255 ;;\n"
                                                          "esac\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  SshConnectTimeouts timeouts({path}, 30s);
  // An option of 0s goes with a host that has its own value, as db1 has; db2 and bad get the 30s
  // default. The setup limit is twice that default in every row, even for db1 with its 2.
  const struct {
    std::string host;
    std::chrono::seconds option;
    std::chrono::seconds setup_limit;
  } cases[] = {{"db1", 0s, 60s}, {"db2", 30s, 60s}, {"bad", 30s, 60s}, {"db1", 0s, 60s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const auto choice = timeouts.for_target(Destination{"", c.host, 0, 8086, ""});
    EXPECT_EQ(choice.option, c.option);
    EXPECT_EQ(choice.setup_limit, c.setup_limit);
  }
  // Four lookups leave three lines: the second db1 is answered from the first.
  EXPECT_EQ(orv_test::read_file(runs), "run\nrun\nrun\n");
  const auto given = SshConnectTimeouts::given(7s);
  EXPECT_EQ(given.option, 7s);
  EXPECT_EQ(given.setup_limit, 14s);
}

// A fleet whose master settings sit in one "Host *" block: one ssh -G for
// all its hosts, each then free to become its persisting master; a setting
// in a block of one host has every host asked.
TEST(SshConnectTimeoutTest, SettingsOfHostStarAreAskedOnceForEveryHost) {
  orv_test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "bin");
  const std::string runs = dir.str() + "/runs";
  // The file has to be called ssh, because the config scans answer true for a program of another
  // name, and then one run could not stand for all hosts.
  const std::string ssh =
      dir.write_file("bin/ssh", "#!/bin/sh\necho \"$@\" >> " + runs +
                                    "\necho 'controlmaster auto'\necho 'controlpersist 600'\n");
  std::filesystem::permissions(ssh, std::filesystem::perms::owner_all);
  const struct {
    std::string config;
    std::size_t runs;
  } cases[] = {
      {"Host *\n  ControlMaster auto\n  ControlPersist 600\n", 1},
      {"Host h1\n  ControlMaster no\nHost *\n  ControlMaster auto\n  ControlPersist 600\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const std::string config = dir.write_file("config", c.config);
    // The script appends, so lines left by the previous row would be counted again.
    std::filesystem::remove(runs);
    // With -F, ssh reads only this file, which keeps the machine's own ssh settings out of the
    // count.
    SshConnectTimeouts timeouts({ssh, "-F", config}, 30s);
    for (const char* host : {"h1", "h2", "h3", "h4"}) {
      const auto choice = timeouts.for_target(Destination{"", host, 0, 8086, ""});
      EXPECT_EQ(choice.mastering, vesk::ssh::SshMastering::kUsersSettings) << host;
    }
    const std::string asked = orv_test::read_file(runs);
    EXPECT_EQ(static_cast<std::size_t>(std::count(asked.begin(), asked.end(), '\n')), c.runs)
        << asked;
  }
}

}  // namespace
