#include "ssh/connect_timeout.h"

#include <gtest/gtest.h>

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
  const std::string path = dir.write_file("fake-ssh", "#!/bin/bash\necho run >> " + runs +
                                                          "\ncase \"${@: -1}\" in\n"
                                                          "  db1) echo 'connecttimeout 2' ;;\n"
                                                          "  db2) echo 'connecttimeout none' ;;\n"
                                                          "  *) exit 255 ;;\n"
                                                          "esac\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  SshConnectTimeouts timeouts({path}, 30s);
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
  EXPECT_EQ(orv_test::read_file(runs), "run\nrun\nrun\n");
  const auto given = SshConnectTimeouts::given(7s);
  EXPECT_EQ(given.option, 7s);
  EXPECT_EQ(given.setup_limit, 14s);
}

}  // namespace
