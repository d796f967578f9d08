#include "ssh/config_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using vesk::ssh::ssh_settings_may_differ_between_hosts;
using vesk::ssh::ssh_settings_may_set_connect_timeout;

// One row of a scan's table: the ssh command, ~/.ssh/config, the file
// ~/.ssh/conf.d/a.conf, and the answer expected.
struct ScanCase {
  std::string name;
  std::vector<std::string> command;
  std::string user_config;
  std::string included;
  bool expected;
};

// A home with ~/.ssh/conf.d below `dir`, each row's files written there and
// `scan` asked of its command.
template <typename Scan>
void expect_scans(const orv_test::TempDir& dir, const std::string& system,
                  const std::vector<ScanCase>& cases, Scan scan) {
  const std::string home = dir.str() + "/home";
  std::filesystem::create_directories(home + "/.ssh/conf.d");
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write_file("home/.ssh/config", c.user_config);
    dir.write_file("home/.ssh/conf.d/a.conf", c.included);
    EXPECT_EQ(scan(c.command, home, system), c.expected);
  }
}

// Only a false answer skips `ssh -G`, so every row that ends in false must be
// one where ssh itself could not find a ConnectTimeout.
TEST(SshConfigScanTest, SkipsSshGOnlyWhenNoSettingCanNameConnectTimeout) {
  orv_test::TempDir dir;
  const std::string home = dir.str() + "/home";
  const std::string system = dir.write_file("ssh_config", "Include /nowhere/*.conf\n");
  const std::string dir_path = dir.str();
  dir.write_file("other", "Host *\n  User x\n");
  dir.write_file("timeout", "ConnectTimeout 4\n");
  expect_scans(
      dir, system,
      {
          {"no config at all", {"ssh"}, "", "", false},
          {"plain config", {"/usr/bin/ssh"}, "Host *\n  User ops\n", "", false},
          {"in the user config", {"ssh"}, "Host db*\n  connectTimeout 2\n", "", true},
          {"in an included file", {"ssh"}, "Include conf.d/*.conf\n", "ConnectTimeout=2\n", true},
          {"included file without it", {"ssh"}, "include = ~/.ssh/conf.d/*\n", "User x\n", false},
          {"quoted include", {"ssh"}, "Include \"conf.d/a.conf\"\n", "", true},
          {"a quoted Include keyword",
           {"ssh"},
           "\"Include\" conf.d/*.conf\n",
           "ConnectTimeout=2\n",
           true},
          {"include with a token", {"ssh"}, "Include %d/x\n", "", true},
          {"in the command", {"ssh", "-o", "ConnectTimeout=3"}, "", "", true},
          {"in a joined option", {"ssh", "-oconnecttimeout=3"}, "", "", true},
          {"-F none", {"ssh", "-F", "none"}, "ConnectTimeout 2\n", "", false},
          {"-F elsewhere", {"ssh", "-F" + dir_path + "/other"}, "ConnectTimeout 2\n", "", false},
          {"-F grouped", {"ssh", "-qF", dir_path + "/timeout"}, "", "", true},
          {"option with value, then -F",
           {"ssh", "-p", "22", "-F", dir_path + "/other"},
           "",
           "",
           false},
          {"another program", {"fake-ssh"}, "", "", true},
          {"an argument ssh would take for the host", {"ssh", "db1"}, "", "", true},
      },
      ssh_settings_may_set_connect_timeout);
  // The system file counts when no -F is given, and a file ssh could not
  // read is no proof of absence.
  dir.write_file("home/.ssh/config", "");
  const std::string system_with = dir.write_file("ssh_config2", "ConnectTimeout 5\n");
  EXPECT_TRUE(ssh_settings_may_set_connect_timeout({"ssh"}, home, system_with));
  EXPECT_FALSE(
      ssh_settings_may_set_connect_timeout({"ssh", "-F", dir_path + "/other"}, home, system_with));
  EXPECT_TRUE(ssh_settings_may_set_connect_timeout({"ssh"}, home, dir_path + "/home"));
}

// Keywords have no case for ssh, but the paths an Include names do: a scan
// that lowered them would find no file and wrongly answer that no setting
// exists.
TEST(SshConfigScanTest, IncludePathsKeepTheirCase) {
  orv_test::TempDir dir;
  const std::string home = dir.str();
  std::filesystem::create_directories(home + "/.ssh/Hosts");
  const std::string system = dir.write_file("ssh_config", "");
  dir.write_file(".ssh/Hosts/Web.conf", "Host web*\n  ConnectTimeout 5\n");
  for (const std::string& config : std::vector<std::string>{
           "Include ~/.ssh/Hosts/*.conf\n", "INCLUDE Hosts/Web.conf\n",
           "include " + home + "/.ssh/Hosts/W*\n", "Include Hosts/\\Web.conf\n"}) {
    SCOPED_TRACE(config);
    dir.write_file(".ssh/config", config);
    EXPECT_TRUE(ssh_settings_may_set_connect_timeout({"ssh"}, home, system));
  }
  dir.write_file(".ssh/config", "Include ~/.ssh/hosts/*.conf\n");
  EXPECT_FALSE(ssh_settings_may_set_connect_timeout({"ssh"}, home, system));
}

}  // namespace

