// The daemon's children as the operating system sees them: scripts that end
// by themselves are reaped at once yet stay listed, also when the daemon's
// parent ignored SIGCHLD, and the start-up script is launched whole whatever
// blanks its path holds.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "client/orv_client.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/served.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv_test::eventually;
using orv_test::process_gone;
using orv_test::read_file;
using orv_test::reaped;
using orv_test::task_command;

constexpr auto kPatience = 20s;
// Reaping follows the end at once (SIGCHLD wakes the reaper); the margin
// covers a loaded machine and sanitizer builds.
constexpr auto kReapedWithin = 5s;

bool is_ok(const vesk::client::OrvClient::Answer& answer) {
  return answer.status == 200 && answer.body == "OK";
}

// The pid a script wrote into `path`, once the line is complete; -1 if none.
pid_t recorded_pid(const std::string& path) {
  std::string text;
  eventually(kPatience, [&] {
    text = read_file(path);
    return !text.empty() && text.back() == '\n';
  });
  return text.empty() ? -1 : std::stoi(text);
}

// Zombies the daemon holds right now.
std::set<pid_t> zombies_of(pid_t daemon) {
  std::set<pid_t> found;
  for (const orv_test::ProcessEntry& p : orv_test::all_processes()) {
    if (p.parent == daemon && p.state == 'Z') found.insert(p.pid);
  }
  return found;
}

TEST(Children, ShortScriptsAreReapedAtOnceYetStayListedWithTheirPids) {
  orv_test::Installation install;
  const std::string command = task_command(install.add_module("brief", "exit 0\n"));
  const std::string lasting = task_command(install.add_module("lasting", "exec sleep 300\n"));
  orv_test::Served served(install);
  auto client = served.client();

  ASSERT_TRUE(is_ok(client->start("lasting")));
  constexpr int kScripts = 20;
  for (int i = 0; i < kScripts; ++i) ASSERT_TRUE(is_ok(client->start("brief")));
  const auto listed = orv_test::parse_task_list(client->list_mods().body);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), kScripts + 1u);
  const pid_t sleeper = listed->front().pid;

  // No route is called meanwhile: nobody but the daemon itself reaps them.
  EXPECT_TRUE(eventually(kReapedWithin,
                         [&] {
                           for (std::size_t i = 1; i < listed->size(); ++i) {
                             if (!reaped((*listed)[i].pid)) return false;
                           }
                           return true;
                         }))
      << "zombies left: " << zombies_of(served.daemon().pid()).size();
  EXPECT_TRUE(zombies_of(served.daemon().pid()).empty());

  const auto again = orv_test::parse_task_list(client->list_mods().body);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*again)[i].pid, (*listed)[i].pid);
    EXPECT_EQ((*again)[i].command, i == 0 ? lasting : command);
  }

  // The ended tasks' pids may belong to other processes by now: killing
  // them only forgets the tasks.
  for (std::size_t i = 1; i < listed->size(); ++i) {
    EXPECT_TRUE(is_ok(client->kill((*listed)[i].pid)));
  }
  EXPECT_EQ(client->list_mods().body, std::to_string(sleeper) + " " + lasting + "\n");
  EXPECT_FALSE(process_gone(sleeper));
  client.reset();  // an idle kept-alive connection would hold up the stop
  EXPECT_TRUE(served.stop_cleanly());
}

