// Module names holding control characters: refused by every route that
// takes a name, with the answers of any other refused name.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/orv_client.h"
#include "support/daemon.h"
#include "support/served.h"

namespace {

namespace fs = std::filesystem;

TEST(ModuleNames, ControlCharactersAreRefusedByEveryRouteThatTakesAName) {
  orv_test::Installation install;
  const std::vector<std::string> names = {
      "x\n\n99999 bash fake", "a\tb", "a\x01", "\x1f", "a\x7f", "\r",
  };
  // Each stands on disk, so that nothing but the name rule refuses it.
  for (const std::string& name : names) install.add_module(name, "exec sleep 300\n");
  orv_test::Served served(install);
  auto client = served.client();

  for (const std::string& name : names) {
    SCOPED_TRACE("name of " + std::to_string(name.size()) + " bytes, first " +
                 std::to_string(static_cast<unsigned char>(name[0])));
    const auto created = client->crt_mod(name);
    EXPECT_EQ(created.status, 400);
    EXPECT_EQ(created.body, "模块创建失败");
    const auto started = client->start(name);
    EXPECT_EQ(started.status, 400);
    EXPECT_EQ(started.body, "Target init script " + name + " not exists");
    const auto deleted = client->del_mod(name);
    EXPECT_EQ(deleted.status, 400);
    EXPECT_EQ(deleted.body, name);
    EXPECT_TRUE(fs::exists(install.subsystem() + "/" + name + "/_run.sh"));
  }
  EXPECT_EQ(client->list_mods().body, "");
  const std::string log = served.daemon().out();
  for (const char* line : {"ORV-START", "ORV.crt_mod", "ORV.del_mod"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line;
  }
  client.reset();  // an idle kept-alive connection would hold up the stop
  EXPECT_TRUE(served.stop_cleanly());
}

}  // namespace