// orvctl brings a master of its own only where none of the user's can be in
// play: theirs would otherwise be bypassed.
TEST(SshConfigScanTest, ConnectionSharingIsTheUsersWhereverTheyMentionIt) {
  orv_test::TempDir dir;
  const std::string home = dir.str();
  std::filesystem::create_directories(home + "/.ssh");
  const std::string system = dir.write_file("ssh_config", "Host *\n  SendEnv LANG\n");
  const struct {
    std::vector<std::string> command;
    std::string user_config;
    bool may_share;
  } cases[] = {
      {{"ssh"}, "Host *\n  User ops\n", false},
      {{"ssh"}, "Host db*\n  ControlMaster auto\n  ControlPath ~/.ssh/%C\n", true},
      {{"ssh"}, "Host *\n  controlpersist 60\n", true},
      {{"ssh", "-S", "/run/m"}, "", true},
      {{"ssh", "-qM"}, "", true},
      {{"ssh", "-o", "ControlPath=/run/m"}, "", true},
      {{"ssh", "-i", "/keys/mine", "-p", "22"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user_config + " " + c.command.back());
    dir.write_file(".ssh/config", c.user_config);
    EXPECT_EQ(vesk::ssh::ssh_settings_may_share_connections(c.command, home, system), c.may_share);
  }
}

// Only a false answer lets one ssh -G stand for every host, so every row
// that ends in false must be one where no host can get another value.
TEST(SshConfigScanTest, SettingsAreAlikeForEveryHostOnlyOutsideBlocksOrInHostStar) {
  orv_test::TempDir dir;
  const std::string home = dir.str() + "/home";
  const std::string system = dir.write_file("ssh_config", "Host *\n  SendEnv LANG\n");
  const std::string ssh = dir.str() + "/bin/ssh";
  expect_scans(
      dir, system,
      {
          {"no config", {"ssh"}, "", "", false},
          {"a fleet's Host *",
           {ssh},
           "Host web1\n  User x\nHost *\n  ControlMaster auto\n  ControlPersist 600\n",
           "",
           false},
          {"before any block", {"ssh"}, "ConnectTimeout 5\nHost db*\n  User x\n", "", false},
          {"with '='", {"ssh"}, "Host=*\n  ControlPersist=60\n", "", false},
          {"a comment in a block", {"ssh"}, "Host db1\n  # ControlPersist 60\n", "", false},
          {"in a host block", {"ssh"}, "Host db*\n  ConnectTimeout 2\n", "", true},
          {"in a Match block", {"ssh"}, "Match host x\n  ControlPersist 60\n", "", true},
          {"Host * with a negation", {"ssh"}, "Host * !db1\n  ControlPersist 60\n", "", true},
          {"a later host block",
           {"ssh"},
           "Host *\n  ControlPersist 60\nHost db1\n  ControlMaster no\n",
           "",
           true},
          {"included at the top", {"ssh"}, "Include conf.d/*.conf\n", "ControlPersist 1\n", false},
          {"included in a block",
           {"ssh"},
           "Host db1\n  Include conf.d/*.conf\n",
           "ControlPersist 1\n",
           true},
          {"after an include that ends in a block",
           {"ssh"},
           "Include conf.d/*.conf\nControlPersist 60\n",
           "Host db*\n  User x\n",
           false},
          {"a quoted Host", {"ssh"}, "\"Host\" db1\n  ControlPersist no\n", "", true},
          {"a quoted Match", {"ssh"}, "\"Match\" host db1\n  ControlPersist no\n", "", true},
          {"a quoted Include", {"ssh"}, "\"Include\" conf.d/*.conf\n", "Host db1\n", true},
          {"an include it cannot follow", {"ssh"}, "Include \"conf.d/a.conf\"\n", "", true},
          {"set on the command line", {"ssh", "-o", "ControlPersist=no"}, "", "", true},
          {"-M", {"ssh", "-M"}, "", "", true},
          {"-F none", {"ssh", "-F", "none"}, "Host db1\n  ControlPersist 60\n", "", false},
          {"another program", {"fake-ssh"}, "", "", true},
      },
      ssh_settings_may_differ_between_hosts);
  // The system file is read afresh, whatever block the user's file ended in.
  dir.write_file("home/.ssh/config", "Host db1\n  User x\n");
  const std::string system_with = dir.write_file("ssh_config2", "ControlPersist 60\n");
  EXPECT_FALSE(ssh_settings_may_differ_between_hosts({"ssh"}, home, system_with));
  const std::string system_in_block =
      dir.write_file("ssh_config3", "Host db1\n  ControlPersist 60\n");
  EXPECT_TRUE(ssh_settings_may_differ_between_hosts({"ssh"}, home, system_in_block));
}