// A killed script is reaped by the kill route, and until then the kernel
// names no other ended child to the daemon's reaper, which leaves it to that
// route: scripts that end at that very moment must still be reaped, by the
// reaper the route wakes once it is done.
TEST(Children, ScriptsEndingWhileKillsAreReapedAreReapedToo) {
  orv_test::Installation install;
  const orv_test::TempDir gate;
  const std::string go = gate.str() + "/go";
  install.add_module("waiting", "while [ ! -e '" + go + "' ]; do sleep 0.01; done\n");
  install.add_module("lasting", "exec sleep 300\n");
  orv_test::Served served(install);
  auto client = served.client();
  constexpr int kEach = 30;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(is_ok(client->start("lasting")));
    ASSERT_TRUE(is_ok(client->start("waiting")));
  }
  const auto listed = orv_test::parse_task_list(client->list_mods().body);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u * kEach);

  // The waiting scripts end over the next 10 ms, among the kills.
  gate.write_file("go", "");
  for (std::size_t i = 0; i < listed->size(); i += 2) {
    ASSERT_TRUE(is_ok(client->kill((*listed)[i].pid)));
  }
  EXPECT_TRUE(eventually(kReapedWithin,
                         [&] {
                           for (std::size_t i = 1; i < listed->size(); i += 2) {
                             if (!reaped((*listed)[i].pid)) return false;
                           }
                           return true;
                         }))
      << "zombies left: " << zombies_of(served.daemon().pid()).size();
  EXPECT_TRUE(zombies_of(served.daemon().pid()).empty());
  client.reset();
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Children, StartupScriptThatEndedIsReapedAndShownDead) {
  orv_test::Installation install;
  const std::string record = install.dir().str() + "/init.pid";
  install.add_module("_init", "echo $$ > '" + record + "'\n");
  orv_test::Served served(install);
  const pid_t pid = recorded_pid(record);
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(eventually(kReapedWithin, [&] { return reaped(pid); })) << "still a zombie";
  EXPECT_EQ(served.client()->get_list().body,
            std::to_string(pid) + "\tDead\t" + install.subsystem() + "/_init/_run.sh");
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Children, ScriptsShowHowTheyEndedWhenTheDaemonsParentIgnoredChildSignals) {
  orv_test::Installation install;
  install.add_module("three", "exit 3\n");
  const std::string dir = install.dir().str();
  const int port = orv_test::free_port();
  // The ignored dispositions survive the exec into orvd; SIGTERM, ignored as
  // well, must still stop it.
  orv_test::Daemon daemon(
      dir, install.service_args(port),
      {"perl", "-e", "$SIG{$_} = 'IGNORE' for qw(CHLD INT TERM); exec @ARGV or exit 127"});
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.out() << daemon.err();
  {
    vesk::client::OrvClient client("127.0.0.1", port, install.private_key());
    client.handshake();
    ASSERT_TRUE(is_ok(client.start("three")));
    nlohmann::json doc;
    EXPECT_TRUE(eventually(kPatience, [&] {
      doc = nlohmann::json::parse(client.status().body);
      return doc["tasks"].size() == 1 && doc["tasks"][0]["state"] == "exited";
    })) << doc.dump(2);
    EXPECT_EQ(doc["tasks"][0]["exit_status"], 3) << doc.dump(2);
    EXPECT_EQ(doc["tasks"][0]["signal"], nullptr) << doc.dump(2);
    EXPECT_TRUE(eventually(kPatience, [&] {
      return client.get_list().body.find("\tDead\t") != std::string::npos;
    })) << client.get_list().body;
  }
  const auto listed = orv_test::run_program(dir, {ORVCTL_PATH, "-p", std::to_string(port), "-k",
                                                  install.private_key(), "--json", "list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto tasks = nlohmann::json::parse(listed.out);
  ASSERT_EQ(tasks.size(), 1u) << listed.out;
  EXPECT_EQ(tasks[0]["state"], "exited");
  EXPECT_EQ(tasks[0]["exit_status"], 3);

  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

TEST(Children, StartupScriptUnderASpacedSubsystemPathRunsWhole) {
  orv_test::Installation install;
  const std::string dir = install.dir().str();
  const std::string subsystem = dir + "/my mods";
  fs::create_directories(subsystem + "/_init");
  const std::string script = subsystem + "/_init/_run.sh";
  install.dir().write_file("my mods/_init/_run.sh",
                           "#!/bin/bash\nprintf '%s|%s' \"$0\" \"$#\" > '" + dir + "/ran'\n");
  // What a split at the blank would run: "<dir>/my" with "mods/_init/_run.sh".
  install.dir().write_file("my", "#!/bin/bash\ntouch '" + dir + "/split'\n");
  for (const std::string& path : {script, dir + "/my"}) {
    fs::permissions(path, fs::perms(0755));
  }
  const int port = orv_test::free_port();
  orv_test::Daemon daemon(dir, {"-a", "127.0.0.1", "-p", std::to_string(port), "-s", subsystem,
                                "-k", install.public_key()});
  ASSERT_TRUE(daemon.wait_listening(port)) << daemon.out() << daemon.err();

  ASSERT_TRUE(eventually(kPatience, [&] { return !read_file(dir + "/ran").empty(); }));
  EXPECT_EQ(read_file(dir + "/ran"), script + "|0");
  EXPECT_FALSE(fs::exists(dir + "/split"));
  EXPECT_NE(daemon.out().find("[INFO] " + script + "\n"), std::string::npos) << daemon.out();

  std::string text;
  {
    vesk::client::OrvClient client("127.0.0.1", port, install.private_key());
    client.handshake();
    text = client.get_list().body;
  }
  const auto first_tab = text.find('\t');
  ASSERT_NE(first_tab, std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find('\t', first_tab + 1) + 1), script);
  EXPECT_EQ(daemon.stop(SIGTERM), 0) << daemon.err();
}

}  // namespace
